// The search-policy cache from the command line:
//   qmutil cache OBJECT --scope S       discover and cache (QMCacheSearchPolicy)
//   qmutil forget --scope S             delete the cache (QMDeleteSearchPolicy)
//   qmutil show-cache [--scope S]       what the scope's registry entry holds (both without S)
// On Linux --registry FILE (else QM_REGISTRY) chooses the stand-in's store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache_registry.h"
#include "cause.h"
#include "commands.h"
#include "explain.h"
#include "qmcommon/search_order.h"
#include "tool.h"

namespace qmtool {

namespace {

const OptionList kCacheOptions = {&kScopeOption, &kRegistryOption, &kJsonOption};

const char *StepName(uint8_t step)
{
    return qmcommon::StepName(qmcommon::StepOfByte(step));
}

// The ANSI text of a ceiling, as UTF-8 through the ANSI code page.
std::string TextOfAnsi(const std::vector<uint8_t> &bytes)
{
    // An empty value and one that starts with a NUL both give "". This also keeps a length of 0
    // from MultiByteToWideChar, which treats it as an error.
    if (bytes.empty() || bytes[0] == 0) return "";
    std::vector<QMWCHAR> wide(bytes.size() + 1);
    // The byte count is passed explicitly because a stored value need not end in a NUL. The
    // conversion therefore runs on through any NUL inside the value, and the text has to be cut
    // afterwards.
    int units = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char *>(bytes.data()),
                                    static_cast<int>(bytes.size()), wide.data(),
                                    static_cast<int>(wide.size()));
    // A failed conversion still shows what is stored, as hex, instead of passing for an empty
    // ceiling.
    if (units <= 0) return "(not convertible: " + HexBytes(bytes.data(), bytes.size()) + ")";
    // Ends the text at the first NUL, or at the last converted unit if there is none. The stored
    // bytes "AB", NUL, "C" convert to 4 units and give "AB".
    size_t length = 0;
    while (length < static_cast<size_t>(units) && wide[length] != 0) ++length;
    return Utf8FromWide(wide.data(), length);
}

const char *TypeName(DWORD type)
{
    switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_NONE or other";
    }
}

void PrintOrder(const char *name, const StoredValue &order)
{
    Print("  %s: %s, %zu byte%s: %s\n", name, TypeName(order.type), order.bytes.size(),
                order.bytes.size() == 1 ? "" : "s",
                HexBytes(order.bytes.data(), order.bytes.size()).c_str());
    if (order.bytes.size() > 4) {
        Print("    longer than 4 bytes: a lookup finds no cached search policy\n");
        return;
    }
    uint8_t steps[4] = {0, 0, 0, 0};
    if (!order.bytes.empty()) std::memcpy(steps, order.bytes.data(), order.bytes.size());
    if ((steps[0] | steps[1] | steps[2] | steps[3]) == 0) {
        Print("    0: the default order (object, groups, containers)\n");
        return;
    }
    Print("    steps: %s, %s, %s, %s\n", StepName(steps[0]), StepName(steps[1]),
                StepName(steps[2]), StepName(steps[3]));
}

// What a stored ceiling means to a lookup, or "" when it is an ordinary one.
std::string CeilingRemark(const StoredValue &ceiling, const std::string &text)
{
    // Looks at the stored bytes and not at `text`, because the conversion has already cut the text
    // and no longer shows whether a NUL was there.
    const bool terminated =
        std::memchr(ceiling.bytes.data(), 0, ceiling.bytes.size()) != nullptr;
    // Comes before the length check, so a ceiling that is both too long and without a NUL is
    // called unusable and not unlimited.
    if (!terminated) return "no NUL: unusable, a lookup drops the container steps";
    // Compares the stored size, NUL included. A value of exactly QM_CEILING_ANSI_BYTES bytes is
    // still within the limit.
    if (ceiling.bytes.size() > QM_CEILING_ANSI_BYTES)
        return "longer than " + std::to_string(QM_CEILING_ANSI_BYTES) + " bytes: read as no limit";
    // "[Root]" has to match exactly, with its brackets and in this case, to be called no limit.
    if (text.empty() || text == "[Root]") return "no limit";
    return "";
}

