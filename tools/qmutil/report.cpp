// qmutil report: the lookups of a report, and the facts the text, the JSON
// document and the HTML page are made of.
#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "check.h"
#include "whatif.h"

namespace qmtool {

namespace {

// The list lookups are told this size and write into a buffer of the same size, so the allocation
// and the argument must change together.
constexpr uint32_t kReportListBytes = 65536;


// One lookup, explained: its events (its reads of the cache among them)
// taken apart into an Explanation.
Explanation Explained(LookupKind kind, const SubjectReport &subject, const std::string &policy_class,
                      const DirectorySource &source, bool forward_trace,
                      const std::function<int32_t()> &call)
{
    // The subject's check, scope, object and package class must be filled in before this is
    // called, since they are copied here. ExplainEvents then completes the same Explanation from
    // the events of the call.
    Explanation explanation;
    explanation.directory = DirectoryText(source);
    explanation.object_warning = subject.check.Warning(subject.object);
    explanation.no_context = subject.check.context_code != 0;
    explanation.kind = kind;
    explanation.scope = subject.scope;
    explanation.object = subject.object;
    explanation.package_class = subject.package_class;
    explanation.policy_class = policy_class;
    std::vector<LibraryEvent> events;
    std::vector<std::string> lines;
    {
        // The capture lives just as long as the call, so events of other lookups do not mix in.
        // What it gathered is copied to the outer vectors before the block ends and the capture is
        // destroyed.
        TraceCapture capture(forward_trace);
        explanation.result = call();
        events = capture.Events();
        lines = capture.Lines();
    }
    ExplainEvents(events, lines, explanation);
    return explanation;
}

// The "DM:Policy" values of a package, every one of them, read with the
// directory client's reply operations: a packed QMGetAttributeValue lays
// policy references out as wide strings, so that only a single read (the
// first value) comes back whole.
PackageSeen ReadPackage(DirContext context, const std::string &package)
{
    // The name need not be that of a package: FindNotApplied also reads the references of places
    // and containers this way. The caller must look at the code, because an empty list can mean a
    // failed read as well as an entry that refers to nothing.
    PackageSeen seen;
    seen.name = package;
    const WideText name = WideFromUtf8(package, "the package name");
    // Released when the read is over, the request before the reply.
    struct TransferBuffer {
        // Zero stands for a buffer that was not allocated, so an early return after the first or
        // second allocation releases just what exists.
        DirBuffer handle = 0;
        ~TransferBuffer()
        {
            if (handle != 0) ReleaseTransferBuffer(handle);
        }
    } reply_buffer, request_buffer;
    seen.code = AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply_buffer.handle);
    if (seen.code != 0) return seen;
    seen.code = AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request_buffer.handle);
    if (seen.code != 0) return seen;
    const DirBuffer reply = reply_buffer.handle, request = request_buffer.handle;
    PrepareRequest(context, DIR_REQUEST_READ, request);
    RequestAttribute(context, request, QM_TEXT("DM:Policy"));
    // One entry's values may need several replies. ReadEntry moves this value on through the
    // pointer, and the loop goes on until it is back at the start value, so it must not be reset
    // between rounds.
    int32_t iteration = DIR_ITERATION_START;
    for (;;) {
        seen.code = ReadEntry(context, name.c_str(), DIR_INFO_NAMES_AND_VALUES, 0, request, &iteration, reply);
        // When a later round fails, the references read before it stay in the list together with
        // the failing code.
        if (seen.code != 0) break;
        uint32_t attributes = 0;
        ReplyAttributeCount(context, reply, &attributes);
        for (; attributes > 0; --attributes) {
            QMWCHAR attribute[DIR_ATTRIBUTE_NAME_UNITS];
            uint32_t values = 0, syntax = 0;
            if (NextReplyAttribute(context, reply, attribute, &values, &syntax) != 0) continue;
            for (; values > 0; --values) {
                uint32_t size = 0;
                if (NextValueSize(context, reply, syntax, &size) != 0) continue;
                // The extra zero-filled room lets a whole DirPolicyReference be copied out of the
                // block below even when the reported size is smaller than the structure, down to a
                // size of 0.
                std::vector<uint8_t> block(size + 2 + sizeof(DirPolicyReference));
                if (NextReplyValue(context, reply, DIR_SYNTAX_POLICY_REFERENCE, block.data()) != 0) continue;
                DirPolicyReference value;
                // The structure is copied because a byte block need not be aligned for it. Its two
                // text pointers are taken to point into the block, so they have to be turned into
                // strings before the block goes out of scope.
                std::memcpy(&value, block.data(), sizeof value);
                // A null pointer, or one that lies outside the block, gives an empty text and is
                // not followed.
                auto text = [&](const QMWCHAR *at) {
                    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(at);
                    if (at == nullptr || bytes < block.data() || bytes >= block.data() + block.size())
                        return std::string();
                    size_t units = 0;
                    // The count of units left in the block bounds the search for the terminator,
                    // so a text without one ends with the block.
                    const size_t room = (block.data() + block.size() - bytes) / sizeof(QMWCHAR);
                    while (units < room && at[units] != 0) ++units;
                    return Utf8FromWide(at, units);
                };
                seen.references.push_back({value.flags, text(value.target), text(value.class_name)});
            }
        }
        if (iteration == DIR_ITERATION_START) break;
    }
    return seen;
}

// Where the cache's store was switched to last ("" for the default one).
std::string &CurrentStore()
{
    // This is state of the whole process, shared by ChosenRegistryStore and WithPrivateCache. It
    // records which store is in use and does not itself switch anything.
    static std::string store;
    return store;
}

} // namespace

void ChosenRegistryStore(const std::string &store)
{
    // Whoever switches the store has to record it here, because WithPrivateCache takes the store
    // to go back to from this record.
    CurrentStore() = store;
}

bool PrivateCacheAvailable()
{
#if defined(_WIN32)
    return false;
#else
    return true;
#endif
}

void WithPrivateCache(const std::function<void()> &work)
{
#if defined(_WIN32)
    (void)work;
    // Callers are expected to ask PrivateCacheAvailable first, as Rediscover does; otherwise the
    // work is not run and the error reaches them.
    throw ToolError("a private search-policy cache needs the Linux build's registry stand-in");
#else
    // An empty store of its own; back to the store in use before, and the
    // private one removed, on every way out.
    const std::string before = CurrentStore();
    // This is declared before the private store, so at the end of the scope the store is destroyed
    // first and the record is put back after it. That order also holds when the work throws.
    struct Restore {
        std::string before;
        ~Restore() { CurrentStore() = before; }
    } restore{before};
    const PrivateRegistryStore store("report", nullptr, &before);
    // While the work runs the record names the private store, so a nested call would come back to
    // this one and not to the outer store.
    CurrentStore() = store.Path();
    work();
#endif
}

