// The search-policy cache from the command line:
//   qmutil cache OBJECT --scope S       discover and cache (QMCacheSearchPolicy)
//   qmutil forget --scope S             delete the cache (QMDeleteSearchPolicy)
//   qmutil show-cache --scope S         what the scope's registry entry holds
// On Linux --registry FILE (else QM_REGISTRY) chooses the stand-in's store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "frame/platform.h"
#include "searchpolicy/search_policy_keys.h"
#include "tool.h"
#if !defined(_WIN32)
#include "qmwin32.h"
#endif

namespace qmtool {

namespace {

const char kScopeHelp[] =
    "  --scope SCOPE     user or workstation: which registry entry\n";
const char kRegistryHelp[] =
    "  --registry FILE   the registry store of the Linux build's stand-in\n"
    "                    (default: the file that QM_REGISTRY names, else the\n"
    "                    stand-in's own place); not on Windows, where the\n"
    "                    system's registry is used\n";
std::vector<OptionSpec> CacheOptions()
{
    return {{"--scope", true, false}, {"--registry", true, false}};
}

uint32_t ScopeOf(const ParsedArguments &arguments)
{
    if (!arguments.Has("--scope")) throw UsageError("missing --scope user|workstation");
    const std::string scope = arguments.Value("--scope");
    if (scope == "user") return SEARCH_SCOPE_USER;
    if (scope == "workstation") return SEARCH_SCOPE_WORKSTATION;
    throw UsageError("--scope is user or workstation, not \"" + scope + "\"");
}

const char *ScopeName(uint32_t scope)
{
    return scope == SEARCH_SCOPE_USER ? "user" : "workstation";
}

// Chooses the registry store before anything touches the registry.
void ChooseRegistry(const ParsedArguments &arguments)
{
#if defined(_WIN32)
    if (arguments.Has("--registry"))
        throw UsageError("--registry chooses the stand-in's store; this build uses the "
                         "Windows registry");
#else
    std::string path = arguments.Value("--registry");
    if (!arguments.Has("--registry")) {
        const char *from_environment = std::getenv("QM_REGISTRY");
        if (from_environment == nullptr || from_environment[0] == 0) return;
        path = from_environment;
    } else if (path.empty()) {
        throw UsageError("--registry needs a file");
    }
    if (QMWin32SetRegistryPath(path.c_str()) != 0)
        throw ToolError("cannot open the registry store " + path);
#endif
}

const char *StepName(uint8_t step)
{
    if (step & SEARCH_STEP_OBJECT) return "object";
    if (step & SEARCH_STEP_GROUPS) return "groups";
    if (step & SEARCH_STEP_CONTAINERS) return "containers";
    return "none";
}

// The ANSI text of a ceiling, as UTF-8 through the ANSI code page.
std::string TextOfAnsi(const std::vector<uint8_t> &bytes)
{
    if (bytes.empty() || bytes[0] == 0) return "";
    std::vector<QMWCHAR> wide(bytes.size() + 1);
    int units = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char *>(bytes.data()),
                                    static_cast<int>(bytes.size()), wide.data(),
                                    static_cast<int>(wide.size()));
    if (units <= 0) return "(not convertible: " + HexBytes(bytes.data(), bytes.size()) + ")";
    size_t length = 0;
    while (length < static_cast<size_t>(units) && wide[length] != 0) ++length;
    return Utf8FromWide(wide.data(), length);
}

struct StoredValue {
    LONG code = 0;
    DWORD type = 0;
    std::vector<uint8_t> bytes;
};

StoredValue ReadValue(HKEY key, const char *name)
{
    StoredValue value;
    DWORD size = 0;
    value.code = RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size);
    if (value.code != ERROR_SUCCESS) return value;
    value.bytes.resize(size);
    value.code = RegQueryValueExA(key, name, nullptr, &value.type,
                                  size ? value.bytes.data() : nullptr, &size);
    value.bytes.resize(size);
    return value;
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
    std::printf("  %s: %s, %zu byte%s: %s\n", name, TypeName(order.type), order.bytes.size(),
                order.bytes.size() == 1 ? "" : "s",
                HexBytes(order.bytes.data(), order.bytes.size()).c_str());
    if (order.bytes.size() > 4) {
        std::printf("    longer than 4 bytes: a lookup finds no cached search policy\n");
        return;
    }
    uint8_t steps[4] = {0, 0, 0, 0};
    if (!order.bytes.empty()) std::memcpy(steps, order.bytes.data(), order.bytes.size());
    if ((steps[0] | steps[1] | steps[2] | steps[3]) == 0) {
        std::printf("    0: the default order (object, groups, containers)\n");
        return;
    }
    std::printf("    steps: %s, %s, %s, %s\n", StepName(steps[0]), StepName(steps[1]),
                StepName(steps[2]), StepName(steps[3]));
}