void PrintCeiling(const char *name, const StoredValue &ceiling)
{
    if (ceiling.code == ERROR_FILE_NOT_FOUND) {
        Print("  %s: no value (no limit)\n", name);
        return;
    }
    if (ceiling.code != ERROR_SUCCESS) {
        Print("  %s: cannot be read (%s)\n", name, ResultText(ceiling.code).c_str());
        return;
    }
    const std::string text = TextOfAnsi(ceiling.bytes);
    Print("  %s: %s, %zu byte%s: \"%s\"", name, TypeName(ceiling.type),
                ceiling.bytes.size(), ceiling.bytes.size() == 1 ? "" : "s", text.c_str());
    const std::string remark = CeilingRemark(ceiling, text);
    if (!remark.empty()) Print(" (%s)", remark.c_str());
    Print("\n");
}

// Prints the scope's entry, and with `result_line` the code of its read.
// 0 when it could be read (present or not).
int ShowCache(uint32_t scope, bool result_line)
{
    const StoredEntry entry = ReadStoredEntry(scope);
    Print("%s search policy cache (HKEY_LOCAL_MACHINE\\%s)\n", ScopeName(scope),
                entry.keys.key_path);
    if (entry.opened == ERROR_FILE_NOT_FOUND) {
        Print("  nothing is cached (no key)\n");
    } else if (entry.opened != ERROR_SUCCESS) {
        Print("  the key cannot be opened: %s\n", ResultText(entry.opened).c_str());
    } else {
        if (entry.order.code == ERROR_FILE_NOT_FOUND)
            Print("  nothing is cached (the key holds no \"%s\")\n", entry.keys.order_value);
        else if (entry.order.code != ERROR_SUCCESS)
            Print("  %s: cannot be read (%s)\n", entry.keys.order_value,
                        ResultText(entry.order.code).c_str());
        else
            PrintOrder(entry.keys.order_value, entry.order);
        PrintCeiling(entry.keys.ceiling_value, entry.ceiling);
    }
    if (result_line) Print("result: %s\n", ResultText(entry.Code()).c_str());
    return entry.Code() == ERROR_SUCCESS || entry.Code() == ERROR_FILE_NOT_FOUND ? kExitSuccess
                                                                                 : kExitFailure;
}

// The member "cache": the stored entry, and the search policy that a lookup
// reads from it.
void WriteCache(Json &json, uint32_t scope)
{
    const StoredEntry entry = ReadStoredEntry(scope);
    Json &cache = json["cache"] = {
        {"scope", ScopeName(scope)},
        {"registry_key", std::string("HKEY_LOCAL_MACHINE\\") + entry.keys.key_path},
        {"cached", entry.Code() == ERROR_SUCCESS},
        {"read", {{"code", static_cast<int32_t>(entry.Code())}, {"name", ResultName(entry.Code())}}}};
    auto write_value = [&](const char *member, const char *value_name, const StoredValue &value,
                           bool is_ceiling) {
        Json &written = cache[member];
        if (entry.opened != ERROR_SUCCESS || value.code == ERROR_FILE_NOT_FOUND) return;
        written = {{"value_name", value_name},
                   {"read", {{"code", static_cast<int32_t>(value.code)}, {"name", ResultName(value.code)}}}};
        if (value.code == ERROR_SUCCESS) {
            written["type"] = TypeName(value.type);
            written["bytes"] = HexBytes(value.bytes.data(), value.bytes.size());
            if (is_ceiling) {
                const std::string text = TextOfAnsi(value.bytes);
                written["text"] = text;
                const std::string remark = CeilingRemark(value, text);
                if (!remark.empty()) written["remark"] = remark;
            } else {
                uint8_t steps[4] = {0, 0, 0, 0};
                if (value.bytes.size() <= 4) {
                    if (!value.bytes.empty()) std::memcpy(steps, value.bytes.data(), value.bytes.size());
                    Json &names = written["steps"] = Json::array();
                    for (uint8_t step : steps) names.push_back(StepName(step));
                }
            }
        }
    };
    write_value("order", entry.keys.order_value, entry.order, false);
    write_value("ceiling", entry.keys.ceiling_value, entry.ceiling, true);

    // What a lookup searches with, read as the library reads it.
    const CachedSearchPolicy lookup = LookupReading(entry);
    cache["lookup_reads"] = {{"order", SearchOrderSteps(lookup.order)},
                             {"ceiling", lookup.ceiling},
                             {"ceiling_unusable", lookup.ceiling_unusable}};
}

// ---------------------------------------------------------------- cache