namespace {

// The discovery of the subject's search policy, run in a private cache and
// explained, when no lookup of the report ran it.
void Rediscover(SubjectReport &subject, const DirectorySource &source, bool forward_trace)
{
    // Without a private cache or a directory context the subject's rediscovery fields are left as
    // they were, and SearchPolicyOf then reports the holder as not known.
    if (!PrivateCacheAvailable() || subject.check.context_code != 0) return;
    const WideText tree = WideFromUtf8(source.tree, "the tree name");
    const WideText name = WideFromUtf8(subject.object, "the object");
    WithPrivateCache([&] {
        // The lookup runs against an empty store, so the cached search policy of the user's own
        // store is neither used nor changed. No policy class is involved, hence the empty text.
        subject.rediscovery = Explained(LookupKind::First, subject, "", source, forward_trace, [&] {
            return QMCacheSearchPolicy(tree.c_str(), subject.scope, name.c_str());
        });
    });
    subject.rediscovered = subject.rediscovery.discovered;
}

// The read of a target's "QM:SCHED Impersonation" as the scheduled-action
// lookup makes it: 0 an action, -603 none (no action), else why not.
int32_t ImpersonationRead(DirContext context, const std::string &target)
{
    // The read is allowed four bytes. A longer value comes back as QM_ERROR_INSUFFICIENT_BUFFER,
    // which FindNotApplied treats as an action that exists but cannot be used.
    uint8_t area[4] = {0, 0, 0, 0};
    const WideText name = WideFromUtf8(target, "a name");
    return QMGetAttributeValue(static_cast<int32_t>(context), name.c_str(), QM_TEXT("QM:SCHED Impersonation"), 0,
                               sizeof area, area);
}

// Every reference that the walk met and did not use, with the reason: the
// packages' references of each class and the scheduled actions, the
// places' references to packages of another class, and what the containers
// above the ceiling would give.
std::vector<NotApplied> FindNotApplied(const SubjectReport &subject, const DirectorySource &source)
{
    // Entries are gathered by cause, in four passes: the packages' policies, the scheduled
    // actions, the places' references to other package classes, and the containers above the
    // ceiling. They are sorted into the report's order at the end. Without a directory context
    // nothing can be read, and the list stays empty.
    std::vector<NotApplied> out;
    if (subject.check.context_code != 0) return out;
    ToolContext context(source.tree);
    const auto package_of = [&](const std::string &name) -> const PackageSeen * {
        // The pointer leads into subject.packages, which does not change while this function runs.
        // Null means that the package was not read, and the callers skip it.
        for (const PackageSeen &seen : subject.packages)
            if (SameName(seen.name, name)) return &seen;
        return nullptr;
    };
    // Each package once, at the first place that reached it.
    std::vector<const PlaceVisit *> reaching;
    for (const PlaceVisit &place : subject.scheduled.places) {
        if (place.package.empty()) continue;
        bool seen = false;
        // A package reached from both a group and a container would otherwise have its references
        // listed twice. The later places are dropped, so the origin shown is the first one.
        for (const PlaceVisit *earlier : reaching) seen = seen || SameName(earlier->package, place.package);
        if (!seen) reaching.push_back(&place);
    }

    for (const ClassLookups &lookups : subject.classes) {
        const std::string &cls = lookups.policy_class;
        const std::vector<FoundName> all = FoundNames(lookups.all);
        FoundName first;
        // Just the yes or no is needed. When the single lookup found nothing, no policy can be
        // said to come after the first, and the "after-first" reason is left out.
        const bool has_first = FirstFound(lookups.first, first);
        (void)first;
        for (size_t i = 0; i < all.size(); ++i) {
            // An index equal to i means that no earlier entry has the name. For the names A, B, A
            // the third entry finds 0 and is called a duplicate of 1., matching the numbers
            // NameListLines prints, while B is listed as coming after the first. A duplicate gets
            // that reason alone.
            size_t earlier = i;
            for (size_t j = 0; j < i && earlier == i; ++j)
                if (SameName(all[j].name, all[i].name)) earlier = j;
            if (earlier != i)
                out.push_back({"policies", cls, all[i].name, "duplicate",
                               "a duplicate of " + std::to_string(earlier + 1) + ". (the same policy again)",
                               all[i].origin, 0});
            else if (i > 0 && has_first)
                out.push_back({"policies", cls, all[i].name, "after-first",
                               "not the first: QMGetAssociatedObject (all 0) takes 1. only",
                               all[i].origin, 0});
        }
        for (const PlaceVisit *place : reaching) {
            const PackageSeen *package = package_of(place->package);
            if (package == nullptr) continue;
            const Origin origin{place->kind, place->name, place->package};
            // DIR_ERR_NO_SUCH_ATTRIBUTE means that the package refers to nothing, which is no
            // failure. A package that cannot be read is listed once under each class, since it
            // might have held a policy of any of them.
            if (package->code != 0 && package->code != DIR_ERR_NO_SUCH_ATTRIBUTE) {
                out.push_back({"policies", cls, package->name, "unreadable",
                               "its \"DM:Policy\" cannot be read (" + ResultText(package->code) + ")", origin,
                               package->code});
                continue;
            }
            // Bit 0 of the flags turns a reference on, and the first one turned on is the
            // package's policy of this class. With flags 0, 1, 3 the first is turned off, the
            // second is taken and the third comes after it. A reference that is off does not use
            // up the turn.
            bool taken = false;
            for (const PackageReference &reference : package->references) {
                if (!SameName(reference.class_name, cls)) continue;
                if ((reference.flags & 1u) == 0)
                    out.push_back({"policies", cls, reference.target, "turned-off",
                                   "turned off: flags " + std::to_string(reference.flags) + ", bit 0 clear", origin, 0});
                else if (taken)
                    out.push_back({"policies", cls, reference.target, "after-first-of-package",
                                   "after the package's first \"" + cls + "\": a package gives one policy of a class",
                                   origin, 0});
                else
                    taken = true;
            }
        }
    }

    // The scheduled actions.
    const std::vector<FoundName> actions = FoundNames(subject.scheduled);
    // Comparing with the earlier entries only keeps the first occurrence out of the list, and the
    // break gives each later one a single entry, naming the earliest match.
    for (size_t i = 0; i < actions.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (SameName(actions[j].name, actions[i].name)) {
                out.push_back({"actions", "", actions[i].name, "duplicate",
                               "a duplicate of " + std::to_string(j + 1) + ". (the same action again)",
                               actions[i].origin, 0});
                break;
            }
    for (const PlaceVisit *place : reaching) {
        const PackageSeen *package = package_of(place->package);
        if (package == nullptr) continue;
        const Origin origin{place->kind, place->name, place->package};
        for (const PackageReference &reference : package->references) {
            if (reference.target.empty()) continue;
            // The read is made even for references that are turned off, because only the target's
            // attribute tells whether it is a scheduled action at all.
            const int32_t code = ImpersonationRead(context.get(), reference.target);
            if ((reference.flags & 1u) == 0) {
                // A value that is too long still proves that the attribute is there, so the
                // reference counts as an action that was turned off. Targets without the attribute
                // are not mentioned here.
                if (code == 0 || code == QM_ERROR_INSUFFICIENT_BUFFER)
                    out.push_back({"actions", "", reference.target, "turned-off",
                                   "turned off: flags " + std::to_string(reference.flags) + ", bit 0 clear", origin, 0});
            } else if (code != 0 && code != DIR_ERR_NO_SUCH_ATTRIBUTE && code != DIR_ERR_NO_SUCH_OBJECT) {
                // A target that lacks the attribute or does not exist is not taken for a broken
                // action. The other codes leave open whether there is an action, so they are
                // reported with the code.
                out.push_back({"actions", "", reference.target, "unreadable",
                               code == QM_ERROR_INSUFFICIENT_BUFFER
                                   ? "its \"QM:SCHED Impersonation\" is longer than 4 bytes (" + ResultText(code) + ")"
                                   : "its \"QM:SCHED Impersonation\" cannot be read (" + ResultText(code) + ")",
                               origin, code});
            }
        }
    }

    // The places' references to packages of another class.
    std::vector<std::string> places_read;
    // A place may occur more than once in the walk, so the names already read are remembered and
    // each place is read and reported once. Places without a name cannot be read and are skipped.
    for (const PlaceVisit &place : subject.scheduled.places) {
        bool read = false;
        for (const std::string &name : places_read) read = read || SameName(name, place.name);
        if (read || place.name.empty()) continue;
        places_read.push_back(place.name);
        const PackageSeen own = ReadPackage(context.get(), place.name);
        for (const PackageReference &reference : own.references) {
            // Only references whose class passes the package test are of interest, and those of
            // the followed class were dealt with above. "Container Package" is left out for either
            // scope.
            if (!EndsWithPackage(reference.class_name) || SameName(reference.class_name, subject.package_class) ||
                SameName(reference.class_name, "Container Package"))
                continue;
            // The place itself holds the reference, so the origin has no package, and OriginLines
            // then prints the place alone.
            out.push_back({"packages", "", reference.target, "wrong-class",
                           "a \"" + reference.class_name + "\": the " + ScopeName(subject.scope) + " scope follows \"" +
                               subject.package_class + "\"",
                           {place.kind, place.name, ""}, 0});
        }
    }

    // What the containers above the ceiling would give.
    const std::vector<std::string> above = ContainersAboveCeiling(subject);
    // The last container visited is where the climb ended. ContainersAboveCeiling starts from the
    // same place, so the reason names the container just below the ones listed.
    std::string ceiling;
    for (const PlaceVisit &place : subject.scheduled.places)
        if (place.kind == "container") ceiling = place.name;
    for (const std::string &container : above) {
        const PackageSeen own = ReadPackage(context.get(), container);
        std::string package_name;
        // The first turned-on reference of the right package class is the one taken, like the
        // choice made within a package. The later ones are not looked at.
        for (const PackageReference &reference : own.references)
            if (package_name.empty() && (reference.flags & 1u) != 0 &&
                SameName(reference.class_name, subject.package_class))
                package_name = reference.target;
        if (package_name.empty()) continue;
        const PackageSeen package = ReadPackage(context.get(), package_name);
        const Origin origin{"container", container, package_name};
        // Only classes the subject already has are looked for, and the break stops at the first
        // turned-on reference of each, since a package gives one policy of a class.
        for (const ClassLookups &lookups : subject.classes)
            for (const PackageReference &reference : package.references)
                if ((reference.flags & 1u) != 0 && SameName(reference.class_name, lookups.policy_class)) {
                    out.push_back({"policies", lookups.policy_class, reference.target, "above-ceiling",
                                   "above the ceiling: the climb ends at " + ceiling, origin, 0});
                    break;
                }
    }
    // In the report's order: each class's, then the actions', the packages'.
    std::vector<NotApplied> ordered;
    // The above-ceiling entries were added after all the others, so they are moved to their class
    // here. Within a group the order of discovery is kept. An entry whose list is not "policies",
    // "actions" or "packages", or whose class the subject lacks, would be dropped.
    for (const ClassLookups &lookups : subject.classes)
        for (const NotApplied &entry : out)
            if (entry.list == "policies" && SameName(entry.policy_class, lookups.policy_class)) ordered.push_back(entry);
    for (const char *list : {"actions", "packages"})
        for (const NotApplied &entry : out)
            if (entry.list == list) ordered.push_back(entry);
    return ordered;
}

// Each step builds on the one before: the object's check, the scheduled-action walk, the packages
// that walk met, the classes those packages refer to, two lookups for each class, a rediscovery
// where needed, and last the list of what was not applied. Changing the order would leave a later
// step with empty input.
SubjectReport GatherSubject(const std::string &role, uint32_t scope, const std::string &object,
                            const std::string &package_class, const DirectorySource &source,
                            bool forward_trace, bool what_if)
{
    SubjectReport subject;
    subject.role = role;
    subject.scope = scope;
    subject.object = object;
    subject.package_class = package_class;
    subject.check = CheckObject(source.tree, object);
    const WideText tree = WideFromUtf8(source.tree, "the tree name");
    const WideText name = WideFromUtf8(object, role == "user" ? "--user" : "OBJECT");
    const WideText packages = WideFromUtf8(package_class, "the package class");

    // The scheduled actions first: the walk visits every place, so its
    // places name every package of the class that reaches the object.
    subject.scheduled = Explained(LookupKind::Scheduled, subject, "", source, forward_trace, [&] {
        // The buffer only has to satisfy the call. The report takes the names from the places in
        // the Explanation, so the contents are dropped when the lambda returns.
        std::vector<uint8_t> buffer(kReportListBytes);
        return QMGetAllScheduledObjects(tree.c_str(), scope, name.c_str(), packages.c_str(),
                                        kReportListBytes, buffer.data());
    });

    std::vector<std::string> classes;
    // Without a context no package is read, so the class list stays empty and no policy lookup is
    // made.
    if (subject.check.context_code == 0) {
        ToolContext context(source.tree);
        for (const PlaceVisit &place : subject.scheduled.places) {
            if (place.package.empty()) continue;
            bool known = false;
            for (const PackageSeen &seen : subject.packages) known = known || SameName(seen.name, place.package);
            if (known) continue;
            subject.packages.push_back(ReadPackage(context.get(), place.package));
            // The flags are not looked at, so a class whose references are all turned off is still
            // looked up and listed, and the reader sees why it gives nothing.
            for (const PackageReference &reference : subject.packages.back().references) {
                // Scheduled actions have a list of their own.
                if (reference.class_name.empty() || SameName(reference.class_name, "Scheduled Action")) continue;
                bool listed = false;
                for (const std::string &listed_class : classes)
                    listed = listed || SameName(listed_class, reference.class_name);
                if (!listed) classes.push_back(reference.class_name);
            }
        }
    }

    // The classes come in the order in which the packages first named them, and the text, the JSON
    // and the not-applied list keep that order.
    for (const std::string &policy_class : classes) {
        ClassLookups lookups;
        lookups.policy_class = policy_class;
        const WideText policies = WideFromUtf8(policy_class, "the policy class");
        // The single lookup and the list lookup are kept apart because they can end differently:
        // the first stops at one place, the second goes on. Comparing the two shows which policies
        // come after the first.
        lookups.first = Explained(LookupKind::First, subject, policy_class, source, forward_trace, [&] {
            QMWCHAR found[QM_NAME_UNITS] = {0};
            return QMGetAssociatedObject(0, tree.c_str(), scope, name.c_str(), packages.c_str(),
                                         policies.c_str(), found);
        });
        lookups.all = Explained(LookupKind::All, subject, policy_class, source, forward_trace, [&] {
            std::vector<uint8_t> buffer(kReportListBytes);
            return QMGetAllAssociatedObjects(0, tree.c_str(), scope, name.c_str(), packages.c_str(),
                                             policies.c_str(), kReportListBytes, buffer.data());
        });
        subject.classes.push_back(std::move(lookups));
    }

    // If any of the lookups discovered the search policy, its events already tell where it came
    // from. If none did, the policy came from the cache, and the directory has to be asked
    // separately whether it still says the same.
    bool discovered = subject.scheduled.discovered;
    for (const ClassLookups &lookups : subject.classes)
        discovered = discovered || lookups.first.discovered || lookups.all.discovered;
    // In a what-if run the search policy comes from a changed copy of the cache, so a comparison
    // with the directory is left out.
    if (!discovered && !what_if) Rediscover(subject, source, forward_trace);
    // This has to come last, as it reads the scheduled walk, the packages and both lookups of
    // every class.
    subject.not_applied = FindNotApplied(subject, source);
    return subject;
}

} // namespace

namespace {

// Now, or SOURCE_DATE_EPOCH's time, in UTC as ISO 8601.
std::string ReportTime()
{
    std::time_t now = std::time(nullptr);
    const char *fixed = std::getenv("SOURCE_DATE_EPOCH");
    if (fixed != nullptr && fixed[0] != 0) {
        char *end = nullptr;
        const long long seconds = std::strtoll(fixed, &end, 10);
        // The value is used only when all of it is a number that is not negative: "86400" gives
        // 1970-01-02T00:00:00Z, while "12x" and "-5" are ignored and the present time stays.
        if (end != nullptr && *end == 0 && seconds >= 0) now = static_cast<std::time_t>(seconds);
    }
    std::tm parts{};
#if defined(_WIN32)
    // The Windows function takes its arguments in the opposite order to gmtime_r. Both fill the
    // caller's structure, not a shared one.
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    // With a four-digit year the text is 20 characters and a terminator, so 32 bytes leave room to
    // spare.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// This machine's name, or QM_REPORT_HOST's.
std::string ReportHost()
{
    const char *fixed = std::getenv("QM_REPORT_HOST");
    if (fixed != nullptr && fixed[0] != 0) return fixed;
#if defined(_WIN32)
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    // On success Windows sets the size to the length without the terminator, so it can serve as
    // the length of the string.
    if (GetComputerNameA(name, &size)) return std::string(name, size);
    return "(unknown host)";
#else
    // A name that is cut off need not come back terminated. The last byte is not offered to
    // gethostname and stays zero, so the text ends in any case.
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) == 0) return name;
    return "(unknown host)";
#endif
}

} // namespace

