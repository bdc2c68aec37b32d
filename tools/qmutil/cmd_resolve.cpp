// The lookups from the command line:
//   qmutil resolve OBJECT --policy-class P [--package-class C] [--all]
//                  [--containers-only] [--scope S]
//       the first policy (QMGetAssociatedObject), or with --all every one
//       (QMGetAllAssociatedObjects)
//   qmutil schedule OBJECT [--package-class C] [--scope S]
//       every scheduled action (QMGetAllScheduledObjects)
// With --trace the walk's trace lines show which places were searched and
// where each name came from; --explain tells the same for a reader who has
// not seen the library's code, and --json gives one JSON document.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "cause.h"
#include "explain.h"
#include "question.h"
#include "tool.h"
#include "whatif.h"

namespace qmtool {

namespace {

// Runs the library's lookups for one object: the first policy or the list of them in RunResolve,
// the scheduled actions in RunSchedule. Both follow the same path: check the options, load the
// directory, check the object, start the what-if policy, build a LookupExplainer, call the
// library, finish the explainer, and only then print text or JSON. That order matters, because the
// explainer compares the cached search policy before and after the call and captures the trace in
// between. List results come back in a byte buffer that NamesOfList splits into names, and a list
// that was too small still has its names shown.
constexpr uint32_t kDefaultListBytes = 65536;
// 16 MiB. The message in ListBytesOf spells the same limit out as 16777216, so the two must change
// together.
constexpr uint32_t kLargestListBytes = 0x1000000;

const Option kPackageClassOption = {
    .name = "--package-class",
    .value = ValueKind::Text,
    .value_name = "CLASS",
    .help = "the class of the packages to follow, such as \"Workstation Package\" (default: "
            "\"Workstation Package\" in the workstation scope, \"User Package\" in the user scope, "
            "as report takes them)",
};

const Option kPolicyClassOption = {
    .name = "--policy-class",
    .value = ValueKind::Text,
    .value_name = "CLASS",
    .help = "the class of the policies to return, such as \"Printer Policy\"",
};

const Option kAllPlacesOption = {.name = "--all", .help = "every place's policy, as a list"};

const Option kContainersOnlyOption = {
    .name = "--containers-only",
    .help = "search the containers only, whatever the search order says of the object and its groups",
};

const Option kListSizeOption = {
    .name = "--size",
    .value = ValueKind::Number,
    .value_name = "BYTES",
    .help = "the size of the list buffer handed to the library (default 65536); a small one shows "
            "the 122 of a list that does not fit",
};

const Option kExplainOption = {
    .name = "--explain",
    .help = "tell how the library searched: the directory read, the search policy and where it "
            "came from (the cache, or discovered now, or nothing cached when the directory did "
            "not answer), and each place visited in order with what it gave; with --json the "
            "places too",
};

// The options of both lookups.
const OptionList kLookupOptions = Options(
    {{&kScopeOption, &kListSizeOption, &kExplainOption, &kStrictOption, &kJsonOption, &kRegistryOption},
     kWhatIfOptions,
     kDirectoryOptions});

// Without --package-class the scope's package class, as report takes it.
void TakeDefaultPackageClass(ParsedArguments &arguments, uint32_t scope)
{
    if (!arguments.Has("--package-class")) arguments.options.emplace_back("--package-class", DefaultPackageClass(scope));
}

// A required option's value, as UTF-16.
WideText RequiredText(const ParsedArguments &arguments, const char *option)
{
    // Missing and empty are told apart, so the message says whether to add the option or to give
    // it a value.
    if (!arguments.Has(option)) throw UsageError(std::string("missing ") + option);
    const std::string value = arguments.Value(option);
    if (value.empty()) throw UsageError(std::string(option) + " needs a name");
    return WideFromUtf8(value, option);
}

std::string TheObject(const ParsedArguments &arguments)
{
    if (arguments.positionals.empty()) throw UsageError("missing OBJECT");
    if (arguments.positionals.size() > 1)
        throw UsageError("unexpected argument '" + arguments.positionals[1] + "'");
    return arguments.positionals[0];
}

// The size is in bytes and not in characters: the default of 65536 holds 32768 UTF-16 units,
// closing zeros included.
uint32_t ListBytesOf(const ParsedArguments &arguments)
{
    if (!arguments.Has("--size")) return kDefaultListBytes;
    const uint32_t bytes = ParseNumber(arguments.Value("--size"), "--size");
    if (bytes > kLargestListBytes) throw UsageError("--size is at most 16777216 bytes");
    return bytes;
}

// One name from a result list, in UTF-8. NamesOfList sets the flag when it meets the end of the
// buffer before the name's closing zero, and the printers use it to tell a partial name from a
// whole one.
struct ListedName {
    std::string name;
    bool cut = false; // cut off by the end of the buffer
};

// The names of a name list as the library left it: up to the empty string
// that closes it, or up to the end of the buffer.
std::vector<ListedName> NamesOfList(const std::vector<uint8_t> &buffer)
{
    std::vector<ListedName> names;
    // Whole UTF-16 units only: with an odd size such as 5 bytes there are 2 units, and the last
    // byte is never read.
    const size_t units = buffer.size() / 2;
    size_t at = 0;
    while (at < units) {
        WideText name;
        size_t end = at;
        for (; end < units; ++end) {
            // Puts each unit together from two bytes, low byte first: 0x34 followed by 0x12 gives
            // 0x1234. Working on bytes avoids casting the byte buffer to a wider type.
            const QMWCHAR unit =
                static_cast<QMWCHAR>(buffer[2 * end] | (buffer[2 * end + 1] << 8));
            if (unit == 0) break;
            name.push_back(unit);
        }
        // An empty name closes the list. The callers' buffers start out as zeros, so a buffer the
        // library left untouched reads as no names at all.
        if (name.empty()) break;
        // The inner loop reaches the end of the buffer only when no zero was found. With the 3
        // units A, 0, B, the name A ends at unit 1 and is whole, while B runs to unit 3, equal to
        // the count, and is marked as cut.
        names.push_back({Utf8FromWide(name), end == units});
        // Steps over the closing zero; after a cut name this lands beyond the last unit and ends
        // the loop.
        at = end + 1;
    }
    return names;
}

void PrintNameList(const std::vector<ListedName> &names)
{
    uint32_t index = 0;
    for (const ListedName &name : names)
        Print("  [%u] %s%s\n", ++index, name.name.c_str(),
                    name.cut ? " (cut off by the end of the buffer)" : "");
    if (index == 0) Print("  (no names)\n");
}

void WriteNameList(Json &json, const char *member, const std::vector<ListedName> &names)
{
    Json &list = json[member] = Json::array();
    for (const ListedName &name : names) list.push_back(name.name);
    bool cut = false;
    for (const ListedName &name : names) cut = cut || name.cut;
    // Present only when a name was cut. The names themselves go into the list as plain strings, so
    // this member is the only sign of it in the JSON.
    if (cut) json["last_name_cut"] = true;
}

// The explanation of one lookup: the cache before the call, the events
// and trace lines of the call, the cache after it.
class LookupExplainer {
public:
    LookupExplainer(const ParsedArguments &arguments, LookupKind kind, uint32_t scope,
                    const std::string &object, uint32_t mode, const DirectorySource &source,
                    const ObjectCheck &check)
        : on_(arguments.Has("--explain")), summary_(!on_ && arguments.Has("--json"))
    {
        // --json alone still tells where the search policy came from.
        if (!on_ && !summary_) return;
        explanation_.directory = DirectoryText(source);
        explanation_.object_warning = check.Warning(object);
        explanation_.no_context = check.context_code != 0;
        explanation_.kind = kind;
        explanation_.scope = scope;
        explanation_.object = object;
        explanation_.package_class = arguments.Value("--package-class");
        explanation_.policy_class = arguments.Value("--policy-class");
        explanation_.containers_only = mode == RESOLVE_CONTAINERS_ONLY;
        capture_ = std::make_unique<TraceCapture>(arguments.Has("--trace"));
    }