int RunCache(const CommandArguments &command_arguments)
{
    ParsedArguments arguments = ParseArguments(command_arguments, kCacheCommand);
    if (arguments.positionals.empty()) throw UsageError("missing OBJECT");
    if (arguments.positionals.size() > 1)
        throw UsageError("unexpected argument '" + arguments.positionals[1] + "'");
    const uint32_t scope = ScopeOf(arguments);
    const std::string &object_text = arguments.positionals[0];
    const WideText object = WideFromUtf8(object_text, "OBJECT");
    ChooseRegistry(arguments);

    const DirectorySource source = LoadDirectory(arguments);
    const std::string &tree_text = source.tree;
    const WideText tree = WideFromUtf8(tree_text, "the tree name");
    const ObjectCheck check = CheckObject(tree_text, object_text);

    // The events tell which containers were read and whether the registry
    // was written.
    Explanation discovery;
    discovery.scope = scope;
    discovery.object = object_text;
    int32_t result;
    {
        TraceCapture capture(arguments.Has("--trace"));
        result = QMCacheSearchPolicy(tree.c_str(), scope, object.c_str());
        discovery.result = result;
        ExplainEvents(capture.Events(), capture.Lines(), discovery);
    }
    DiscoveryOutcome outcome = OutcomeOfDiscovery(discovery, true, result);
    // No context: the object check tells why.
    if (result == QM_ERROR_NOT_ENOUGH_MEMORY && discovery.discovery.empty() && check.context_code != 0)
        outcome.text = check.ContextFailure() + ": nothing cached";
    const std::string warning = check.context_code != 0 ? "" : check.Warning(object_text);

    if (arguments.Has("--json")) {
        Json json = {{"command", "cache"}, {"tree", tree_text}, {"object", object_text}, {"scope", ScopeName(scope)}};
        WriteResult(json, result);
        WriteDirectory(json, source);
        WriteObjectCheck(json, check, object_text);
        Json &search_policy = json["search_policy"] = Json::object();
        WriteDiscoveryStops(search_policy, discovery.discovery);
        WriteDiscoveryOutcome(search_policy, outcome);
        if (result == 0) WriteCache(json, scope);
        WriteCause(json, CauseOfCheck(check, source));
        PrintJson(json);
        return result == 0 ? kExitSuccess : kExitFailure;
    }
    Print("search policy of %s %s for the %s scope\n", object_text.c_str(),
                result == 0 ? "cached" : "not cached", ScopeName(scope));
    Print("directory: %s\n", DirectoryText(source).c_str());
    if (!warning.empty()) Print("warning: %s\n", warning.c_str());
    if (!outcome.text.empty()) Print("%s\n", outcome.text.c_str());
    PrintText(CauseText(CauseOfCheck(check, source)));
    Print("result: %s\n", ResultText(result).c_str());
    if (result == 0) ShowCache(scope, false);
    return result == 0 ? kExitSuccess : kExitFailure;
}

// --------------------------------------------------------------- forget


int RunForget(const CommandArguments &command_arguments)
{
    ParsedArguments arguments = ParseArguments(command_arguments, kForgetCommand);
    if (!arguments.positionals.empty())
        throw UsageError("unexpected argument '" + arguments.positionals[0] + "'");
    const uint32_t scope = ScopeOf(arguments);
    ChooseRegistry(arguments);

    ApplyTraceOption(arguments);
    const int32_t result = QMDeleteSearchPolicy(scope);
    if (arguments.Has("--json")) {
        Json json = {{"command", "forget"}, {"scope", ScopeName(scope)}, {"deleted", result == 0}};
        WriteResult(json, result);
        PrintJson(json);
        return result == 0 ? kExitSuccess : kExitFailure;
    }
    if (result == 0)
        Print("%s search policy cache deleted\n", ScopeName(scope));
    else if (result == QM_ERROR_FILE_NOT_FOUND)
        Print("nothing was cached for the %s scope\n", ScopeName(scope));
    else
        Print("%s search policy cache not deleted\n", ScopeName(scope));
    Print("result: %s\n", ResultText(result).c_str());
    return result == 0 ? kExitSuccess : kExitFailure;
}

// ----------------------------------------------------------- show-cache