// The workstation comes first and is present in every report, even when its object is missing from
// the directory. ReportText relies on that when it takes the first subject without a test. The
// user is added only when a name was given.
Report GatherReport(const ReportRequest &request, const DirectorySource &source)
{
    Report report;
    report.source = source;
    report.made_at = ReportTime();
    report.host = ReportHost();
    report.subjects.push_back(GatherSubject("workstation", SEARCH_SCOPE_WORKSTATION, request.workstation,
                                            request.workstation_package, source, request.forward_trace,
                                            request.what_if));
    if (!request.user.empty())
        report.subjects.push_back(GatherSubject("user", SEARCH_SCOPE_USER, request.user, request.user_package,
                                                source, request.forward_trace, request.what_if));
    return report;
}

// ------------------------------------------------------- derived facts

bool operator==(const Origin &left, const Origin &right)
{
    // The kind is one of the program's own words and is compared exactly, while the directory
    // names go through SameName.
    return left.kind == right.kind && SameName(left.place, right.place) && SameName(left.package, right.package);
}

std::vector<FoundName> FoundNames(const Explanation &explanation)
{
    // The names come in the order of the walk, and within a place in the order they were found.
    // Duplicates are kept: FindNotApplied needs them, and the position in this list is the number
    // the reader sees.
    std::vector<FoundName> names;
    for (const PlaceVisit &place : explanation.places)
        for (const std::string &found : place.found)
            names.push_back({found, {place.kind, place.name, place.package}});
    return names;
}

