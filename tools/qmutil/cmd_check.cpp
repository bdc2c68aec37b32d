// qmutil directory check FILE|URI: what in a directory file, or on a
// server, the lookups would trip over, one line per finding. A file is
// loaded through the directory client first (so that a file it refuses is
// refused here with the same message) and its objects are listed from the
// file itself; a server's objects come from the client's export of what it
// serves (DirSimExportDirectory). The questions the lookups ask
// (is the target there, does the impersonation read pass, what does the
// search order read give) are asked of the client and the library.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "qmcommon/ascii.h"
#include "cause.h"
#include "check.h"
#include "dirsim.h"
#include "tool.h"

namespace qmtool {

namespace {

// One entry of a "DM:Policy" attribute. A missing value and one of the wrong JSON type both end up
// as the default here, so the checks only have to test for an empty string or zero flags.
struct Reference {
    uint32_t flags = 0;
    std::string target; // "" when absent
    std::string cls;    // "" when absent
};

struct Object {
    std::string name;
    std::vector<Reference> references; // "DM:Policy", in file order
};

// One output line. An error makes the exit status a failure, a warning does not. The kind is a
// bare pointer, so it must be given a string literal: findings outlive the Checker that made them.
struct Finding {
    bool error;
    const char *kind;
    std::string object;
    std::string message;
};

// Object names and classes pass through this before they are used as keys in the maps and sets
// below, so that a lookup and an insert agree whatever the A-Z case. A key stored or sought
// without it would miss its partner.
std::string FoldAscii(const std::string &text)
{
    return qmcommon::FoldedAscii(text);
}

bool EqualFolded(const std::string &a, const std::string &b)
{
    return qmcommon::EqualFoldedAscii(a, b);
}

// The characters that LdapMatchingKey drops or merges: the plain space, the no-break space, the
// ideographic space and the range U+2000 to U+200A. A tab is not among them and stays in the key
// as it is.
bool IsBlank(QMWCHAR unit)
{
    return unit == u' ' || unit == 0x00A0 || unit == 0x3000 || (unit >= 0x2000 && unit <= 0x200A);
}

// The key under which an LDAP server's caseIgnoreMatch would take two names
// for one: per part, the type folded A-Z, the value case folded beyond A-Z,
// blanks at either end dropped and runs of blanks taken as one.
std::string LdapMatchingKey(const std::string &name)
{
    WideText wide;
    // A name that cannot be converted still needs a key, so it falls back to plain A-Z folding and
    // the check goes on instead of ending on that one name.
    try {
        wide = WideFromUtf8(name, "a name");
    } catch (const UsageError &) {
        return FoldAscii(name);
    }
#if defined(_WIN32)
    if (!wide.empty()) CharLowerBuffW(reinterpret_cast<LPWSTR>(wide.data()), static_cast<DWORD>(wide.size()));
#else
    // Built once, on the first call. If the system has no C.UTF-8 locale the constructor throws,
    // and the classic locale stands in; letters beyond A-Z may then keep their case, and fewer
    // pairs are found.
    static const std::locale utf8 = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::exception &) {
            return std::locale::classic();
        }
    }();
    const auto &ctype = std::use_facet<std::ctype<wchar_t>>(utf8);
    // Surrogates are left alone because each is only half of a character, and folding one half by
    // itself could change it into another character.
    for (QMWCHAR &unit : wide)
        if (unit < 0xD800 || unit > 0xDFFF) unit = static_cast<QMWCHAR>(ctype.tolower(static_cast<wchar_t>(unit)));
#endif
    WideText key;
    size_t start = 0;
    // The bound is inclusive so that an empty last part, as after a trailing dot, is still
    // counted. When no dot is left, end is the size, start becomes size + 1 and the loop stops.
    while (start <= wide.size()) {
        size_t end = wide.find(u'.', start);
        if (end == WideText::npos) end = wide.size();
        WideText part = wide.substr(start, end - start);
        const size_t equals = part.find(u'=');
        // Everything up to and including the equals sign is copied as it stands, and blanks are
        // merged only in what follows. A part without an equals sign is all value.
        size_t value = equals == WideText::npos ? 0 : equals + 1;
        key += part.substr(0, value);
        bool pending_blank = false, any = false;
        for (size_t i = value; i < part.size(); ++i) {
            if (IsBlank(part[i])) {
                // A blank is only remembered here and written when another character follows, so
                // leading blanks (any still false) and trailing ones never reach the key. With the
                // lowered part "cn=foo  bar " the key gets "cn=", "foo", one space and "bar".
                pending_blank = any;
                continue;
            }
            if (pending_blank) key.push_back(u' ');
            pending_blank = false;
            any = true;
            key.push_back(part[i]);
        }
        // The mark closes each part, so that names with different part boundaries cannot run
        // together into the same key.
        key.push_back(u'\x01');
        start = end + 1;
    }
    return Utf8FromWide(key);
}

