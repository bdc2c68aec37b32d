// The fleet commands' shared pieces: the objects of a directory and their
// groups, the directory read (a server exported into a private file), the
// options, and the trouble exit.
#include "fleet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "dirsim.h"
#include "explain.h"

namespace qmtool {

// Turns a directory, given as files or as a server, into the grouped list of leaf objects that a
// fleet run looks up. LoadFleetDirectory comes first and gives back the files to read, since a
// server's objects are exported into a private file. ListLeafObjects streams a file through
// ObjectNames and collects leaf names and folded partition names, and GroupObjects merges such
// lists and sorts the objects by parent container. Groups hold indices into the shared name list,
// so that list must keep its order once grouped. The rest numbers repeated texts, words places,
// reads the shared options and reports trouble.
TextId TextTable::Id(const std::string &text)
{
    // The constructor puts "" at index 0 but not into ids_, so without this line an empty text
    // would get a second number.
    if (text.empty()) return 0;
    const auto found = ids_.find(text);
    if (found != ids_.end()) return found->second;
    // The id is the index the text is about to take, so it must be read before the push_back. The
    // first text added gets 1.
    const TextId id = static_cast<TextId>(texts_.size());
    texts_.push_back(text);
    ids_.emplace(text, id);
    return id;
}

// Any scope other than SEARCH_SCOPE_USER counts as the workstation scope, as in ScopeIndex.
const char *PackageClassOf(uint32_t scope)
{
    return scope == SEARCH_SCOPE_USER ? "User Package" : "Workstation Package";
}

std::string ScopeNoun(uint32_t scope, size_t count)
{
    return std::string(scope == SEARCH_SCOPE_USER ? "user" : "workstation") + (count == 1 ? "" : "s");
}

namespace {

bool IsLeaf(const std::string &name)
{
    // At least one character must follow the "=": "cn=A" is a leaf, "CN=" alone is not. The size
    // test also guards the three index reads.
    return name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'N' || name[1] == 'n') &&
           name[2] == '=';
}

std::string ParentOf(const std::string &name)
{
    // Cuts at the first dot: "CN=PC.OU=A.O=T" gives "OU=A.O=T". A name without a dot has the
    // parent "".
    const size_t dot = name.find('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string ReadWholeFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ToolError("cannot read " + path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

} // namespace

namespace {

// The names and partition marks of a directory file's objects, read as the
// text streams by (SAX), without a document in memory: a 100,000-object
// file is read twice per plan.
class ObjectNames : public nlohmann::json::json_sax_t {
public:
    std::string tree;
    bool has_tree = false;
    std::vector<std::pair<std::string, bool>> objects; // name, partition

    bool null() override { return Value(); }
    bool boolean(bool value) override
    {
        // The key has to be tested before Value() clears it.
        if (InObject() && key_ == "partition") partition_ = value;
        return Value();
    }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t &) override { return Value(); }
    bool binary(binary_t &) override { return Value(); }
    bool string(string_t &value) override
    {
        // Depth 1 is inside the outermost object, so a "tree" member nested deeper is not taken
        // for the file's tree.
        if (depth_ == 1 && key_ == "tree") {
            tree = value;
            has_tree = true;
        } else if (InObject() && key_ == "name") {
            name_ = value;
            named_ = true;
        }
        return Value();
    }
    bool key(string_t &value) override
    {
        key_ = value;
        return true;
    }
    bool start_object(std::size_t) override
    {
        // An object opening at depth 2 is an element of "objects". Its state is reset here so that
        // a name or partition mark of the element before does not carry over.
        if (depth_ == 2 && objects_open_) {
            name_.clear();
            named_ = partition_ = false;
        }
        Open(false);
        return true;
    }
    bool end_object() override
    {
        // Tested before Close() lowers the depth. The pair is added only at the end of the object,
        // because "partition" may come before or after "name"; an object without a name is left
        // out.
        if (InObject() && named_) objects.emplace_back(name_, partition_);
        Close();
        return true;
    }
    bool start_array(std::size_t) override
    {
        // The argument is worked out before Open() raises the depth and clears the key, so only
        // the outermost "objects" array is recognised.
        Open(depth_ == 1 && key_ == "objects");
        return true;
    }
    bool end_array() override
    {
        Close();
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::json::exception &error) override
    {
        message = error.what();
        // Returning false ends the parse; ListLeafObjects then puts the message into its
        // ToolError.
        return false;
    }
    std::string message;

private:
    // An object of the "objects" array, at its own level.
    bool InObject() const { return depth_ == 3 && objects_open_; }
    bool Value()
    {
        // A key belongs to one value only, so it is dropped once that value has been seen.
        key_.clear();
        return true;
    }
    void Open(bool objects_array)
    {
        if (objects_array) objects_open_ = true;
        ++depth_;
        key_.clear();
    }
    void Close()
    {
        --depth_;
        // Back at depth 1 the "objects" array, if it was open, has just ended; later arrays must
        // not be read as objects.
        if (depth_ == 1) objects_open_ = false;
        key_.clear();
    }
    int depth_ = 0;
    bool objects_open_ = false;
    std::string key_;
    std::string name_;
    bool named_ = false, partition_ = false;
};

} // namespace

void ListLeafObjects(const std::string &file, const std::string &tree, std::vector<std::string> &names,
                     std::vector<std::string> &partitions)
{
    ObjectNames found;
    const std::string text = ReadWholeFile(file);
    if (!nlohmann::json::sax_parse(text, &found))
        throw ToolError("cannot read " + file + ": " + found.message);
    // Checked after the whole parse, since "tree" may stand behind the objects in the file. A file
    // that names no tree is taken whatever `tree` is.
    if (found.has_tree && !SameName(found.tree, tree)) return;
    for (const auto &[name, partition] : found.objects) {
        // Partitions are recorded whether or not they are leaves, and folded, because GroupObjects
        // looks them up by folded name. Leaf names keep their spelling.
        if (partition) partitions.push_back(FoldedName(name));
        if (IsLeaf(name)) names.push_back(name);
    }
}

FleetObjects GroupObjects(const std::vector<std::vector<std::string>> &lists,
                          const std::vector<std::string> &partitions, const std::string &under)
{
    FleetObjects objects;
    // The leading dot makes the match end at a whole name part: with "OU=A", "CN=PC.OU=A" matches
    // ".ou=a" but "CN=PC.XOU=A" does not.
    const std::string below = under.empty() ? std::string() : "." + FoldedName(under);
    std::unordered_map<std::string, uint32_t> known;
    std::map<std::string, uint32_t> group_of; // folded container -> group
    for (const std::vector<std::string> &list : lists)
        for (const std::string &name : list) {
            const std::string folded = FoldedName(name);
            // The length test comes first, so the subtraction cannot wrap around. It also leaves
            // out the container `under` itself.
            if (!below.empty() &&
                (folded.size() <= below.size() || folded.compare(folded.size() - below.size(), below.size(), below) != 0))
                continue;
            // A name already seen in any spelling is skipped, so the first spelling stays. The
            // number stored is the index that the name gets just below.
            if (!known.emplace(folded, static_cast<uint32_t>(objects.names.size())).second) continue;
            const uint32_t index = static_cast<uint32_t>(objects.names.size());
            objects.names.push_back(name);
            // An object that is a partition root itself may be its own
            // bounding container: it discovers for itself.
            const bool partition = std::find(partitions.begin(), partitions.end(), folded) != partitions.end();
            // The prefix keeps a partition's own group apart from that of the objects below it:
            // for "CN=A" the key is "\x01cn=a", while "CN=B.CN=A" goes under "cn=a".
            const std::string key = partition ? "\x01" + folded : FoldedName(ParentOf(name));
            auto group = group_of.find(key);
            if (group == group_of.end()) {
                // Group numbers follow the order of first appearance, not the sorted order of the
                // map.
                group = group_of.emplace(key, static_cast<uint32_t>(objects.groups.size())).first;
                objects.groups.push_back({partition ? name : ParentOf(name), {}});
            }
            objects.groups[group->second].objects.push_back(index);
        }
    return objects;
}

uint32_t ContainerLevel(const std::string &object, const std::string &container)
{
    auto parts = [](const std::string &name) {
        return static_cast<uint32_t>(std::count(name.begin(), name.end(), '.')) + 1;
    };
    // Only the parts are counted, the names are not compared. For "CN=PC.OU=A.O=T" (3 parts),
    // "OU=A.O=T" is level 1 and "O=T" level 2. The test below keeps the unsigned difference from
    // wrapping.
    const uint32_t object_parts = parts(object), container_parts = parts(container);
    return object_parts > container_parts ? object_parts - container_parts : 0;
}

std::string PlaceWords(const std::string &object, const std::string &kind, const std::string &place)
{
    if (kind == "object") return "the object";
    if (kind == "container")
        return "container " + place + " (level " + std::to_string(ContainerLevel(object, place)) + ")";
    return kind + " " + place;
}

// ------------------------------------------------------------ directory

namespace {

void AppendExport(const char *text, size_t length, void *user)
{
    // `user` is the std::string that LoadFleetDirectory passes along with this callback; the text
    // is appended to it.
    static_cast<std::string *>(user)->append(text, length);
}

} // namespace

FleetDirectory LoadFleetDirectory(const ParsedArguments &arguments, const std::string &private_folder)
{
    FleetDirectory directory;
    const bool named = arguments.Has("--directory");
    const std::string entry = arguments.Value("--directory");
    if (named && entry.empty()) throw UsageError("--directory needs a file or a server URI");
    // The setting is described even when --directory is given, because a server in QM_DIRECTORY
    // has to be dropped in that case too.
    const DirectoryView setting = DescribeDirectory(nullptr);
    const DirectoryView view = named ? DescribeDirectory(&entry) : setting;
    // The directory client's store is chosen at its first operation, from
    // QM_DIRECTORY: with a server named there, every load of this run (the
    // directory as it is, NEW) would go into that server. The run reads
    // files only, so the setting goes once a server it names is exported.
    const std::string setting_text = std::getenv("QM_DIRECTORY") != nullptr ? std::getenv("QM_DIRECTORY") : "";
    auto files_only = [&] {
        // A setting that names no server stays, so LoadDirectory can still find the files it
        // names.
        if (setting.servers.empty()) return;
#if defined(_WIN32)
        _putenv("QM_DIRECTORY=");
#else
        unsetenv("QM_DIRECTORY");
#endif
    };
    // No server to export: the files are loaded where they are. The setting is cleared before
    // LoadDirectory, which would otherwise be the first operation with a server still named.
    if (view.servers.empty()) {
        files_only();
        directory.source = LoadDirectory(arguments);
        directory.files = directory.source.files;
        return directory;
    }

    // A server: every object it serves of the tree, read once with the
    // reading bind, becomes a private file; the lookups read that file.
    const std::string tree = arguments.Value("--tree");
    std::string text;
    // Without --directory the server comes from the copy of QM_DIRECTORY taken above, which does
    // not depend on the variable staying set. An empty tree is passed as null.
    const int32_t code = DirSimExportDirectory(named ? entry.c_str() : setting_text.c_str(),
                                               tree.empty() ? nullptr : tree.c_str(), AppendExport, &text);
    std::string shown;
    for (const std::string &server : view.shown_servers) shown += (shown.empty() ? "" : ", ") + server;
    if (code != 0) {
        const std::string failure = DirSimLastError();
        throw ToolError("cannot read the directory of " + (shown.empty() ? std::string("the server") : shown) +
                        " (" + ResultName(code) + ", " + ResultText(code) + "): " +
                        ShownDirectoryFailure(failure.c_str()));
    }
    const std::string file = private_folder + "/server-directory.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        // Buffered write errors may show only at the flush, and LoadDirectory must find the
        // complete text in the file.
        if (!out.flush()) throw ToolError("cannot write the server's directory into " + file);
    }
    files_only();
    // A fresh set of arguments, so that the load sees the private file in place of the server;
    // only --tree and --trace are carried over.
    ParsedArguments load;
    load.options.push_back({"--directory", file});
    if (!tree.empty()) load.options.push_back({"--tree", tree});
    if (arguments.Has("--trace")) load.options.push_back({"--trace", ""});
    directory.source = LoadDirectory(load);
    // The source describes the server to the reader, while directory.files names the private copy,
    // which is what the objects are listed from.
    directory.source.kind = "server";
    directory.source.servers = view.shown_servers;
    directory.source.files.clear();
    directory.files = {file};
    return directory;
}