bool FirstFound(const Explanation &explanation, FoundName &found)
{
    // When the function returns false, the caller's FoundName is left untouched, so it must not be
    // used without testing the result.
    if (explanation.result != 0) return false;
    for (const PlaceVisit &place : explanation.places)
        if (place.ends_search && !place.found.empty()) {
            found = {place.found.front(), {place.kind, place.name, place.package}};
            return true;
        }
    return false;
}

// There are three outcomes. A lookup discovered the policy, so its holder is known. Or the policy
// was cached, and the separate rediscovery is compared with it. Or nothing tells the holder, and
// only the values are filled in.
SearchPolicyInForce SearchPolicyOf(const SubjectReport &subject)
{
    SearchPolicyInForce policy;
    const Explanation &first = subject.scheduled;
    // The values are those in force after the scheduled-action lookup, the first one run, so a
    // policy it discovered is already in them.
    policy.order_value = first.after.order;
    policy.order = SearchOrderSteps(first.after.order);
    policy.ceiling = first.after.ceiling;
    policy.cached = first.after.code == 0;
    policy.registry_key = "HKEY_LOCAL_MACHINE\\" + first.after.key_path;
    // Whichever lookup found the cache empty discovered it; the first one
    // normally, all of them when the discovery could not cache anything.
    const Explanation *discovering = nullptr;
    // The lookups are searched in the order they were run, so the first discovery is the one
    // described.
    if (first.discovered) discovering = &first;
    for (const ClassLookups &lookups : subject.classes) {
        if (discovering != nullptr) break;
        if (lookups.first.discovered) discovering = &lookups.first;
        else if (lookups.all.discovered) discovering = &lookups.all;
    }
    if (discovering != nullptr) {
        policy.discovered = true;
        policy.problem = OutcomeOfDiscovery(*discovering, false, 0).text;
    } else if (subject.rediscovered && subject.rediscovery.discovery_wrote) {
        // The rediscovery counts only if it wrote a result. Its values go into separate fields, so
        // the policy that the lookups really used is not overwritten.
        discovering = &subject.rediscovery;
        policy.directory_order = subject.rediscovery.discovered_order;
        policy.directory_ceiling = subject.rediscovery.discovered_ceiling;
        // A lookup reads an order of 0 as the default.
        const uint32_t now = policy.directory_order == 0 ? SEARCH_ORDER_DEFAULT : policy.directory_order;
        // An empty ceiling and "[Root]" both mean no ceiling, so that pair is not a difference.
        // The names are compared only when a ceiling is set, and the order is compared after 0 was
        // replaced by the default.
        policy.directory_differs = now != policy.order_value ||
                                   (NoCeiling(policy.directory_ceiling) != NoCeiling(policy.ceiling)) ||
                                   (!NoCeiling(policy.ceiling) && !SameName(policy.directory_ceiling, policy.ceiling));
    } else {
        return policy;
    }
    std::string container, search_policy;
    // The first container that could be read and names a search policy is the holder. If there is
    // none, both texts stay empty.
    for (const DiscoveryStop &stop : discovering->discovery)
        if (stop.code == 0 && !stop.search_policy.empty()) {
            container = stop.container;
            search_policy = stop.search_policy;
            break;
        }
    // If the directory now says something else, the container found is the holder of the new
    // policy, not of the cached one. It goes into the directory fields, and holder_known stays
    // false.
    if (policy.directory_differs) {
        policy.directory_container = container;
        policy.directory_search_policy = search_policy;
        return policy;
    }
    // A known holder with an empty container is a valid answer: no container has a search policy
    // and the defaults apply.
    policy.holder_known = true;
    policy.container = container;
    policy.search_policy = search_policy;
    return policy;
}