void PrintCeiling(const char *name, const StoredValue &ceiling)
{
    if (ceiling.code == ERROR_FILE_NOT_FOUND) {
        std::printf("  %s: no value (no limit)\n", name);
        return;
    }
    if (ceiling.code != ERROR_SUCCESS) {
        std::printf("  %s: cannot be read (%s)\n", name, ResultText(ceiling.code).c_str());
        return;
    }
    const bool terminated =
        std::memchr(ceiling.bytes.data(), 0, ceiling.bytes.size()) != nullptr;
    const std::string text = TextOfAnsi(ceiling.bytes);
    std::printf("  %s: %s, %zu byte%s: \"%s\"", name, TypeName(ceiling.type),
                ceiling.bytes.size(), ceiling.bytes.size() == 1 ? "" : "s", text.c_str());
    if (!terminated)
        std::printf(" (no NUL: unusable, a lookup drops the container steps)");
    else if (ceiling.bytes.size() > QM_CEILING_ANSI_BYTES)
        std::printf(" (longer than %u bytes: read as no limit)", QM_CEILING_ANSI_BYTES);
    else if (text.empty() || text == "[Root]")
        std::printf(" (no limit)");
    std::printf("\n");
}

// Prints the scope's entry: 0 when it could be read (present or not).
int ShowCache(uint32_t scope)
{
    const QMSearchPolicyKeys keys = QMSearchPolicyKeysOf(scope);
    std::printf("%s search policy cache (HKEY_LOCAL_MACHINE\\%s)\n", ScopeName(scope),
                keys.key_path);
    HKEY key;
    LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keys.key_path, 0, KEY_READ, &key);
    if (opened == ERROR_FILE_NOT_FOUND) {
        std::printf("  nothing is cached (no key)\n");
        return kExitSuccess;
    }
    if (opened != ERROR_SUCCESS) {
        std::printf("  the key cannot be opened: %s\n", ResultText(opened).c_str());
        return kExitFailure;
    }
    StoredValue order = ReadValue(key, keys.order_value);
    StoredValue ceiling = ReadValue(key, keys.ceiling_value);
    RegCloseKey(key);

    if (order.code == ERROR_FILE_NOT_FOUND)
        std::printf("  nothing is cached (the key holds no \"%s\")\n", keys.order_value);
    else if (order.code != ERROR_SUCCESS)
        std::printf("  %s: cannot be read (%s)\n", keys.order_value,
                    ResultText(order.code).c_str());
    else
        PrintOrder(keys.order_value, order);
    PrintCeiling(keys.ceiling_value, ceiling);
    return order.code == ERROR_SUCCESS || order.code == ERROR_FILE_NOT_FOUND ? kExitSuccess
                                                                            : kExitFailure;
}

// ---------------------------------------------------------------- cache

const char kCacheHelp[] =
    "usage: qmutil cache OBJECT --scope user|workstation [--registry FILE]\n"
    "                    [--directory FILE]... [--tree NAME] [--trace]\n"
    "\n"
    "Finds the search policy that governs OBJECT with QMCacheSearchPolicy: the\n"
    "nearest container above it whose \"Container Package\" leads to a \"Search\n"
    "Policy\" decides the search order and the context ceiling, which are\n"
    "written into the scope's registry entry (the defaults when none is\n"
    "found). Prints the result code, then what the entry holds.\n"
    "\n"
    "%s%s%s"
    "\n"
    "Exit status: 0 when the library returned 0, 1 for any other result or a\n"
    "directory file that cannot be loaded, 2 for a wrong command line.\n";

std::string CacheHelp()
{
    std::vector<char> text(sizeof kCacheHelp + std::strlen(kScopeHelp) +
                           std::strlen(kRegistryHelp) + std::strlen(kDirectoryOptionsHelp));
    std::snprintf(text.data(), text.size(), kCacheHelp, kScopeHelp, kRegistryHelp,
                  kDirectoryOptionsHelp);
    return text.data();
}