// A file that cannot be opened gives an empty string, not an exception. The callers pass the
// result to the JSON parser, which rejects empty text, so the failure shows up there.
std::string ReadText(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// A value that is not a string counts as absent. A numeric target, for example, becomes "" and is
// later reported as a reference without a target.
std::string TextOf(const nlohmann::json &value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The "DM:Policy" values of an attribute in any of the file's forms.
std::vector<Reference> ReferencesOf(const nlohmann::json &attribute)
{
    // Three forms are taken: an object whose "values" member holds the entries, an array of
    // entries, or one entry by itself. The pointer moves to the inner value in the first case, so
    // the code below sees only the other two.
    const nlohmann::json *values = &attribute;
    if (attribute.is_object() && attribute.contains("values")) values = &attribute["values"];
    std::vector<Reference> references;
    auto add = [&](const nlohmann::json &value) {
        if (!value.is_object()) return;
        Reference reference;
        // Flags are read as a signed 64-bit number and then cut to 32 bits, so -1 becomes
        // 4294967295 and has bit 0 set. Flags that are absent or not a number stay 0, which the
        // checks treat as bit 0 clear.
        if (value.contains("flags") && value["flags"].is_number())
            reference.flags = static_cast<uint32_t>(value["flags"].get<int64_t>());
        if (value.contains("target")) reference.target = TextOf(value["target"]);
        if (value.contains("class")) reference.cls = TextOf(value["class"]);
        references.push_back(reference);
    };
    if (values->is_array())
        for (const nlohmann::json &value : *values) add(value);
    else
        add(*values);
    return references;
}

// Lists the objects in file order. One without "DM:Policy" is kept with no references, since its
// name still counts for the duplicate check and for the object numbers shown in messages. A
// document without an "objects" array gives an empty list.
std::vector<Object> ObjectsOf(const nlohmann::json &document)
{
    std::vector<Object> objects;
    if (!document.contains("objects") || !document["objects"].is_array()) return objects;
    for (const nlohmann::json &entry : document["objects"]) {
        Object object;
        object.name = TextOf(entry["name"]);
        if (entry.contains("attributes") && entry["attributes"].is_object())
            for (const auto &[attribute, value] : entry["attributes"].items())
                if (EqualFolded(attribute, "DM:Policy")) object.references = ReferencesOf(value);
        objects.push_back(std::move(object));
    }
    return objects;
}

// A single read of one attribute of `object` with the library's own
// reader, as the lookups make it.
int32_t ReadFirst(const ToolContext &context, const std::string &object, const char16_t *attribute,
                  uint32_t size, std::vector<uint8_t> &area)
{
    // Filling with zeros first means that a failed or empty read leaves zeros behind.
    // SearchPolicies relies on this when it looks at the first two bytes before it looks at the
    // result code.
    area.assign(size, 0);
    const WideText name = WideFromUtf8(object, "a name");
    WideText attribute_name;
    // Copied unit by unit up to the terminator because QMWCHAR need not be the same type as
    // char16_t, so the literal's pointer cannot simply be passed on.
    for (const char16_t *unit = attribute; *unit != 0; ++unit) attribute_name.push_back(static_cast<QMWCHAR>(*unit));
    return QMGetAttributeValue(static_cast<int32_t>(context.get()), name.c_str(), attribute_name.c_str(), 0, size,
                               area.data());
}

// Runs the checks as a series of passes that add to one list of findings. The passes share the
// sets that Classify fills and the answers that Exists keeps. It holds the source by reference, so
// the source must outlive it.
class Checker {
public:
    Checker(const DirectorySource &source, std::vector<Object> objects)
        : source_(source), objects_(std::move(objects)), context_(source.tree)
    {
    }

    // Classify has to come before the later passes, since they all rest on its sets: with those
    // empty, no object would count as a package and most findings would be lost. The order is also
    // the order of the output. The list is moved out at the end, so one Checker serves one run.
    std::vector<Finding> Run(const std::vector<std::string> &files)
    {
        Names(files);
        Classify();
        References();
        Packages();
        Actions();
        SearchPolicies();
        Policies();
        return std::move(findings_);
    }

private:
    void Add(bool error, const char *kind, const std::string &object, const std::string &message)
    {
        findings_.push_back({error, kind, object, message});
    }

    // Asks the client once per name and keeps the answer, present or not, because several passes
    // ask about the same targets. The key is folded, so "CN=A" and "cn=a" share one answer.
    bool Exists(const std::string &name)
    {
        auto known = exists_.find(FoldAscii(name));
        if (known != exists_.end()) return known->second;
        const ObjectCheck check = CheckObject(source_.tree, name);
        const bool present = check.Present();
        exists_[FoldAscii(name)] = present;
        return present;
    }

    // Names given twice: the directory finds names without regard to A-Z
    // case, so the later object replaces the earlier one; names the LDAP
    // store's server would take for one entry make its load refuse.
    void Names(const std::vector<std::string> &files)
    {
        std::map<std::string, size_t> seen, seen_ldap;
        bool ldap_pair = false;
        for (size_t i = 0; i < objects_.size(); ++i) {
            const std::string &name = objects_[i].name;
            // emplace leaves an existing entry alone, so the index stays that of the first object
            // with the name. If objects 1, 4 and 6 share a name, both 4 and 6 are reported as
            // "also as object 1". Numbers start at 1 and run on across all documents.
            auto [same, fresh] = seen.emplace(FoldAscii(name), i);
            if (!fresh) {
                Add(true, "name-twice", name,
                    "given twice (also as object " + std::to_string(same->second + 1) + ", " +
                        objects_[same->second].name + "): the later one replaces the earlier");
                continue;
            }
            // Only names that differ after A-Z folding get this far, because of the continue
            // above. A plain duplicate is therefore reported as name-twice and not a second time
            // as a merged name.
            auto [merged, fresh_ldap] = seen_ldap.emplace(LdapMatchingKey(name), i);
            if (!fresh_ldap) {
                ldap_pair = true;
                Add(false, "name-merged-by-ldap", name,
                    "an LDAP server would take it for " + objects_[merged->second].name +
                        " (case beyond A-Z, blanks): the LDAP store refuses to load the file");
            }
        }
        // The LDAP store's own check of the names, where the build has it:
        // it also knows the server's rules that the key above leaves out.
        for (const std::string &file : files) {
            // The LDIF text is thrown away by the empty callback; only success or failure matters.
            // The call is skipped once the key above has found a pair, which would otherwise be
            // reported twice. For a server the file list is empty and the loop does nothing.
            if (ldap_pair ||
                DirSimWriteLdif(file.c_str(), "", 0, [](const char *, size_t, void *) {}, nullptr) == 0)
                continue;
            const std::string reason = DirSimLastError();
            // The write can also fail for reasons that have nothing to do with names, so only
            // messages that speak of merged entries become findings; others are ignored. Such a
            // finding carries the file's path where the rest carry an object name.
            if (reason.find("one entry") != std::string::npos || reason.find("merge") != std::string::npos ||
                reason.find("same entry") != std::string::npos)
                Add(false, "name-merged-by-ldap", file, reason);
        }
    }

    // Which objects are packages: those that a reference of a package
    // class names (the references of a place lead to packages), and those
    // that refer to something but to no package while nothing refers to
    // them.
    void Classify()
    {
        // The first loop must finish over all objects before the second starts: an object may be
        // referred to by one that comes later in the list, and it would be taken for an orphan if
        // both were done in one go.
        for (const Object &object : objects_)
            for (const Reference &reference : object.references) {
                if (reference.target.empty()) continue;
                // Each target counts as referred to, whatever its class and flags. A reference
                // with bit 0 clear is thus enough to keep an object out of the orphan packages.
                referred_.insert(FoldAscii(reference.target));
                if (EndsWithPackage(reference.cls)) {
                    packages_.insert(FoldAscii(reference.target));
                    if (EqualFolded(reference.cls, "Container Package"))
                        container_packages_.insert(FoldAscii(reference.target));
                }
            }
        for (const Object &object : objects_) {
            // Example: a place refers to X as "Container Package" and X refers to a policy Y. X
            // lands in packages_ and container_packages_, the place is left out because it leads
            // to a package, and Y because it refers to nothing. Without the place's reference, X
            // would be an orphan package.
            if (object.references.empty()) continue;
            bool leads_to_package = false;
            for (const Reference &reference : object.references)
                leads_to_package = leads_to_package || EndsWithPackage(reference.cls);
            if (!leads_to_package && referred_.count(FoldAscii(object.name)) == 0)
                orphan_packages_.insert(FoldAscii(object.name));
        }
    }

    bool IsPackage(const Object &object) const
    {
        const std::string key = FoldAscii(object.name);
        return packages_.count(key) != 0 || orphan_packages_.count(key) != 0;
    }

    // Apart from a missing target, which ends the work on that reference, the tests are
    // independent. One reference can give three findings: target not in the directory, no class,
    // and bit 0 clear.
    void References()
    {
        for (const Object &object : objects_) {
            const bool package = IsPackage(object);
            for (size_t i = 0; i < object.references.size(); ++i) {
                const Reference &reference = object.references[i];
                const std::string which = "its \"DM:Policy\" reference [" + std::to_string(i + 1) + "]";
                if (reference.target.empty()) {
                    Add(true, "reference-without-target", object.name, which + " names no target");
                    continue;
                }
                if (!Exists(reference.target))
                    Add(true, "missing-target", object.name,
                        which + " names " + reference.target + ", which is not in the directory");
                if (reference.cls.empty())
                    Add(false, "reference-without-class", object.name,
                        which + " to " + reference.target + " has no class: only the scheduled actions' "
                        "lookup can take it");
                // The finding is the same for both kinds of object, but its meaning is not, so the
                // text depends on whether the referring object is a package. Flags 2 give a
                // warning, flags 3 do not.
                if ((reference.flags & 1) == 0)
                    Add(false, "flag-clear", object.name,
                        which + " to " + reference.target + " has flags " + std::to_string(reference.flags) +
                            ", bit 0 clear: " +
                            (package ? "the policy and scheduled-action lookups pass it over"
                                     : "a package's lookup takes it all the same; below a package it "
                                       "would be passed over"));
            }
        }
    }

    void Packages()
    {
        for (const Object &object : objects_)
            if (orphan_packages_.count(FoldAscii(object.name)) != 0)
                Add(false, "package-unreferenced", object.name,
                    "a package (it refers to " + std::to_string(object.references.size()) +
                        " object(s), to no package) that no place refers to");
    }

    // Scheduled actions: what a package refers to with bit 0 set under the
    // class "Scheduled Action". The lookups list one only when a single
    // read of its "QM:SCHED Impersonation" into 4 bytes gives 0.
    void Actions()
    {
        std::set<std::string> done;
        for (const Object &object : objects_) {
            if (!IsPackage(object)) continue;
            for (const Reference &reference : object.references) {
                // The insert into done must stay last. The tests stop at the first that holds, so
                // a reference with bit 0 clear or another class does not mark the target as done,
                // and a later reference that does qualify is still checked. Missing targets are
                // left to the References pass.
                if ((reference.flags & 1) == 0 || !EqualFolded(reference.cls, "Scheduled Action") ||
                    reference.target.empty() || !Exists(reference.target) ||
                    !done.insert(FoldAscii(reference.target)).second)
                    continue;
                std::vector<uint8_t> area;
                const int32_t code = ReadFirst(context_, reference.target, u"QM:SCHED Impersonation", 4, area);
                if (code == 0) continue;
                // The read offers exactly 4 bytes, so a longer value comes back as code 122 and
                // gets its own wording, as does a missing attribute. Any other nonzero code falls
                // under "cannot be read"; ResultText adds the details in each case.
                std::string why = code == 122 ? "its \"QM:SCHED Impersonation\" is longer than 4 bytes"
                                  : code == DIR_ERR_NO_SUCH_ATTRIBUTE ? "it has no \"QM:SCHED Impersonation\""
                                                                      : "its \"QM:SCHED Impersonation\" cannot be read";
                Add(true, "action-passed-over", reference.target,
                    why + " (" + ResultText(code) + "): the scheduled-action lookups pass it over");
            }
        }
    }

    // Search policies: what a "Container Package" refers to as "Search
    // Policy". A "DM:Search Order" that does not begin with 0, 1 or 2 sets
    // no step, and the default order is used.
    void SearchPolicies()
    {
        std::set<std::string> done;
        for (const Object &object : objects_) {
            if (!IsPackage(object)) continue;
            for (const Reference &reference : object.references) {
                // Here bit 0 is not tested, and any package counts, container or not. As in
                // Actions, the insert comes last so that only a reference that passed the other
                // tests uses up the target.
                if (!EqualFolded(reference.cls, "Search Policy") || reference.target.empty() ||
                    !Exists(reference.target) || !done.insert(FoldAscii(reference.target)).second)
                    continue;
                std::vector<uint8_t> area;
                const int32_t code = ReadFirst(context_, reference.target, u"DM:Search Order", 514, area);
                // Joins the first two bytes, low byte first, into one UTF-16 unit. A value
                // starting with "1" has the bytes 0x31 0x00, giving 0x31, which lies between '0'
                // and '2' and passes; "3" gives 0x33 and is reported. Zero after a successful read
                // means an empty value.
                const uint16_t first = static_cast<uint16_t>(area[0] | (area[1] << 8));
                if (code == 0 && first >= u'0' && first <= u'2') continue;
                std::string why;
                if (code == DIR_ERR_NO_SUCH_ATTRIBUTE)
                    why = "it has no \"DM:Search Order\"";
                else if (code != 0)
                    why = "its \"DM:Search Order\" cannot be read (" + ResultText(code) + ")";
                else
                    why = first == 0 ? "its \"DM:Search Order\" is empty"
                                     : "its \"DM:Search Order\" does not begin with 0, 1 or 2";
                Add(false, "search-order-sets-nothing", reference.target,
                    why + ": it sets no step, and the default order (object, groups, containers) is used");
            }
        }
    }

    // Policies that no package a place refers to leads to: named only by
    // packages that nothing refers to, or only with bit 0 clear; a "Search
    // Policy" named by no "Container Package".
    void Policies()
    {
        // Findings can only be made once every package has been seen, since a later one may still
        // reach the policy. The map gathers the result per target and class, while order keeps the
        // sequence of first mention, which the sorted map would lose.
        std::map<std::string, std::pair<std::string, bool>> policies; // key -> (name, reached)
        std::vector<std::string> order;
        for (const Object &object : objects_) {
            if (!IsPackage(object)) continue;
            const std::string package = FoldAscii(object.name);
            for (const Reference &reference : object.references) {
                if (reference.target.empty() || reference.cls.empty() || EndsWithPackage(reference.cls) ||
                    EqualFolded(reference.cls, "Scheduled Action"))
                    continue;
                // The class is part of the key because one object may be named under two classes
                // and be reached under only one of them. The separator keeps target and class from
                // running together.
                const std::string key = FoldAscii(reference.target) + "\x01" + FoldAscii(reference.cls);
                // Being in packages_ is required, so an orphan package never makes a policy
                // reached. Bit 0 is that of the package's reference to the policy, not of the
                // place's reference to the package.
                bool reached = (reference.flags & 1) != 0 && packages_.count(package) != 0;
                if (EqualFolded(reference.cls, "Search Policy"))
                    reached = reached && container_packages_.count(package) != 0;
                auto [entry, fresh] = policies.emplace(key, std::make_pair(reference.target, reached));
                if (fresh)
                    order.push_back(key);
                else
                    entry->second.second = entry->second.second || reached;
                classes_[key] = reference.cls;
            }
        }
        for (const std::string &key : order) {
            const auto &[name, reached] = policies[key];
            if (reached) continue;
            const std::string &cls = classes_[key];
            Add(false, "policy-unreached", name,
                EqualFolded(cls, "Search Policy")
                    ? "a \"Search Policy\" that no container's \"Container Package\" leads to: no discovery finds it"
                    : "a \"" + cls + "\" that no package a place refers to leads to (with bit 0 set): no "
                      "lookup finds it");
        }
    }

    const DirectorySource &source_;
    std::vector<Object> objects_;
    // Opened on the source's tree and used by ReadFirst for the attribute reads in Actions and
    // SearchPolicies.
    ToolContext context_;
    std::vector<Finding> findings_;
    std::map<std::string, bool> exists_;
    // All hold folded names. container_packages_ is a part of packages_, which is a part of
    // referred_. orphan_packages_ shares nothing with them, because an orphan must not be in
    // referred_.
    std::set<std::string> referred_, packages_, container_packages_, orphan_packages_;
    // The class as the file spells it, under the same key as in Policies. The key itself holds
    // only the folded spelling, which would look wrong in a message.
    std::map<std::string, std::string> classes_;
};

} // namespace

namespace {

// Callback for the export, which hands over its text through this function. The user pointer must
// be a std::string; pieces are added at the end, so the document may arrive in several calls.
void AppendText(const char *text, size_t length, void *user)
{
    static_cast<std::string *>(user)->append(text, length);
}

// The document that the server of QM_DIRECTORY serves, read through the
// directory client (DirSimExportDirectory).
nlohmann::json ServerDocument(const ParsedArguments &arguments)
{
    const std::string tree = arguments.Has("--tree") ? arguments.Value("--tree") : std::string();
    std::string text;
    const int32_t code = DirSimExportDirectory(nullptr, tree.empty() ? nullptr : tree.c_str(), AppendText, &text);
    if (code != 0) {
        // Copied before DescribeDirectory is called, so that the message is the one left by the
        // export. The rest of the block gathers the servers and the tree for the error and its
        // cause.
        const std::string failure = DirSimLastError();
        const DirectoryView view = DescribeDirectory(nullptr);
        std::string shown;
        for (const std::string &server : view.shown_servers) shown += (shown.empty() ? "" : ", ") + server;
        DirectorySource server;
        server.kind = "server";
        server.servers = view.shown_servers;
        server.tree = tree.empty() ? view.tree : tree;
        throw CausedError("cannot read the directory of " + (shown.empty() ? std::string("the server") : shown) +
                              " (" + ResultName(code) + ", " + ResultText(code) + "): " +
                              ShownDirectoryFailure(failure.c_str()),
                          DirectoryCause(code, ShownDirectoryFailure(failure.c_str()), server));
    }
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception &error) {
        throw ToolError(std::string("the directory client's export cannot be read: ") + error.what());
    }
}

// Makes a server named on the command line the directory that the client
// reads, before its first operation: its objects and targets are read
// there, and its messages show it as QM_DIRECTORY's server.
void ReadThroughServer(const std::string &uri)
{
#if defined(_WIN32)
    _putenv(("QM_DIRECTORY=" + uri).c_str());
#else
    // The change holds for the whole process, and the 1 replaces a value that is already set.
    // Calls that pass nullptr for the directory, as the export does, then refer to this server.
    setenv("QM_DIRECTORY", uri.c_str(), 1);
#endif
}

} // namespace