std::string OrderText(const std::vector<std::string> &order)
{
    std::string text;
    // Steps named "none" fill unused positions and are passed over: "none", "object", "none" gives
    // "object", and a list of nothing else gives "no step".
    for (const std::string &step : order) {
        if (step == "none") continue;
        text += (text.empty() ? "" : ", ") + step;
    }
    return text.empty() ? "no step" : text;
}

std::string OrderBytes(uint32_t order)
{
    uint8_t bytes[4];
    // The lowest byte comes first whatever the byte order of the machine, so 0x00030201 gives the
    // bytes 01, 02, 03, 00.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(order >> (8 * i));
    return HexBytes(bytes, 4);
}

bool NoCeiling(const std::string &ceiling)
{
    return ceiling.empty() || SameName(ceiling, "[Root]");
}

namespace {

// Codes that say only that a place holds nothing of the kind asked for.
bool Ordinary(int32_t code)
{
    // DIR_ERR_NO_SUCH_OBJECT is left out on purpose of the comparison: a place that does not exist
    // is reported as a failure, unlike one that merely has no reference.
    return code == 0 || code == QM_ERROR_FILE_NOT_FOUND || code == DIR_ERR_NO_SUCH_ATTRIBUTE;
}

void AddFailure(std::vector<PlaceFailure> &failures, PlaceFailure failure)
{
    // Every lookup walks the same places, so with three classes one bad container could turn up
    // seven times: once from the scheduled actions and twice for each class. The code takes part
    // in the comparison, so the same place with another code is a separate failure.
    for (const PlaceFailure &known : failures)
        if (known.kind == failure.kind && SameName(known.place, failure.place) && known.what == failure.what &&
            known.code == failure.code)
            return;
    failures.push_back(std::move(failure));
}

void PlaceFailures(const Explanation &x, std::vector<PlaceFailure> &failures)
{
    for (const PlaceVisit &place : x.places) {
        // A place whose package was not found is judged by the code of that search. The policy
        // check is then skipped, because there was no package to read.
        if (place.package.empty() && !Ordinary(place.package_code)) {
            AddFailure(failures, {place.kind, place.name,
                                  place.package_code == DIR_ERR_NO_SUCH_OBJECT ? "not in the directory"
                                                                               : "cannot be read",
                                  place.package_code});
            continue;
        }
        // A package that gave at least one name is not a failure, even if a later code was not
        // ordinary. The place that refers to the package is named, so that the reader can find the
        // reference.
        if (place.policy_read && place.found.empty() && !Ordinary(place.policy_code))
            AddFailure(failures, {"package", place.package,
                                  place.policy_code == DIR_ERR_NO_SUCH_OBJECT
                                      ? "not in the directory (" + place.kind + " " + place.name + " refers to it)"
                                      : "cannot be read (" + place.kind + " " + place.name + " refers to it)",
                                  place.policy_code});
    }
    // The step is recognised by the beginning of its note, so a change to that wording where notes
    // are made has to be repeated here, or the failure no longer shows. A step without a code is
    // reported as QM_ERROR_FILE_NOT_FOUND.
    for (const StepRun &step : x.steps)
        if (step.note.rfind("the object's \"Group Membership\" cannot be read", 0) == 0)
            AddFailure(failures, {"object", x.object, "its \"Group Membership\" cannot be read: no group is searched",
                                  step.has_code ? step.code : QM_ERROR_FILE_NOT_FOUND});
    for (const DiscoveryStop &stop : x.discovery)
        if (!ContainerAnswered(stop))
            AddFailure(failures, {"container", stop.container,
                                  "cannot be read by the search-policy discovery", stop.code});
}

} // namespace

std::vector<PlaceFailure> FailuresOf(const SubjectReport &subject)
{
    std::vector<PlaceFailure> failures;
    PlaceFailures(subject.scheduled, failures);
    for (const ClassLookups &lookups : subject.classes) {
        PlaceFailures(lookups.first, failures);
        PlaceFailures(lookups.all, failures);
    }
    // The packages were also read separately, and that read can fail where a lookup gave no
    // reason. DIR_ERR_NO_SUCH_ATTRIBUTE is no failure, as the package just refers to nothing.
    for (const PackageSeen &package : subject.packages)
        if (package.code != 0 && package.code != DIR_ERR_NO_SUCH_ATTRIBUTE)
            AddFailure(failures, {"package", package.name, "its \"DM:Policy\" cannot be read", package.code});
    return failures;
}

std::vector<WalkPlace> WalkOf(const SubjectReport &subject)
{
    // The rows come from the scheduled-action walk, which visits every place. The class lookups
    // then only add to these rows: the list lookup the policies each place gave, the single lookup
    // the mark where its search ended.
    std::vector<WalkPlace> walk;
    uint32_t index = 0;
    for (const PlaceVisit &place : subject.scheduled.places) {
        WalkPlace entry;
        entry.index = ++index;
        entry.kind = place.kind;
        entry.name = place.name;
        entry.package = place.package;
        entry.code = place.code;
        entry.ceiling = place.ceiling;
        entry.top = place.top;
        entry.actions = place.found;
        walk.push_back(std::move(entry));
    }
    // The same walk in every list lookup: its places, in order.
    auto matching = [&](const PlaceVisit &place, size_t at) -> WalkPlace * {
        // The same position is tried first, which keeps two visits of one place apart. If the
        // walks are out of step, the first row with the same kind and name is taken, and without
        // one the finding is left out of the walk.
        if (at < walk.size() && walk[at].kind == place.kind && SameName(walk[at].name, place.name)) return &walk[at];
        for (WalkPlace &entry : walk)
            if (entry.kind == place.kind && SameName(entry.name, place.name)) return &entry;
        return nullptr;
    };
    for (const ClassLookups &lookups : subject.classes) {
        for (size_t at = 0; at < lookups.all.places.size(); ++at) {
            const PlaceVisit &place = lookups.all.places[at];
            if (place.found.empty()) continue;
            // The pointer stays good because no row is added to the walk once the first loop is
            // over.
            if (WalkPlace *entry = matching(place, at)) {
                entry->policies.push_back({lookups.policy_class, place.found});
                // The scheduled-action walk may have left the package empty where this lookup
                // learned it. A package already known is not replaced.
                if (entry->package.empty()) entry->package = place.package;
            }
        }
        for (size_t at = 0; at < lookups.first.places.size(); ++at) {
            const PlaceVisit &place = lookups.first.places[at];
            // A place that ended a search which then returned an error gives no winner. After the
            // first place that did win, the loop stops, so a class is credited to one place at
            // most.
            if (!place.ends_search || lookups.first.result != 0) continue;
            if (WalkPlace *entry = matching(place, at)) entry->wins.push_back(lookups.policy_class);
            break;
        }
    }
    return walk;
}