// show-cache without --scope: the user scope's entry, then the
// workstation scope's.
int ShowBothCaches(const ParsedArguments &arguments)
{
    // Needed here because RunShowCache branches off to this function before it reaches its own
    // call.
    ChooseRegistry(arguments);
    // Changes only from success to failure. A refused read in the first scope is therefore kept
    // even if the second is read well, and both scopes are shown in either case.
    int status = kExitSuccess;
    const uint32_t scopes[] = {SEARCH_SCOPE_USER, SEARCH_SCOPE_WORKSTATION};
    if (arguments.Has("--json")) {
        Json json;
        json["command"] = "show-cache";
        json["caches"] = Json::array();
        for (uint32_t scope : scopes) {
            // Read here for the result and the status; WriteCache makes a read of its own for the
            // entry it writes.
            const LONG code = ReadStoredEntry(scope).Code();
            if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) status = kExitFailure;
            Json one;
            one["scope"] = ScopeName(scope);
            WriteCache(one, scope);
            WriteResult(one, code);
            // Moved into the array, since `one` is built anew for each scope.
            json["caches"].push_back(std::move(one));
        }
        PrintJson(json);
        return status;
    }
    for (uint32_t scope : scopes)
        if (ShowCache(scope, true) != kExitSuccess) status = kExitFailure;
    return status;
}

int RunShowCache(const CommandArguments &command_arguments)
{
    ParsedArguments arguments = ParseArguments(command_arguments, kShowCacheCommand);
    if (!arguments.positionals.empty())
        throw UsageError("unexpected argument '" + arguments.positionals[0] + "'");
    if (!arguments.Has("--scope")) return ShowBothCaches(arguments);
    const uint32_t scope = ScopeOf(arguments);
    ChooseRegistry(arguments);
    if (arguments.Has("--json")) {
        const LONG code = ReadStoredEntry(scope).Code();
        Json json = {{"command", "show-cache"}, {"scope", ScopeName(scope)}};
        WriteCache(json, scope);
        WriteResult(json, code);
        PrintJson(json);
        return code == ERROR_SUCCESS || code == ERROR_FILE_NOT_FOUND ? kExitSuccess : kExitFailure;
    }
    return ShowCache(scope, true);
}

} // namespace

const Command kCacheCommand = {
    .name = "cache",
    .summary = "discover an object's search policy and cache it (QMCacheSearchPolicy)",
    .synopsis = {"OBJECT --scope user|workstation [OPTION]..."},
    .description =
        "Finds the search policy that governs OBJECT with QMCacheSearchPolicy: the\n"
        "nearest container above it whose \"Container Package\" leads to a \"Search\n"
        "Policy\" decides the search order and the context ceiling, which are\n"
        "written into the scope's registry entry (the defaults when none is\n"
        "found). Prints which directory was read, what went wrong (the object is\n"
        "not in the directory, the directory did not answer: nothing cached), the\n"
        "result code, then what the entry holds.",
    .options = Options({kCacheOptions, kDirectoryOptions}),
    .exit_status = "Exit status: 0 when the library returned 0, 1 for any other result or a\n"
                   "directory that cannot be read, 2 for a wrong command line.",
    .run = RunCache,
};

const Command kForgetCommand = {
    .name = "forget",
    .summary = "delete a scope's search policy cache (QMDeleteSearchPolicy)",
    .synopsis = {"--scope user|workstation [OPTION]..."},
    .description =
        "Deletes the scope's search policy cache with QMDeleteSearchPolicy, so that\n"
        "the next lookup discovers the search policy again. Prints the result code:\n"
        "2 (ERROR_FILE_NOT_FOUND) when nothing was cached.",
    .options = Options({kCacheOptions, {&kTraceOption}}),
    .exit_status = "Exit status: 0 when the library returned 0, 1 for any other result, 2 for\n"
                   "a wrong command line.",
    .run = RunForget,
};

const Command kShowCacheCommand = {
    .name = "show-cache",
    .summary = "show what a scope's search policy cache holds",
    .synopsis = {"[--scope user|workstation] [--registry FILE] [--json]"},
    .description =
        "Shows what the scope's search policy cache holds in the registry (without\n"
        "--scope: the user scope's, then the workstation scope's; in JSON a member\n"
        "\"caches\" with one document of each): the search order's stored bytes and\n"
        "the steps they stand for, and the context ceiling as stored (ANSI, shown\n"
        "as UTF-8), or that nothing is cached. Reads the registry only; the library\n"
        "is not called. The result is the code that a lookup's read of the entry\n"
        "gets: 0, 2 (ERROR_FILE_NOT_FOUND) when nothing is cached, or the\n"
        "registry's code.",
    .options = kCacheOptions,
    .exit_status = "Exit status: 0 when the entry could be read or is absent, 1 when the\n"
                   "registry refused the read, 2 for a wrong command line.",
    .run = RunShowCache,
};

} // namespace qmtool