int RunDirectoryCheck(const CommandArguments &command_arguments)
{
    ParsedArguments arguments =
        ParseArguments(command_arguments, kCheckAction);
    // The file or URI is the second positional, so two are allowed and the third is the first one
    // too many.
    if (arguments.positionals.size() > 2)
        throw UsageError("unexpected argument '" + arguments.positionals[2] + "'");
    ParsedArguments load;
    bool server = false;
    std::vector<nlohmann::json> documents;
    if (arguments.positionals.size() == 2) {
        const std::string &entry = arguments.positionals[1];
        // The argument is taken for a server if the client finds servers in it, and for a file
        // otherwise. Only a file is passed on as --directory; a server is reached through
        // QM_DIRECTORY, which must be set before the export and LoadDirectory below.
        if (!DescribeDirectory(&entry).servers.empty()) {
            server = true;
            ReadThroughServer(entry);
        } else {
            load.options.push_back({"--directory", entry});
        }
    } else {
        // A build without the LDAP store lists the servers all the same:
        // the export then says why it cannot read them.
        server = !DescribeDirectory(nullptr).servers.empty();
    }
    // The server's document, read through the directory client.
    if (server) documents.push_back(ServerDocument(arguments));
    if (arguments.Has("--tree")) load.options.push_back({"--tree", arguments.Value("--tree")});
    if (arguments.Has("--trace")) load.options.push_back({"--trace", ""});
    // Without FILE the directory the other commands read: the server that
    // QM_DIRECTORY names, the files it lists, else the sample. The client's
    // load decides whether each file is a directory file at all.
    const DirectorySource source = LoadDirectory(load);

    // The documents of the tree, in load order (a later object of the same
    // name replaces an earlier one).
    std::vector<std::string> files;
    if (!server) {
        for (const std::string &file : source.files) {
            nlohmann::json document;
            try {
                document = nlohmann::json::parse(ReadText(file));
            } catch (const std::exception &error) {
                throw ToolError("cannot read " + file + ": " + error.what());
            }
            // The file's tree as the client reads it.
            const DirectoryView view = DescribeDirectory(&file);
            const std::string tree = view.file_trees.empty() ? "" : view.file_trees.front();
            // Files may hold different trees, and the check covers one. A file of another tree
            // adds no objects; its names would otherwise be reported as duplicates of names they
            // never meet.
            if (tree != source.tree && !EqualFolded(tree, source.tree)) continue;
            documents.push_back(std::move(document));
        }
        if (documents.empty()) throw ToolError("no directory file holds the tree " + source.tree);
        files = source.files;
    }
    std::vector<Object> objects;
    for (const nlohmann::json &document : documents) {
        std::vector<Object> more = ObjectsOf(document);
        // Appending in load order keeps the meaning of "later" in the duplicate check, also
        // between two files: the object in the second file is the one reported.
        objects.insert(objects.end(), more.begin(), more.end());
    }
    Checker checker(source, std::move(objects));
    const std::vector<Finding> findings = checker.Run(files);
    uint32_t errors = 0, warnings = 0;
    for (const Finding &finding : findings) (finding.error ? errors : warnings) += 1;
    // Warnings alone leave the status at success, so a script that looks at the exit status stops
    // only for errors. The same number is written into the JSON output.
    const int status = errors != 0 ? kExitFailure : kExitSuccess;

    if (arguments.Has("--json")) {
        Json json;
        json["command"] = "directory";
        json["action"] = "check";
        WriteDirectory(json, source);
        json["findings"] = Json::array();
        for (const Finding &finding : findings)
            json["findings"].push_back({{"severity", finding.error ? "error" : "warning"},
                                        {"kind", finding.kind},
                                        {"object", finding.object},
                                        {"message", finding.message}});
        json["errors"] = errors;
        json["warnings"] = warnings;
        json["exit"] = status;
        PrintJson(json);
        return status;
    }
    Print("check of %s\n", DirectoryText(source).c_str());
    for (const Finding &finding : findings)
        Print("%s: %s: %s [%s]\n", finding.error ? "error" : "warning", finding.object.c_str(),
                    finding.message.c_str(), finding.kind);
    Print("%u error%s, %u warning%s\n", errors, errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
    return status;
}

namespace {

const Option kCheckTreeOption = {
    .name = "--tree",
    .value = ValueKind::Text,
    .value_name = "TREE",
    .help = "the tree the file's objects are read in (default: the file's; a server's: its x-tree=)",
};

} // namespace

// RunDirectoryCheck parses its arguments against this same table, so an option it asks for with
// Has must be listed under options. The kinds in the description are the literals passed to Add
// and have to be changed together with them.
const Command kCheckAction = {
    .name = "check",
    .summary = "what in a directory the lookups would trip over",
    .synopsis = {"[FILE|URI] [--tree TREE] [--json] [--trace]"},
    .description =
        "Checks the directory file FILE (without it the directory QM_DIRECTORY\n"
        "names, else the sample directory) for what the lookups would trip over\n"
        "and prints one line per finding, the object first:\n"
        "  error    missing-target         a \"DM:Policy\" reference names an object\n"
        "                                  that is not in the directory\n"
        "  error    reference-without-target  a reference without a target name\n"
        "  error    name-twice             a name given twice (without regard to A-Z\n"
        "                                  case): the later object replaces the earlier\n"
        "  error    action-passed-over     a scheduled action whose \"QM:SCHED\n"
        "                                  Impersonation\" is missing or longer than\n"
        "                                  4 bytes: the lookups never list it\n"
        "  warning  name-merged-by-ldap    two names an LDAP server would take for one\n"
        "                                  (case beyond A-Z, blanks at the ends or in\n"
        "                                  runs): the LDAP store refuses the file\n"
        "  warning  flag-clear             a reference with bit 0 of its flags clear\n"
        "  warning  reference-without-class  a reference without a class\n"
        "  warning  package-unreferenced   a package that no place refers to\n"
        "  warning  search-order-sets-nothing  a search policy whose \"DM:Search\n"
        "                                  Order\" sets no step (the default is used)\n"
        "  warning  policy-unreached       a policy that no package a place refers\n"
        "                                  to leads to (a \"Search Policy\": no\n"
        "                                  \"Container Package\")\n"
        "\n"
        "A package is what a reference of a class ending in \"Package\" names, or an\n"
        "object that refers to objects but to no package while nothing refers to\n"
        "it; a scheduled action what a package names as \"Scheduled Action\"; a\n"
        "search policy what a package names as \"Search Policy\". The file is loaded\n"
        "through the directory client (a file it refuses is an error, exit 1) and\n"
        "the targets, impersonations and search orders are read through it and the\n"
        "library. A server (FILE an LDAP URI, or QM_DIRECTORY naming one) is\n"
        "checked alike: the directory client reads every object it serves of the\n"
        "tree (nothing is written to it) and the targets are read through it.",
    .options = {&kCheckTreeOption, &kJsonOption, &kTraceOption},
    .exit_status = "Exit status: 0 when nothing or only warnings were found, 1 when an error\n"
                   "was found, the file was refused or the server could not be read, 2 for a\n"
                   "wrong command line.",
    .file_arguments = true,
    .run = RunDirectoryCheck,
};

// Ignores A-Z case. "Container Package" has 17 characters, so the last 7 are compared from
// position 10 and match; "Package" alone matches as well, "Packages" does not. The length test
// comes first because the subtraction would wrap around for a shorter class and compare would
// throw.
bool EndsWithPackage(const std::string &cls)
{
    static const std::string kPackage = "package";
    const std::string folded = qmcommon::FoldedAscii(cls);
    return folded.size() >= kPackage.size() &&
           folded.compare(folded.size() - kPackage.size(), kPackage.size(), kPackage) == 0;
}

// Gives each class once, in the spelling met first, sorted by bytes so that capitals come before
// small letters. A failure to export or parse gives an empty list instead of an error, so a caller
// cannot tell it from a directory without classes. One unreadable file empties the whole result.
std::vector<std::string> DirectoryReferenceClasses(const DirectorySource &source)
{
    std::vector<nlohmann::json> documents;
    if (source.kind == "server") {
        std::string text;
        if (DirSimExportDirectory(nullptr, source.tree.c_str(), AppendText, &text) != 0) return {};
        try {
            documents.push_back(nlohmann::json::parse(text));
        } catch (const std::exception &) {
            return {};
        }
    } else {
        for (const std::string &file : source.files) {
            try {
                documents.push_back(nlohmann::json::parse(ReadText(file)));
            } catch (const std::exception &) {
                return {};
            }
        }
    }
    std::vector<std::string> classes;
    std::set<std::string> seen;
    for (const nlohmann::json &document : documents)
        for (const Object &object : ObjectsOf(document))
            for (const Reference &reference : object.references)
                if (!reference.cls.empty() && seen.insert(FoldAscii(reference.cls)).second)
                    classes.push_back(reference.cls);
    std::sort(classes.begin(), classes.end());
    return classes;
}

} // namespace qmtool