    // After the call.
    void Finish(int32_t result)
    {
        if (!on_ && !summary_) return;
        const std::vector<std::string> lines = capture_->Lines();
        const std::vector<LibraryEvent> events = capture_->Events();
        capture_.reset();
        explanation_.result = result;
        ExplainEvents(events, lines, explanation_);
    }

    void Print() const
    {
        // Nothing is printed for --json alone, for which the explanation is filled in but only
        // Write uses it.
        if (on_) PrintExplanation(explanation_);
    }
    void Write(Json &json) const
    {
        if (on_) WriteExplanation(json, explanation_);
        if (!summary_) return;
        // The reference points to the new member inside the document, so the outcome of a
        // discovery is added there, next to "source", and not at the top level.
        Json &search_policy = json["search_policy"] = {
            {"source", explanation_.discovered ? "discovered" : "cache"}};
        if (explanation_.discovered)
            WriteDiscoveryOutcome(search_policy, OutcomeOfDiscovery(explanation_, false, 0));
    }

private:
    // Must stay declared before summary_: members are initialized in the order of declaration, and
    // the initializer of summary_ reads this one.
    bool on_;
    bool summary_; // --json without --explain: the search policy's source only
    Explanation explanation_;
    // Null when neither --explain nor --json was given. Otherwise it lives from the end of the
    // constructor until Finish, which releases it and so can be called just once.
    std::unique_ptr<TraceCapture> capture_;
};

// The JSON document's opening members of a lookup.
Json BeginLookupJson(const char *command, const std::string &tree, const std::string &object,
                     const ParsedArguments &arguments, uint32_t scope)
{
    Json json = {{"command", command},
                 {"tree", tree},
                 {"object", object},
                 {"package_class", arguments.Value("--package-class")}};
    // Only resolve defines this option, so the documents of schedule have no such member.
    if (arguments.Has("--policy-class")) json["policy_class"] = arguments.Value("--policy-class");
    json["scope"] = ScopeName(scope);
    return json;
}

// The members that say which directory was read and what the tool found
// of the object there.
void WriteDirectoryMembers(Json &json, const DirectorySource &source, const ObjectCheck &check,
                           const std::string &object)
{
    WriteDirectory(json, source);
    WriteObjectCheck(json, check, object);
}

// What a result says beyond its code.
void PrintOutcome(int32_t result, bool list, const ObjectCheck &check, const DirectorySource &source)
{
    if (result == QM_ERROR_FILE_NOT_FOUND)
        Print("nothing found\n");
    else if (list && result == QM_ERROR_INSUFFICIENT_BUFFER)
        Print("the list does not fit the buffer: names are missing (try a larger --size)\n");
    PrintText(CauseText(CauseOfCheck(check, source)));
    Print("result: %s\n", ResultLine(result, check).c_str());
}

// The object's check before the call: a warning line in the text when the
// directory did not answer (an absent object is the question's warning). A
// context that could not be opened is told on the result line instead.
void PrintObjectWarning(const ObjectCheck &check, const std::string &object)
{
    if (check.context_code != 0 || check.Absent()) return;
    const std::string warning = check.Warning(object);
    if (!warning.empty()) Print("warning: %s\n", warning.c_str());
}

// -------------------------------------------------------------- resolve

int RunResolve(const CommandArguments &command_arguments)
{
    ParsedArguments arguments = ParseArguments(command_arguments, kResolveCommand);
    const std::string object_text = TheObject(arguments);
    const WideText object = WideFromUtf8(object_text, "OBJECT");
    const uint32_t scope = ScopeOf(arguments, "workstation");
    TakeDefaultPackageClass(arguments, scope);
    const WideText package_class = RequiredText(arguments, "--package-class");
    const WideText policy_class = RequiredText(arguments, "--policy-class");
    const bool all = arguments.Has("--all");
    if (!all && arguments.Has("--size")) throw UsageError("--size is for the list of --all");
    const uint32_t list_bytes = ListBytesOf(arguments);
    const uint32_t mode = arguments.Has("--containers-only") ? RESOLVE_CONTAINERS_ONLY : 0;
    const bool json = arguments.Has("--json");
    WhatIfCache what_if(arguments);

    const DirectorySource source = LoadDirectory(arguments);
    const std::string &tree_text = source.tree;
    const WideText tree = WideFromUtf8(tree_text, "the tree name");
    const ObjectCheck check = CheckObject(tree_text, object_text);
    what_if.Start(tree_text, scope, object_text);
    QuestionCheck question(arguments, source);
    question.Object(check, object_text);
    question.Ceiling(arguments, object_text);
    if (!json) {
        Print("%s of %s, %s scope%s\n", all ? "every policy" : "the first policy",
                    object_text.c_str(), ScopeName(scope),
                    mode == RESOLVE_CONTAINERS_ONLY ? ", containers only" : "");
        if (what_if.Active()) Print("%s\n", what_if.Line().c_str());
        PrintObjectWarning(check, object_text);
        PrintText(question.Text());
        // The walk's trace lines follow this line, not the answer.
        std::fflush(stdout);
    }

    LookupExplainer explainer(arguments, all ? LookupKind::All : LookupKind::First, scope,
                              object_text, mode, source, check);
    int32_t result;
    std::vector<ListedName> names;
    if (all) {
        std::vector<uint8_t> buffer(list_bytes);
        uint8_t empty_buffer = 0;
        void *area = buffer.empty() ? static_cast<void *>(&empty_buffer) : buffer.data();
        result = QMGetAllAssociatedObjects(mode, tree.c_str(), scope, object.c_str(),
                                           package_class.c_str(), policy_class.c_str(),
                                           list_bytes, area);
        explainer.Finish(result);
        if (result == 0 || result == QM_ERROR_INSUFFICIENT_BUFFER) names = NamesOfList(buffer);
    } else {
        QMWCHAR name[QM_NAME_UNITS] = {0};
        result = QMGetAssociatedObject(mode, tree.c_str(), scope, object.c_str(),
                                       package_class.c_str(), policy_class.c_str(), name);
        explainer.Finish(result);
        if (result == 0) {
            size_t units = 0;
            while (units < QM_NAME_UNITS && name[units] != 0) ++units;
            names.push_back({Utf8FromWide(name, units), false});
        }
    }

    const size_t warned_before = question.Warnings().size();
    if (result != 0) {
        question.Class("--package-class", arguments.Value("--package-class"));
        question.Class("--policy-class", arguments.Value("--policy-class"));
    }
    const int status = question.Status(result == 0 ? kExitSuccess : kExitFailure, result);
    if (json) {
        Json document = BeginLookupJson("resolve", tree_text, object_text, arguments, scope);
        document["all"] = all;
        document["containers_only"] = mode == RESOLVE_CONTAINERS_ONLY;
        if (all) {
            document["list_bytes"] = list_bytes;
            WriteNameList(document, "policies", names);
        } else {
            document["policy"] = names.empty() ? Json() : Json(names.front().name);
        }
        WriteResult(document, result);
        WriteDirectoryMembers(document, source, check, object_text);
        what_if.Write(document);
        explainer.Write(document);
        question.Write(document);
        WriteCause(document, CauseOfCheck(check, source));
        document["exit"] = status;
        PrintJson(document);
        return status;
    }
    if (all && (result == 0 || result == QM_ERROR_INSUFFICIENT_BUFFER)) PrintNameList(names);
    else if (!all && result == 0) Print("  %s\n", names.front().name.c_str());
    explainer.Print();
    PrintText(question.TextFrom(warned_before));
    PrintOutcome(result, all, check, source);
    return status;
}

// ------------------------------------------------------------- schedule

int RunSchedule(const CommandArguments &command_arguments)
{
    ParsedArguments arguments = ParseArguments(command_arguments, kScheduleCommand);
    const std::string object_text = TheObject(arguments);
    const WideText object = WideFromUtf8(object_text, "OBJECT");
    const uint32_t scope = ScopeOf(arguments, "workstation");
    TakeDefaultPackageClass(arguments, scope);
    const WideText package_class = RequiredText(arguments, "--package-class");
    const uint32_t list_bytes = ListBytesOf(arguments);
    const bool json = arguments.Has("--json");
    WhatIfCache what_if(arguments);

    const DirectorySource source = LoadDirectory(arguments);
    const std::string &tree_text = source.tree;
    const WideText tree = WideFromUtf8(tree_text, "the tree name");
    const ObjectCheck check = CheckObject(tree_text, object_text);
    what_if.Start(tree_text, scope, object_text);
    QuestionCheck question(arguments, source);
    question.Object(check, object_text);
    question.Ceiling(arguments, object_text);
    if (!json) {
        Print("scheduled actions of %s, %s scope\n", object_text.c_str(), ScopeName(scope));
        if (what_if.Active()) Print("%s\n", what_if.Line().c_str());
        PrintObjectWarning(check, object_text);
        PrintText(question.Text());
        std::fflush(stdout);
    }
    LookupExplainer explainer(arguments, LookupKind::Scheduled, scope, object_text, 0, source, check);
    std::vector<uint8_t> buffer(list_bytes);
    uint8_t empty_buffer = 0;
    void *area = buffer.empty() ? static_cast<void *>(&empty_buffer) : buffer.data();
    const int32_t result = QMGetAllScheduledObjects(tree.c_str(), scope, object.c_str(),
                                                    package_class.c_str(), list_bytes, area);
    explainer.Finish(result);
    std::vector<ListedName> names;
    if (result == 0 || result == QM_ERROR_INSUFFICIENT_BUFFER) names = NamesOfList(buffer);

    const size_t warned_before = question.Warnings().size();
    if (result != 0) question.Class("--package-class", arguments.Value("--package-class"));
    const int status = question.Status(result == 0 ? kExitSuccess : kExitFailure, result);
    if (json) {
        Json document = BeginLookupJson("schedule", tree_text, object_text, arguments, scope);
        document["list_bytes"] = list_bytes;
        WriteNameList(document, "actions", names);
        WriteResult(document, result);
        WriteDirectoryMembers(document, source, check, object_text);
        what_if.Write(document);
        explainer.Write(document);
        question.Write(document);
        WriteCause(document, CauseOfCheck(check, source));
        document["exit"] = status;
        PrintJson(document);
        return status;
    }
    if (result == 0 || result == QM_ERROR_INSUFFICIENT_BUFFER) PrintNameList(names);
    explainer.Print();
    PrintText(question.TextFrom(warned_before));
    PrintOutcome(result, true, check, source);
    return status;
}

} // namespace

const Command kResolveCommand = {
    .name = "resolve",
    .summary = "the policies that reach an object (QMGetAssociatedObject, QMGetAllAssociatedObjects)",
    .synopsis = {"OBJECT --policy-class CLASS [--package-class CLASS] [--all] [OPTION]..."},
    .description =
        "Finds the policies of the policy class that reach OBJECT (a user or a\n"
        "workstation) through its packages of the package class, searching the\n"
        "object itself, its groups and the containers above it in the order of the\n"
        "scope's search policy, up to its context ceiling. Without --all the first\n"
        "policy found (QMGetAssociatedObject); with --all the first policy of every\n"
        "place, in search order (QMGetAllAssociatedObjects). Prints the names found,\n"
        "then the result code; a warning first when OBJECT is not in the directory,\n"
        "no package or policy of the directory has a class asked for, or --ceiling\n"
        "names no container of OBJECT.",
    .options = Options({{&kPolicyClassOption, &kPackageClassOption, &kAllPlacesOption, &kContainersOnlyOption},
                        kLookupOptions}),
    .notes = "With --trace the walk's lines show each place as it is searched: \"Trying\n"
             "to resolve in ...\" for each step of the search order, \"Group : ...\" for\n"
             "each group, \"Checking ... ...\" for each container, and where a policy was\n"
             "found.",
    .exit_status = "Exit status: 0 when the library returned 0, 1 for any other result or a\n"
                   "directory that cannot be read, 2 for a wrong command line, 3 when the\n"
                   "question looks wrong (the warnings above; 1 with --strict).",
    .run = RunResolve,
};

const Command kScheduleCommand = {
    .name = "schedule",
    .summary = "the scheduled actions that reach an object (QMGetAllScheduledObjects)",
    .synopsis = {"OBJECT [--package-class CLASS] [OPTION]..."},
    .description =
        "Lists the scheduled actions that reach OBJECT (a user or a workstation)\n"
        "with QMGetAllScheduledObjects: every action of the package of the package\n"
        "class of each place (the object, its groups, the containers above it up to\n"
        "the context ceiling), in the order of the scope's search policy. Prints the\n"
        "names found, then the result code; a warning first when OBJECT is not in\n"
        "the directory, no package of the directory has the package class, or\n"
        "--ceiling names no container of OBJECT.",
    .options = Options({{&kPackageClassOption}, kLookupOptions}),
    .notes = "With --trace the walk's lines show each place as it is searched and the\n"
             "room left in the list before the object itself is read.",
    .exit_status = "Exit status: 0 when the library returned 0, 1 for any other result or a\n"
                   "directory that cannot be read, 2 for a wrong command line, 3 when the\n"
                   "question looks wrong (the warnings above; 1 with --strict).",
    .run = RunSchedule,
};

} // namespace qmtool