// --------------------------------------------------------------- options

const Option kFleetDirectoryOption = {
    .name = "--directory",
    .value = ValueKind::File,
    .value_name = "FILE|URI",
    .help = "the directory as it is: a directory file, or an LDAP server (its tree is read once, "
            "DirSimExportDirectory, and looked up from a private copy; nothing is written to it); "
            "without it QM_DIRECTORY, else the sample",
};

const Option kUnderOption = {
    .name = "--under",
    .value = ValueKind::Text,
    .value_name = "NAME",
    .help = "only the objects below the container NAME",
};

const Option kQuietOption = {
    .name = "--quiet",
    .help = "no progress line (there is none when stderr is not a terminal either)",
};

const Option kJobsOption = {
    .name = "--jobs",
    .value = ValueKind::Number,
    .value_name = "N",
    .help = "worker processes (default: one per processor; Linux build; the Windows build runs in one "
            "process)",
};

const Option kOneAtATimeOption = {
    .name = "--one-at-a-time",
    .help = "for measurements: every object discovers its own search policy, one after another in one "
            "process",
};

FleetSettings FleetSettingsOf(const ParsedArguments &arguments)
{
    FleetSettings settings;
    if (arguments.Has("--jobs")) {
        settings.jobs = ParseNumber(arguments.Value("--jobs"), "--jobs");
        // A given 0 is refused although FleetSettings uses 0 for "one per processor"; that default
        // is reached only by leaving --jobs out.
        if (settings.jobs == 0 || settings.jobs > 1024) throw UsageError("--jobs is 1 to 1024");
    }
    settings.one_at_a_time = arguments.Has("--one-at-a-time");
    settings.forward_trace = arguments.Has("--trace");
    if (arguments.Has("--under")) {
        if (arguments.Value("--under").empty()) throw UsageError("--under needs a container name");
        // The converted text is not kept, and FleetSettings has no field for the name: a command
        // takes it from the arguments itself.
        WideFromUtf8(arguments.Value("--under"), "--under");
    }
    return settings;
}

int FleetTrouble(const char *command, const std::string &message, bool usage, bool json, const Cause &cause)
{
    // Output already printed goes out before the message on stderr, so the two stay in order when
    // they share a terminal.
    std::fflush(stdout);
    if (usage)
        PrintError("qmutil %s: %s (try 'qmutil %s --help')\n", command, message.c_str(), command);
    else
        PrintError("qmutil %s: %s\n", command, message.c_str());
    PrintText(CauseText(cause), stderr);
    if (json) {
        Json document = {{"command", command},
                         {"error", {{"kind", usage ? "usage" : "failure"}, {"message", message}}}};
        WriteCause(document["error"], cause);
        // Usage errors and failures end with the same exit status; in the document only "kind"
        // tells them apart.
        document["exit"] = kExitUsage;
        PrintJson(document);
        std::fflush(stdout);
    }
    return kExitUsage;
}

} // namespace qmtool