std::vector<std::string> ContainersAboveCeiling(const SubjectReport &subject)
{
    std::vector<std::string> above;
    std::string last;
    // The last container in the walk is the highest one the climb reached. If no container was
    // visited, there is nothing to list.
    for (const PlaceVisit &place : subject.scheduled.places)
        if (place.kind == "container") last = place.name;
    if (last.empty()) return above;
    // Each round drops the part before the first dot. A climb that ended at "Lab.Site.Org" gives
    // "Site.Org" and "Org", while one that ended at "Org" gives nothing. A name that ends in a dot
    // stops the loop before an empty entry is added.
    for (size_t dot = last.find('.'); dot != std::string::npos; dot = last.find('.')) {
        last = last.substr(dot + 1);
        if (last.empty()) break;
        above.push_back(last);
    }
    return above;
}

// ------------------------------------------------------------- summary

namespace {

// Words of a text, each with the blank before it, for TextOut::Wrapped.
std::vector<std::string> WordsOf(const std::string &text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        // The search starts one character further on, past the blank that begins the word. "a bc"
        // gives "a" and " bc", so the pieces put together are the text again without a change.
        size_t end = text.find(' ', at + 1);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

} // namespace

std::vector<SummaryLine> SummaryOf(const Report &report)
{
    // In every line the text is the pieces joined together: the JSON writes the text and
    // ReportText wraps the pieces, so both must be changed alike.
    std::vector<SummaryLine> lines;
    for (const SubjectReport &subject : report.subjects) {
        // Three cases are told apart, because a directory that did not answer says nothing about
        // whether the object exists.
        const std::string where = subject.check.Present()  ? ""
                                  : subject.check.Absent() ? " (not in the directory)"
                                                           : " (the directory did not answer)";
        lines.push_back({subject.role == "user" ? "user" : "object", subject.object + where, {subject.object + where}});
    }
    for (const SubjectReport &subject : report.subjects) {
        std::vector<std::string> pieces = {subject.role == "user" ? "to the user:" : "to the object:"};
        for (const ClassLookups &lookups : subject.classes) {
            FoundName first;
            // A class whose single lookup found nothing is left out of the line, as no policy of
            // it applies.
            if (!FirstFound(lookups.first, first)) continue;
            pieces.push_back(" \"" + lookups.policy_class + "\" " + first.name + ",");
        }
        // The count is that of the list as found, so an action that was met twice counts twice
        // here, just as it is numbered twice in the text.
        const size_t actions = FoundNames(subject.scheduled).size();
        pieces.push_back(" " + std::to_string(actions) + " scheduled action" + (actions == 1 ? "" : "s"));
        std::string text;
        for (const std::string &piece : pieces) text += piece;
        lines.push_back({"applies", text, pieces});
    }
    // With both subjects the line reads like "3 for the object, 1 for the user (each with its
    // reason below)".
    std::string not_applied;
    for (const SubjectReport &subject : report.subjects)
        not_applied += (not_applied.empty() ? "" : ", ") + std::to_string(subject.not_applied.size()) +
                       (subject.role == "user" ? " for the user" : " for the object");
    not_applied += " (each with its reason below)";
    lines.push_back({"not applied", not_applied, WordsOf(not_applied)});
    return lines;
}

// ---------------------------------------------------------------- JSON

namespace {

Json OriginJson(const Origin &origin)
{
    return {{"kind", origin.kind},
            {"place", origin.place},
            {"package", origin.package.empty() ? Json() : Json(origin.package)}};
}

Json NamesJson(const std::vector<FoundName> &names)
{
    Json list = Json::array();
    for (const FoundName &found : names) list.push_back({{"name", found.name}, {"from", OriginJson(found.origin)}});
    return list;
}

Json SubjectJson(const SubjectReport &subject)
{
    Json json = {{"role", subject.role},
                 {"object", subject.object},
                 {"scope", ScopeName(subject.scope)},
                 {"package_class", subject.package_class}};
    WriteObjectCheck(json, subject.check, subject.object);

    const SearchPolicyInForce policy = SearchPolicyOf(subject);
    char order_value[16];
    // The text is "0x", eight digits and a terminator, 11 bytes in all, so it fits the 16 bytes
    // for every 32-bit value.
    std::snprintf(order_value, sizeof order_value, "0x%08X", policy.order_value);
    json["search_policy"] = {{"order", policy.order},
                             {"order_value", order_value},
                             {"ceiling", policy.ceiling},
                             {"source", policy.discovered ? "discovered" : "cache"},
                             {"cached", policy.cached},
                             {"problem", policy.problem.empty() ? Json() : Json(policy.problem)},
                             {"holder_known", policy.holder_known},
                             {"container", policy.container.empty() ? Json() : Json(policy.container)},
                             {"search_policy", policy.search_policy.empty() ? Json() : Json(policy.search_policy)},
                             {"registry_key", policy.registry_key}};
    // The member "directory_now" exists only when the directory differs from the cache, so its
    // presence is itself the sign of a difference.
    if (policy.directory_differs) {
        char now_value[16];
        std::snprintf(now_value, sizeof now_value, "0x%08X", policy.directory_order);
        json["search_policy"]["directory_now"] = {
            {"order", SearchOrderSteps(policy.directory_order)},
            {"order_value", now_value},
            {"ceiling", policy.directory_ceiling},
            {"container", policy.directory_container.empty() ? Json() : Json(policy.directory_container)},
            {"search_policy", policy.directory_search_policy.empty() ? Json() : Json(policy.directory_search_policy)}};
    }

    // This reference into the document, like the similar ones below, is used up before the next
    // member is added to json, so it does not depend on the members staying where they are.
    Json &packages = json["packages"] = Json::array();
    for (const PackageSeen &package : subject.packages) {
        Json entry = {{"name", package.name}};
        WriteCode(entry, "read", package.code);
        Json &references = entry["references"] = Json::array();
        for (const PackageReference &reference : package.references)
            references.push_back({{"flags", reference.flags},
                                  {"target", reference.target},
                                  {"class", reference.class_name}});
        packages.push_back(std::move(entry));
    }

    Json &classes = json["classes"] = Json::array();
    for (const ClassLookups &lookups : subject.classes) {
        Json entry = {{"policy_class", lookups.policy_class}};
        FoundName first;
        // Both branches create the same members, with null where nothing was found, and the result
        // code is added afterwards. Readers can therefore expect the same shape in either case.
        if (FirstFound(lookups.first, first))
            entry["first"] = {{"policy", first.name}, {"from", OriginJson(first.origin)}};
        else
            entry["first"] = {{"policy", nullptr}, {"from", nullptr}};
        WriteCode(entry["first"], "result", lookups.first.result);
        entry["all"] = {{"policies", NamesJson(FoundNames(lookups.all))}};
        WriteCode(entry["all"], "result", lookups.all.result);
        classes.push_back(std::move(entry));
    }

    json["scheduled_actions"] = {{"actions", NamesJson(FoundNames(subject.scheduled))}};
    WriteCode(json["scheduled_actions"], "result", subject.scheduled.result);

    Json &walk = json["walk"] = Json::array();
    for (const WalkPlace &place : WalkOf(subject)) {
        Json entry = {{"index", place.index},
                      {"kind", place.kind},
                      {"name", place.name},
                      {"package", place.package.empty() ? Json() : Json(place.package)}};
        WriteCode(entry, "code", place.code);
        Json &policies = entry["policies"] = Json::object();
        // The policies are keyed by class, and WalkOf adds each class at most once per visited row
        // of its list lookup.
        for (const auto &given : place.policies) policies[given.first] = given.second;
        entry["actions"] = place.actions;
        entry["first_of"] = place.wins;
        entry["ceiling"] = place.ceiling;
        entry["top"] = place.top;
        walk.push_back(std::move(entry));
    }
    json["above_ceiling"] = ContainersAboveCeiling(subject);

    Json &not_applied = json["not_applied"] = Json::array();
    for (const NotApplied &entry : subject.not_applied) {
        Json one = {{"list", entry.list},
                    {"policy_class", entry.policy_class.empty() ? Json() : Json(entry.policy_class)},
                    {"name", entry.name},
                    {"kind", entry.kind},
                    {"reason", entry.reason},
                    {"from", OriginJson(entry.origin)}};
        // Most reasons come from the references themselves and have no code. The member is written
        // only when a read failed.
        if (entry.code != 0) WriteCode(one, "code", entry.code);
        not_applied.push_back(std::move(one));
    }

    Json &failures = json["failures"] = Json::array();
    for (const PlaceFailure &failure : FailuresOf(subject)) {
        Json entry = {{"kind", failure.kind}, {"place", failure.place}, {"what", failure.what}};
        WriteCode(entry, "code", failure.code);
        failures.push_back(std::move(entry));
    }
    return json;
}

} // namespace

void WriteReport(Json &json, const Report &report)
{
    WriteDirectory(json, report.source);
    json["made"] = {{"time", report.made_at}, {"host", report.host}};
    Json &summary = json["summary"] = Json::array();
    // The summary is built from the same function as the one in the text, so the two cannot
    // disagree.
    for (const SummaryLine &line : SummaryOf(report)) summary.push_back({{"label", line.label}, {"text", line.text}});
    Json &subjects = json["subjects"] = Json::array();
    for (const SubjectReport &subject : report.subjects) subjects.push_back(SubjectJson(subject));
}

// ---------------------------------------------------------------- text

namespace {

class TextOut {
public:
    void Line(const std::string &line = "") { text_ += line + "\n"; }
    // `first` then the pieces, wrapped before a piece (or, for a piece
    // that is too long itself, after a dot or a blank in it) so that no
    // line passes 80 columns; continuation lines start at `indent`.
    void Wrapped(const std::string &first, const std::vector<std::string> &pieces, size_t indent)
    {
        std::string line = first;
        bool line_has_piece = false;
        for (const std::string &piece : pieces) {
            std::string rest = piece;
            while (!rest.empty()) {
                if (line.size() + rest.size() <= kWidth) {
                    line += rest;
                    line_has_piece = true;
                    break;
                }
                // A piece that does not fit goes whole to a new line if the present one already
                // holds a piece. The blank it begins with is dropped there, since the indent
                // replaces it, and the piece is then tried again.
                if (line_has_piece) {
                    Line(TrimmedRight(line));
                    line = std::string(indent, ' ');
                    line_has_piece = false;
                    size_t skip = rest.find_first_not_of(' ');
                    rest = skip == std::string::npos ? "" : rest.substr(skip);
                    continue;
                }
                // One piece longer than the line: break it after a dot or a blank.
                const size_t room = kWidth > line.size() ? kWidth - line.size() : 0;
                // With 20 columns used, 60 are left, and a piece of 70 is cut after its last dot
                // or blank within the first 60 characters. The separator stays at the end of the
                // upper line.
                size_t cut = rest.find_last_of(". ", room == 0 ? 0 : room - 1);
                // Without a separator, or with just a leading one, the piece is cut where the room
                // ends. At least one character is taken even when there is no room, so the loop
                // comes to an end.
                if (cut == std::string::npos || cut == 0) cut = std::min(rest.size(), std::max<size_t>(room, 1)) - 1;
                line += rest.substr(0, cut + 1);
                rest = rest.substr(cut + 1);
                Line(TrimmedRight(line));
                line = std::string(indent, ' ');
            }
        }
        // A line that holds only the indent is not written, which would otherwise leave a blank
        // line after a piece that ended exactly at a break.
        if (line.find_first_not_of(' ') != std::string::npos) Line(TrimmedRight(line));
    }
    std::string text_;

private:
    static constexpr size_t kWidth = 80;
    static std::string TrimmedRight(std::string text)
    {
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }
};


std::string KindWord(const std::string &kind)
{
    return kind == "object" ? "the object" : kind;
}

void OriginLines(TextOut &out, const std::string &indent, const Origin &origin)
{
    out.Line(indent + "from " + KindWord(origin.kind) + " " + origin.place);
    if (!origin.package.empty()) out.Line(indent + "package " + origin.package);
}

void NameListLines(TextOut &out, const std::string &indent, const std::vector<FoundName> &names)
{
    uint32_t number = 0;
    for (const FoundName &found : names) {
        // The origin is indented by the width of the number, so it stays under the name at "9. "
        // as well as at "10. ".
        const std::string mark = std::to_string(++number) + ". ";
        out.Line(indent + mark + found.name);
        OriginLines(out, indent + std::string(mark.size(), ' '), found.origin);
    }
}

// The not-applied entries of one list (and class), each with its reason
// and where it was met.
void NotAppliedLines(TextOut &out, const std::string &indent, const SubjectReport &subject, const std::string &list,
                     const std::string &policy_class, const std::string &heading = "not applied:")
{
    bool any = false;
    for (const NotApplied &entry : subject.not_applied) {
        // Entries for actions and packages have an empty class, and the callers pass an empty text
        // for them. The heading is written with the first match, so a list without entries prints
        // nothing.
        if (entry.list != list || !SameName(entry.policy_class, policy_class)) continue;
        if (!any) out.Line(indent + heading);
        any = true;
        // The name is handed over as a single piece, so a long one is broken at its dots, between
        // the parts of the directory name.
        out.Wrapped(indent + "  ", {entry.name}, indent.size() + 4);
        out.Wrapped(indent + "    ", WordsOf(entry.reason), indent.size() + 6);
        OriginLines(out, indent + "    ", entry.origin);
    }
}

void SubjectText(TextOut &out, const SubjectReport &subject, bool what_if)
{
    out.Line((subject.role == "user" ? "User " : "Workstation ") + subject.object);
    // Without a context the lookups and reads have nothing to show, so the subject ends here and
    // no empty lists follow that could be taken for an answer.
    if (subject.check.context_code != 0) {
        out.Line("  " + subject.check.ContextFailure());
        out.Line("  nothing could be looked up");
        return;
    }
    if (subject.check.Present())
        out.Line("  in the directory: yes");
    else if (subject.check.Absent())
        out.Line("  in the directory: no (" + ResultText(subject.check.read_code) + ")");
    else
        out.Line("  in the directory: not known (" + subject.check.Warning(subject.object) + ")");

    const SearchPolicyInForce policy = SearchPolicyOf(subject);
    out.Line("  search policy, " + std::string(ScopeName(subject.scope)) + " scope:");
    out.Line("    order    " + OrderText(policy.order) + " (" + OrderBytes(policy.order_value) + ")");
    out.Line("    ceiling  " + (NoCeiling(policy.ceiling) ? std::string("none (the top of the tree)") : policy.ceiling));
    // A discovery by one of the lookups comes first. Otherwise the source is the cache, or its
    // copy in a what-if run, where the remark about nothing being cached is left out.
    if (!policy.discovered) {
        if (what_if)
            out.Line("    source   the what-if copy of the cache (see above)");
        else
            out.Line(std::string("    source   the cache") + (policy.cached ? "" : " (nothing cached now)"));
    } else if (policy.problem.empty()) {
        out.Line("    source   discovered in the directory now, and cached");
    } else {
        out.Line("    source   discovered in the directory now:");
        out.Line("             " + policy.problem);
    }
    // The order of the tests matters: a known holder is shown by name, or as the defaults when its
    // container is empty. Only when the holder is not known does the difference from the directory
    // count, and last comes the case where nothing can be said.
    if (policy.holder_known && !policy.container.empty()) {
        out.Line("    held by  " + policy.container);
        out.Line("             " + policy.search_policy);
    } else if (policy.holder_known) {
        out.Line("    held by  no container: the defaults apply");
    } else if (policy.directory_differs) {
        out.Line("    held by  not known: the directory now gives another one, which");
        out.Line("             lookups take after qmutil forget --scope " + std::string(ScopeName(subject.scope)) + ":");
        out.Line("      order    " + OrderText(SearchOrderSteps(policy.directory_order)) + " (" +
                 OrderBytes(policy.directory_order) + ")");
        out.Line("      ceiling  " + (NoCeiling(policy.directory_ceiling) ? std::string("none (the top of the tree)")
                                                                        : policy.directory_ceiling));
        if (policy.directory_container.empty()) {
            out.Line("      held by  no container: the defaults");
        } else {
            out.Line("      held by  " + policy.directory_container);
            out.Line("               " + policy.directory_search_policy);
        }
    } else {
        out.Line("    held by  not known: the cache does not say (after qmutil forget");
        out.Line("             --scope " + std::string(ScopeName(subject.scope)) + " the next lookup discovers it)");
    }
    out.Line("  packages of the class \"" + subject.package_class + "\":");
    if (subject.packages.empty()) out.Line("    none");
    for (const PackageSeen &package : subject.packages) {
        out.Line("    " + package.name);
        // A package without references is shown as such and not as a failure. A package that was
        // read without an error gets its name alone, as its policies appear under their classes.
        if (package.code == DIR_ERR_NO_SUCH_ATTRIBUTE)
            out.Line("      refers to nothing (" + ResultText(package.code) + ")");
        else if (package.code != 0)
            out.Line("      its \"DM:Policy\" cannot be read (" + ResultText(package.code) + ")");
    }

    out.Line("  policy classes:");
    if (subject.classes.empty()) out.Line("    none");
    for (const ClassLookups &lookups : subject.classes) {
        out.Line("    \"" + lookups.policy_class + "\"");
        FoundName first;
        if (FirstFound(lookups.first, first)) {
            out.Line("      first  " + first.name);
            OriginLines(out, "             ", first.origin);
        } else {
            out.Line("      first  none (" + ResultText(lookups.first.result) + ")");
        }
        const std::vector<FoundName> all = FoundNames(lookups.all);
        if (all.empty()) {
            out.Line("      all    none (" + ResultText(lookups.all.result) + ")");
        } else {
            out.Line("      all    " + std::to_string(all.size()) + " (" + ResultText(lookups.all.result) + ")");
            NameListLines(out, "        ", all);
        }
        // This stands outside the test above, so a class that gives no policy at all still shows
        // the reasons, for example that its only reference is turned off.
        NotAppliedLines(out, "      ", subject, "policies", lookups.policy_class);
    }

    const std::vector<FoundName> actions = FoundNames(subject.scheduled);
    if (actions.empty())
        out.Line("  scheduled actions: none (" + ResultText(subject.scheduled.result) + ")");
    else
        out.Line("  scheduled actions: " + std::to_string(actions.size()) + " (" +
                 ResultText(subject.scheduled.result) + ")");
    NameListLines(out, "    ", actions);
    NotAppliedLines(out, "  ", subject, "actions", "");
    NotAppliedLines(out, "  ", subject, "packages", "", "packages of other classes, not followed:");

    // The same failures stand in the JSON, since both call FailuresOf. The heading is written even
    // when there are none, so the reader knows that they were looked for.
    const std::vector<PlaceFailure> failures = FailuresOf(subject);
    out.Line("  failed places:" + std::string(failures.empty() ? " none" : ""));
    for (const PlaceFailure &failure : failures) {
        out.Line("    " + KindWord(failure.kind) + " " + failure.place);
        out.Line("      " + failure.what + " (" + ResultText(failure.code) + ")");
    }
}

} // namespace

std::string ReportText(const Report &report)
{
    TextOut out;
    // The report must have at least one subject, which GatherReport sees to. The second one, when
    // present, is the user.
    out.Line("report of " + report.subjects.front().object);
    if (report.subjects.size() > 1) out.Line("      and " + report.subjects[1].object);
    out.Line("directory: " + DirectoryText(report.source));
    out.Line("made " + report.made_at + " on " + report.host);
    out.Line();
    out.Line("summary:");
    // Labels are padded to 13 columns: "object" gets seven blanks and "not applied" two, so the
    // texts start in one column. A label of 12 or more characters gets one blank. Continuation
    // lines are set two columns further in.
    for (const SummaryLine &line : SummaryOf(report))
        out.Wrapped("  " + line.label + std::string(line.label.size() < 12 ? 13 - line.label.size() : 1, ' '),
                    line.pieces, 17);
    // The what-if line in words that fit the terminal.
    std::string line;
    std::string word;
    std::istringstream words(report.what_if);
    // Reading word by word turns line breaks and runs of blanks in the text into single blanks, so
    // its own layout has no effect on the wrapping.
    while (words >> word) {
        if (!line.empty() && line.size() + 1 + word.size() > 78) {
            out.Line(line);
            line = "  ";
        }
        // A line that holds only the indent takes its first word without another blank. An empty
        // what-if text gives no words, and nothing is printed.
        line += (line.empty() || line == "  " ? "" : " ") + word;
    }
    if (!line.empty()) out.Line(line);
    for (const SubjectReport &subject : report.subjects) {
        out.Line();
        // SubjectText is told only whether this is a what-if run, which decides how the source of
        // the search policy is worded.
        SubjectText(out, subject, !report.what_if.empty());
    }
    return out.text_;
}

} // namespace qmtool
