// The lookups from the command line:
//   qmutil resolve OBJECT --package-class C --policy-class P [--all]
//                  [--containers-only] [--scope S]
//       the first policy (QMGetAssociatedObject), or with --all every one
//       (QMGetAllAssociatedObjects)
//   qmutil schedule OBJECT --package-class C [--scope S]
//       every scheduled action (QMGetAllScheduledObjects)
// With --trace the walk's trace lines show which places were searched and
// where each name came from.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "tool.h"

namespace qmtool {

namespace {

constexpr uint32_t kDefaultListBytes = 65536;
constexpr uint32_t kLargestListBytes = 0x1000000;

const char kLookupOptionsHelp[] =
    "  --scope SCOPE     user or workstation (default): which cached search\n"
    "                    policy orders the search; when none is cached it is\n"
    "                    discovered in the directory and cached first\n"
    "  --size BYTES      the size of the list buffer handed to the library\n"
    "                    (default 65536); a small one shows the 122 of a list\n"
    "                    that does not fit\n";

std::vector<OptionSpec> LookupOptions()
{
    std::vector<OptionSpec> options = DirectoryOptions();
    options.push_back({"--package-class", true, false});
    options.push_back({"--scope", true, false});
    options.push_back({"--size", true, false});
    return options;
}

uint32_t ScopeOf(const ParsedArguments &arguments)
{
    const std::string scope = arguments.Value("--scope", "workstation");
    if (scope == "user") return SEARCH_SCOPE_USER;
    if (scope == "workstation") return SEARCH_SCOPE_WORKSTATION;
    throw UsageError("--scope is user or workstation, not \"" + scope + "\"");
}

const char *ScopeName(uint32_t scope)
{
    return scope == SEARCH_SCOPE_USER ? "user" : "workstation";
}

// A required option's value, as UTF-16.
WideText RequiredText(const ParsedArguments &arguments, const char *option)
{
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

uint32_t ListBytesOf(const ParsedArguments &arguments)
{
    if (!arguments.Has("--size")) return kDefaultListBytes;
    const uint32_t bytes = ParseNumber(arguments.Value("--size"), "--size");
    if (bytes > kLargestListBytes) throw UsageError("--size is at most 16777216 bytes");
    return bytes;
}

// The names of a name list as the library left it: up to the empty string
// that closes it, or up to the end of the buffer.
void PrintNameList(const std::vector<uint8_t> &buffer)
{
    const size_t units = buffer.size() / 2;
    size_t at = 0;
    uint32_t index = 0;
    while (at < units) {
        WideText name;
        size_t end = at;
        for (; end < units; ++end) {
            const QMWCHAR unit =
                static_cast<QMWCHAR>(buffer[2 * end] | (buffer[2 * end + 1] << 8));
            if (unit == 0) break;
            name.push_back(unit);
        }
        if (name.empty()) break;
        std::printf("  [%u] %s%s\n", ++index, Utf8FromWide(name).c_str(),
                    end == units ? " (cut off by the end of the buffer)" : "");
        at = end + 1;
    }
    if (index == 0) std::printf("  (no names)\n");
}

// What a result says beyond its code.
void PrintOutcome(int32_t result, bool list)
{
    if (result == QM_ERROR_FILE_NOT_FOUND)
        std::printf("nothing found\n");
    else if (list && result == QM_ERROR_INSUFFICIENT_BUFFER)
        std::printf("the list does not fit the buffer: names are missing (try a larger --size)\n");
    std::printf("result: %s\n", ResultText(result).c_str());
}

// -------------------------------------------------------------- resolve

const char kResolveHelp[] =
    "usage: qmutil resolve OBJECT --package-class CLASS --policy-class CLASS\n"
    "                      [--all] [--containers-only] [--scope user|workstation]\n"
    "                      [--size BYTES] [--directory FILE]... [--tree NAME] [--trace]\n"
    "\n"
    "Finds the policies of the policy class that reach OBJECT (a user or a\n"
    "workstation) through its packages of the package class, searching the\n"
    "object itself, its groups and the containers above it in the order of the\n"
    "scope's search policy, up to its context ceiling. Without --all the first\n"
    "policy found (QMGetAssociatedObject); with --all the first policy of every\n"
    "place, in search order (QMGetAllAssociatedObjects). Prints the names found,\n"
    "then the result code.\n"
    "\n"
    "  --package-class CLASS  the class of the packages to follow, such as\n"
    "                    \"Workstation Package\"\n"
    "  --policy-class CLASS   the class of the policies to return, such as\n"
    "                    \"Printer Policy\"\n"
    "  --all             every place's policy, as a list\n"
    "  --containers-only search the containers only, whatever the search order\n"
    "                    says of the object and its groups\n"
    "%s%s"
    "\n"
    "With --trace the walk's lines show each place as it is searched: \"Trying\n"
    "to resolve in ...\" for each step of the search order, \"Group : ...\" for\n"
    "each group, \"Checking ... ...\" for each container, and where a policy was\n"
    "found.\n"
    "\n"
    "Exit status: 0 when the library returned 0, 1 for any other result or a\n"
    "directory file that cannot be loaded, 2 for a wrong command line.\n";

std::string ResolveHelp()
{
    std::vector<char> text(sizeof kResolveHelp + std::strlen(kLookupOptionsHelp) +
                           std::strlen(kDirectoryOptionsHelp));
    std::snprintf(text.data(), text.size(), kResolveHelp, kLookupOptionsHelp,
                  kDirectoryOptionsHelp);
    return text.data();
}

int RunResolve(const CommandArguments &command_arguments)
{
    std::vector<OptionSpec> options = LookupOptions();
    options.push_back({"--policy-class", true, false});
    options.push_back({"--all", false, false});
    options.push_back({"--containers-only", false, false});
    ParsedArguments arguments = ParseArguments(command_arguments, options);
    const std::string object_text = TheObject(arguments);
    const WideText object = WideFromUtf8(object_text, "OBJECT");
    const WideText package_class = RequiredText(arguments, "--package-class");
    const WideText policy_class = RequiredText(arguments, "--policy-class");
    const uint32_t scope = ScopeOf(arguments);
    const bool all = arguments.Has("--all");
    if (!all && arguments.Has("--size")) throw UsageError("--size is for the list of --all");
    const uint32_t list_bytes = ListBytesOf(arguments);
    const uint32_t mode = arguments.Has("--containers-only") ? RESOLVE_CONTAINERS_ONLY : 0;

    const WideText tree = WideFromUtf8(LoadDirectories(arguments), "the tree name");
    std::printf("%s of %s, %s scope%s\n", all ? "every policy" : "the first policy",
                object_text.c_str(), ScopeName(scope),
                mode == RESOLVE_CONTAINERS_ONLY ? ", containers only" : "");
    // The walk's trace lines follow this line, not the answer.
    std::fflush(stdout);

    int32_t result;
    if (all) {
        std::vector<uint8_t> buffer(list_bytes);
        uint8_t empty_buffer = 0;
        void *area = buffer.empty() ? static_cast<void *>(&empty_buffer) : buffer.data();
        result = QMGetAllAssociatedObjects(mode, tree.c_str(), scope, object.c_str(),
                                           package_class.c_str(), policy_class.c_str(),
                                           list_bytes, area);
        if (result == 0 || result == QM_ERROR_INSUFFICIENT_BUFFER) PrintNameList(buffer);
    } else {
        QMWCHAR name[QM_NAME_UNITS] = {0};
        result = QMGetAssociatedObject(mode, tree.c_str(), scope, object.c_str(),
                                       package_class.c_str(), policy_class.c_str(), name);
        if (result == 0) {
            size_t units = 0;
            while (units < QM_NAME_UNITS && name[units] != 0) ++units;
            std::printf("  %s\n", Utf8FromWide(name, units).c_str());
        }
    }
    PrintOutcome(result, all);
    return result == 0 ? kExitSuccess : kExitFailure;
}

// ------------------------------------------------------------- schedule

const char kScheduleHelp[] =
    "usage: qmutil schedule OBJECT --package-class CLASS [--scope user|workstation]\n"
    "                       [--size BYTES] [--directory FILE]... [--tree NAME] [--trace]\n"
    "\n"
    "Lists the scheduled actions that reach OBJECT (a user or a workstation)\n"
    "with QMGetAllScheduledObjects: every action of the package of the package\n"
    "class of each place (the object, its groups, the containers above it up to\n"
    "the context ceiling), in the order of the scope's search policy. Prints the\n"
    "names found, then the result code.\n"
    "\n"
    "  --package-class CLASS  the class of the packages to follow, such as\n"
    "                    \"Workstation Package\"\n"
    "%s%s"
    "\n"
    "With --trace the walk's lines show each place as it is searched and the\n"
    "room left in the list before the object itself is read.\n"
    "\n"
    "Exit status: 0 when the library returned 0, 1 for any other result or a\n"
    "directory file that cannot be loaded, 2 for a wrong command line.\n";

std::string ScheduleHelp()
{
    std::vector<char> text(sizeof kScheduleHelp + std::strlen(kLookupOptionsHelp) +
                           std::strlen(kDirectoryOptionsHelp));
    std::snprintf(text.data(), text.size(), kScheduleHelp, kLookupOptionsHelp,
                  kDirectoryOptionsHelp);
    return text.data();
}

int RunSchedule(const CommandArguments &command_arguments)
{
    ParsedArguments arguments = ParseArguments(command_arguments, LookupOptions());
    const std::string object_text = TheObject(arguments);
    const WideText object = WideFromUtf8(object_text, "OBJECT");
    const WideText package_class = RequiredText(arguments, "--package-class");
    const uint32_t scope = ScopeOf(arguments);
    const uint32_t list_bytes = ListBytesOf(arguments);

    const WideText tree = WideFromUtf8(LoadDirectories(arguments), "the tree name");
    std::printf("scheduled actions of %s, %s scope\n", object_text.c_str(), ScopeName(scope));
    std::fflush(stdout);
    std::vector<uint8_t> buffer(list_bytes);
    uint8_t empty_buffer = 0;
    void *area = buffer.empty() ? static_cast<void *>(&empty_buffer) : buffer.data();
    const int32_t result = QMGetAllScheduledObjects(tree.c_str(), scope, object.c_str(),
                                                    package_class.c_str(), list_bytes, area);
    if (result == 0 || result == QM_ERROR_INSUFFICIENT_BUFFER) PrintNameList(buffer);
    PrintOutcome(result, true);
    return result == 0 ? kExitSuccess : kExitFailure;
}

} // namespace

const Command kResolveCommand = {
    "resolve",
    "the policies that reach an object (QMGetAssociatedObject, QMGetAllAssociatedObjects)",
    ResolveHelp,
    RunResolve,
};

const Command kScheduleCommand = {
    "schedule",
    "the scheduled actions that reach an object (QMGetAllScheduledObjects)",
    ScheduleHelp,
    RunSchedule,
};

} // namespace qmtool