int RunCache(const CommandArguments &command_arguments)
{
    std::vector<OptionSpec> options = DirectoryOptions();
    for (const OptionSpec &option : CacheOptions()) options.push_back(option);
    ParsedArguments arguments = ParseArguments(command_arguments, options);
    if (arguments.positionals.empty()) throw UsageError("missing OBJECT");
    if (arguments.positionals.size() > 1)
        throw UsageError("unexpected argument '" + arguments.positionals[1] + "'");
    const uint32_t scope = ScopeOf(arguments);
    const std::string &object_text = arguments.positionals[0];
    const WideText object = WideFromUtf8(object_text, "OBJECT");
    ChooseRegistry(arguments);

    const WideText tree = WideFromUtf8(LoadDirectories(arguments), "the tree name");
    const int32_t result = QMCacheSearchPolicy(tree.c_str(), scope, object.c_str());
    std::printf("search policy of %s %s for the %s scope\n", object_text.c_str(),
                result == 0 ? "cached" : "not cached", ScopeName(scope));
    std::printf("result: %s\n", ResultText(result).c_str());
    if (result == 0) ShowCache(scope);
    return result == 0 ? kExitSuccess : kExitFailure;
}

// --------------------------------------------------------------- forget

const char kForgetHelp[] =
    "usage: qmutil forget --scope user|workstation [--registry FILE] [--trace]\n"
    "\n"
    "Deletes the scope's search policy cache with QMDeleteSearchPolicy, so that\n"
    "the next lookup discovers the search policy again. Prints the result code:\n"
    "2 (ERROR_FILE_NOT_FOUND) when nothing was cached.\n"
    "\n"
    "%s%s%s"
    "\n"
    "Exit status: 0 when the library returned 0, 1 for any other result, 2 for\n"
    "a wrong command line.\n";

std::string ForgetHelp()
{
    std::vector<char> text(sizeof kForgetHelp + std::strlen(kScopeHelp) +
                           std::strlen(kRegistryHelp) + std::strlen(kTraceOptionHelp));
    std::snprintf(text.data(), text.size(), kForgetHelp, kScopeHelp, kRegistryHelp,
                  kTraceOptionHelp);
    return text.data();
}

int RunForget(const CommandArguments &command_arguments)
{
    std::vector<OptionSpec> options = CacheOptions();
    options.push_back(TraceOption());
    ParsedArguments arguments = ParseArguments(command_arguments, options);
    if (!arguments.positionals.empty())
        throw UsageError("unexpected argument '" + arguments.positionals[0] + "'");
    const uint32_t scope = ScopeOf(arguments);
    ChooseRegistry(arguments);

    ApplyTraceOption(arguments);
    const int32_t result = QMDeleteSearchPolicy(scope);
    if (result == 0)
        std::printf("%s search policy cache deleted\n", ScopeName(scope));
    else if (result == QM_ERROR_FILE_NOT_FOUND)
        std::printf("nothing was cached for the %s scope\n", ScopeName(scope));
    else
        std::printf("%s search policy cache not deleted\n", ScopeName(scope));
    std::printf("result: %s\n", ResultText(result).c_str());
    return result == 0 ? kExitSuccess : kExitFailure;
}

// ----------------------------------------------------------- show-cache

const char kShowCacheHelp[] =
    "usage: qmutil show-cache --scope user|workstation [--registry FILE]\n"
    "\n"
    "Shows what the scope's search policy cache holds in the registry: the\n"
    "search order's stored bytes and the steps they stand for, and the\n"
    "context ceiling as stored (ANSI, shown as UTF-8), or that nothing is\n"
    "cached. Reads the registry only; the library is not called.\n"
    "\n"
    "%s%s"
    "\n"
    "Exit status: 0 when the entry could be read or is absent, 1 when the\n"
    "registry refused the read, 2 for a wrong command line.\n";

std::string ShowCacheHelp()
{
    std::vector<char> text(sizeof kShowCacheHelp + std::strlen(kScopeHelp) +
                           std::strlen(kRegistryHelp));
    std::snprintf(text.data(), text.size(), kShowCacheHelp, kScopeHelp, kRegistryHelp);
    return text.data();
}

int RunShowCache(const CommandArguments &command_arguments)
{
    ParsedArguments arguments = ParseArguments(command_arguments, CacheOptions());
    if (!arguments.positionals.empty())
        throw UsageError("unexpected argument '" + arguments.positionals[0] + "'");
    const uint32_t scope = ScopeOf(arguments);
    ChooseRegistry(arguments);
    return ShowCache(scope);
}

} // namespace

const Command kCacheCommand = {
    "cache",
    "discover an object's search policy and cache it (QMCacheSearchPolicy)",
    CacheHelp,
    RunCache,
};

const Command kForgetCommand = {
    "forget",
    "delete a scope's search policy cache (QMDeleteSearchPolicy)",
    ForgetHelp,
    RunForget,
};

const Command kShowCacheCommand = {
    "show-cache",
    "show what a scope's search policy cache holds",
    ShowCacheHelp,
    RunShowCache,
};

} // namespace qmtool
