// Helpers shared by the tool's commands.
#include "tool.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

#include "dirsim.h"
#include "qmcommon/context_setup.h"
#include "qmcommon/utf_string.h"
#include "frame/trace.h"
#if !defined(_WIN32)
#include "qmwin32.h"
#endif

namespace qmtool {

// ------------------------------------------------------------ arguments

bool ParsedArguments::Has(const std::string &name) const
{
    for (const auto &option : options)
        if (option.first == name) return true;
    return false;
}

std::string ParsedArguments::Value(const std::string &name, const std::string &fallback) const
{
    for (const auto &option : options)
        if (option.first == name) return option.second;
    return fallback;
}

std::vector<std::string> ParsedArguments::Values(const std::string &name) const
{
    std::vector<std::string> values;
    for (const auto &option : options)
        if (option.first == name) values.push_back(option.second);
    return values;
}

ParsedArguments ParseArguments(const std::vector<std::string> &arguments,
                               const std::vector<OptionSpec> &options)
{
    ParsedArguments parsed;
    bool options_ended = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            parsed.positionals.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        std::string name = argument;
        std::string value;
        bool has_inline_value = false;
        size_t equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            has_inline_value = true;
        }
        const OptionSpec *spec = nullptr;
        for (const OptionSpec &candidate : options)
            if (name == candidate.name) spec = &candidate;
        if (spec == nullptr) throw UsageError("unknown option " + name);
        if (spec->takes_value) {
            if (!has_inline_value) {
                if (i + 1 >= arguments.size()) throw UsageError(name + " needs a value");
                value = arguments[++i];
            }
        } else if (has_inline_value) {
            throw UsageError(name + " takes no value");
        }
        if (!spec->repeatable && parsed.Has(name)) throw UsageError(name + " given twice");
        parsed.options.emplace_back(name, value);
    }
    return parsed;
}

std::vector<OptionSpec> DirectoryOptions()
{
    return {{"--directory", true, true}, {"--tree", true, false}, TraceOption()};
}

const char *const kDirectoryOptionsHelp =
    "  --directory FILE  a directory file to load (repeatable); without it the\n"
    "                    files that QM_DIRECTORY lists, else the bundled sample\n"
    "                    directory (examples/corp.json)\n"
    "  --tree NAME       the tree to read; without it the \"tree\" of the first\n"
    "                    directory file, or for a server in QM_DIRECTORY the\n"
    "                    x-tree= of its URI\n"
    "  --trace           show the library's trace lines (on stderr, or in the\n"
    "                    file that QM_TRACE_FILE names)\n";

OptionSpec TraceOption()
{
    return {"--trace", false, false};
}

const char *const kTraceOptionHelp =
    "  --trace           show the library's trace lines (on stderr, or in the\n"
    "                    file that QM_TRACE_FILE names)\n";

namespace {
void DiscardTrace(const char *, void *) {}
} // namespace

void ApplyTraceOption(const ParsedArguments &arguments)
{
    QMSetTraceSink(arguments.Has("--trace") ? nullptr : DiscardTrace, nullptr);
}

OptionSpec JsonOption()
{
    return {"--json", false, false};
}

const char *const kJsonOptionHelp =
    "  --json            print one JSON document on stdout instead of the text\n";

bool WantsJson(const std::vector<std::string> &arguments)
{
    for (const std::string &argument : arguments) {
        if (argument == "--") return false;
        if (argument == "--json") return true;
    }
    return false;
}

OptionSpec ScopeOption()
{
    return {"--scope", true, false};
}

uint32_t ScopeOf(const ParsedArguments &arguments, const char *fallback)
{
    if (!arguments.Has("--scope") && fallback == nullptr)
        throw UsageError("missing --scope user|workstation");
    const std::string scope = arguments.Value("--scope", fallback ? fallback : "");
    if (scope == "user") return SEARCH_SCOPE_USER;
    if (scope == "workstation") return SEARCH_SCOPE_WORKSTATION;
    throw UsageError("--scope is user or workstation, not \"" + scope + "\"");
}

const char *ScopeName(uint32_t scope)
{
    return scope == SEARCH_SCOPE_USER ? "user" : "workstation";
}

OptionSpec RegistryOption()
{
    return {"--registry", true, false};
}

const char *const kRegistryOptionHelp =
    "  --registry FILE   the registry store of the Linux build's stand-in\n"
    "                    (default: the file that QM_REGISTRY names, else the\n"
    "                    stand-in's own place); not on Windows, where the\n"
    "                    system's registry is used\n";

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
    // A store that cannot be opened is still switched to: reads then find
    // nothing and writes fail, and the library reports that as it would.
    if (QMWin32SetRegistryPath(path.c_str()) != 0)
        std::fprintf(stderr, "qmutil: the registry store %s cannot be opened: reads find nothing, "
                             "writes fail\n", path.c_str());
#endif
}

uint32_t ParseNumber(const std::string &text, const std::string &what)
{
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) throw UsageError(what + " must be a number, not \"" + text + "\"");
    uint64_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else throw UsageError(what + " must be a number, not \"" + text + "\"");
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFull) throw UsageError(what + " is larger than 32 bits: " + text);
    }
    return static_cast<uint32_t>(value);
}

// ----------------------------------------------------------------- text

WideText WideFromUtf8(const std::string &utf8, const std::string &what)
{
    WideText out;
    size_t fault = 0;
    const bool whole = qmcommon::WideFromUtf8(utf8, out, &fault);
    // A NUL can stand in no name or text of the library.
    const size_t nul = utf8.find('\0');
    if (nul != std::string::npos && (whole || nul < fault)) fault = nul;
    else if (whole) return out;
    throw UsageError(what + " is not valid UTF-8 (at byte " + std::to_string(fault + 1) + ")");
}

std::string Utf8FromWide(const QMWCHAR *text, size_t units)
{
    return qmcommon::Utf8FromWide(text, units, qmcommon::Unpaired::Replace);
}

std::string Utf8FromWide(const WideText &text)
{
    return Utf8FromWide(text.data(), text.size());
}

namespace {

// The directory client's codes, from its table.
struct DirectoryCode {
    int32_t code;
    const char *name;
    const char *meaning;
};
#define QMTOOL_DIRECTORY_CODE(name, meaning) {name, #name, meaning},
constexpr DirectoryCode kDirectoryCodes[] = {DIR_CODE_TABLE(QMTOOL_DIRECTORY_CODE)};
#undef QMTOOL_DIRECTORY_CODE

const DirectoryCode *FindDirectoryCode(int32_t code)
{
    for (const DirectoryCode &known : kDirectoryCodes)
        if (known.code == code) return &known;
    return nullptr;
}

} // namespace

std::string ResultName(int32_t code)
{
    struct Name {
        int32_t code;
        const char *name;
    };
    static const Name kNames[] = {
        {0, "ERROR_SUCCESS"},
        {2, "ERROR_FILE_NOT_FOUND"},
        {5, "ERROR_ACCESS_DENIED"},
        {6, "ERROR_INVALID_HANDLE"},
        {8, "ERROR_NOT_ENOUGH_MEMORY"},
        {87, "ERROR_INVALID_PARAMETER"},
        {111, "ERROR_BUFFER_OVERFLOW"},
        {122, "ERROR_INSUFFICIENT_BUFFER"},
        {234, "ERROR_MORE_DATA"},
        {1009, "ERROR_BADDB"},
        {1010, "ERROR_BADKEY"},
        {1012, "ERROR_CANTREAD"},
        {1013, "ERROR_CANTWRITE"},
        {1015, "ERROR_REGISTRY_CORRUPT"},
        {1016, "ERROR_REGISTRY_IO_FAILED"},
        {1018, "ERROR_KEY_DELETED"},
    };
    if (code < 0) {
        const DirectoryCode *known = FindDirectoryCode(code);
        return known ? known->name : "(directory)";
    }
    for (const Name &name : kNames)
        if (name.code == code) return name.name;
    return "(Windows)";
}

std::string CodeMeaning(int32_t code)
{
    const DirectoryCode *known = code < 0 ? FindDirectoryCode(code) : nullptr;
    return known ? known->meaning : "";
}

std::string ResultText(int32_t code)
{
    const std::string meaning = CodeMeaning(code);
    return std::to_string(code) + " " + (meaning.empty() ? ResultName(code) : meaning);
}

void WriteCode(Json &json, const char *name, int32_t code)
{
    Json &member = json[name];
    member = {{"code", code}, {"name", ResultName(code)}};
    const std::string meaning = CodeMeaning(code);
    if (!meaning.empty()) member["meaning"] = meaning;
}

void WriteResult(Json &json, int32_t code)
{
    WriteCode(json, "result", code);
}

void PrintJson(const Json &json)
{
    const std::string text = json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fputs(text.c_str(), stdout);
}

std::string HexBytes(const uint8_t *bytes, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) out.push_back(' ');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

// ------------------------------------------------------------ directory

namespace {

bool FileExists(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return file.good();
}

// The folder that holds the running program, with its separator.
std::string ProgramFolder()
{
#if defined(_WIN32)
    wchar_t path[MAX_PATH + 1];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "";
    std::string utf8 = Utf8FromWide(reinterpret_cast<const QMWCHAR *>(path), length);
    size_t slash = utf8.find_last_of("\\/");
#else
    char path[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    if (length <= 0) return "";
    std::string utf8(path, static_cast<size_t>(length));
    size_t slash = utf8.rfind('/');
#endif
    return slash == std::string::npos ? "" : utf8.substr(0, slash + 1);
}

// The top-level "tree" of a directory file that the directory client has
// loaded (and so checked) already. The other members are parsed but not
// kept.
std::string TreeOfDirectoryFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    const auto only_the_tree = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
        return depth != 1 || event != nlohmann::json::parse_event_t::key || parsed == "tree";
    };
    const nlohmann::json document = nlohmann::json::parse(content.str(), only_the_tree, false);
    if (document.is_object()) {
        const auto tree = document.find("tree");
        if (tree != document.end() && tree->is_string() && !tree->get_ref<const std::string &>().empty())
            return tree->get<std::string>();
    }
    throw ToolError("cannot tell the tree of " + path + "; name it with --tree");
}

} // namespace

std::vector<std::string> DirectoryFilesOfEnvironment()
{
#if defined(_WIN32)
    const char separator = ';';
#else
    const char separator = ':';
#endif
    std::vector<std::string> files;
    const char *listed = std::getenv("QM_DIRECTORY");
    if (listed == nullptr) return files;
    std::string rest = listed;
    for (;;) {
        const size_t at = rest.find(separator);
        const std::string file = rest.substr(0, at);
        if (!file.empty()) files.push_back(file);
        if (at == std::string::npos) break;
        rest = rest.substr(at + 1);
    }
    return files;
}

std::string SchemaFolder()
{
    const std::string program = ProgramFolder();
    std::vector<std::string> candidates;
    if (!program.empty()) candidates.push_back(program + "../share/qmutil/schema");
    candidates.push_back(QMUTIL_SOURCE_SCHEMA_DIR);
    for (const std::string &candidate : candidates)
        if (FileExists(candidate + "/qmutil.ldif")) return candidate;
    return "share/qmutil/schema";
}

std::string DefaultDirectoryFile()
{
    const std::string program = ProgramFolder();
    std::vector<std::string> candidates;
    if (!program.empty()) {
        candidates.push_back(program + "../share/qmutil/examples/corp.json");
        candidates.push_back(program + "examples/corp.json");
    }
    candidates.push_back(std::string(QMUTIL_SOURCE_EXAMPLES_DIR) + "/corp.json");
    for (const std::string &candidate : candidates)
        if (FileExists(candidate)) return candidate;
    throw ToolError("the sample directory (examples/corp.json) was not found; "
                    "name a directory file with --directory");
}

// True when QM_DIRECTORY names a directory server: the directory client
// then connects to it by itself at its first operation.
bool DirectoryServerInEnvironment()
{
    const char *listed = std::getenv("QM_DIRECTORY");
    if (listed == nullptr) return false;
    const std::string text = listed;
    for (const char *scheme : {"ldap://", "ldaps://", "ldapi://"})
        if (text.find(scheme) != std::string::npos) return true;
    return false;
}

namespace {

bool StartsWithFolded(const std::string &text, size_t at, const char *prefix)
{
    for (size_t i = 0; prefix[i] != 0; ++i) {
        if (at + i >= text.size()) return false;
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool IsServerUri(const std::string &entry)
{
    for (const char *scheme : {"ldap://", "ldaps://", "ldapi://"})
        if (StartsWithFolded(entry, 0, scheme)) return true;
    return false;
}

// The URIs of QM_DIRECTORY, as the directory client splits the list: a
// URI runs to the next separator after its host (a ':' within its DN is
// written %3A), a ':' followed by digits after the host being its port.
void ServersAndFilesOfEnvironment(std::vector<std::string> &servers, std::vector<std::string> &files)
{
#if defined(_WIN32)
    const char separator = ';';
#else
    const char separator = ':';
#endif
    const char *listed = std::getenv("QM_DIRECTORY");
    if (listed == nullptr) return;
    const std::string list = listed;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end;
        if (IsServerUri(list.substr(start))) {
            size_t i = list.find("://", start) + 3;
            // A user and password before the host are skipped over, so that
            // they stay within the URI (and are never shown as a file).
            const size_t slash = list.find('/', i);
            const size_t at = list.find('@', i);
            if (at != std::string::npos && (slash == std::string::npos || at < slash)) i = at + 1;
            while (i < list.size() && list[i] != '/' && list[i] != separator) ++i;
            if (i < list.size() && list[i] == ':' && separator == ':') {
                size_t digits = i + 1;
                while (digits < list.size() && list[digits] >= '0' && list[digits] <= '9') ++digits;
                if (digits > i + 1 && (digits == list.size() || list[digits] == '/' || list[digits] == ':'))
                    i = digits;
            }
            end = i < list.size() && list[i] == '/' ? list.find(separator, i) : i;
        } else {
            end = list.find(separator, start);
        }
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        if (!entry.empty()) (IsServerUri(entry) ? servers : files).push_back(entry);
        start = end + 1;
    }
}

} // namespace

std::string UriWithoutCredentials(const std::string &uri)
{
    const size_t scheme_end = uri.find("://");
    if (scheme_end == std::string::npos) return uri;
    const size_t host_start = scheme_end + 3;
    size_t host_end = uri.find_first_of("/?", host_start);
    if (host_end == std::string::npos) host_end = uri.size();
    std::string host = uri.substr(host_start, host_end - host_start);
    const size_t at = host.rfind('@');
    if (at != std::string::npos) host.erase(0, at + 1);
    std::string rest = uri.substr(host_end);

    // dn?attributes?scope?filter?extensions: only the extensions can hold
    // a bind name or a password.
    size_t marks = 0, extensions = std::string::npos;
    for (size_t i = 0; i < rest.size(); ++i)
        if (rest[i] == '?' && ++marks == 4) {
            extensions = i + 1;
            break;
        }
    if (extensions != std::string::npos) {
        std::string kept;
        size_t from = extensions;
        while (from <= rest.size()) {
            size_t comma = rest.find(',', from);
            if (comma == std::string::npos) comma = rest.size();
            const std::string extension = rest.substr(from, comma - from);
            const size_t name_at = !extension.empty() && extension[0] == '!' ? 1 : 0;
            if (StartsWithFolded(extension, name_at, "x-tree=") ||
                (extension.size() - name_at == 8 && StartsWithFolded(extension, name_at, "starttls")) ||
                extension.compare(name_at, std::string::npos, "1.3.6.1.4.1.1466.20037") == 0)
                kept += (kept.empty() ? "" : ",") + extension;
            from = comma + 1;
        }
        rest = rest.substr(0, extensions) + kept;
    }
    return uri.substr(0, host_start) + host + rest;
}

std::string TreeOfServerUri(const std::string &uri)
{
    // ldap://host/dn?attributes?scope?filter?extensions
    size_t marks = 0, from = std::string::npos;
    for (size_t i = 0; i < uri.size(); ++i)
        if (uri[i] == '?' && ++marks == 4) {
            from = i + 1;
            break;
        }
    while (from != std::string::npos && from <= uri.size()) {
        size_t comma = uri.find(',', from);
        if (comma == std::string::npos) comma = uri.size();
        const std::string extension = uri.substr(from, comma - from);
        const size_t name_at = !extension.empty() && extension[0] == '!' ? 1 : 0;
        if (StartsWithFolded(extension, name_at, "x-tree=")) {
            // The value is percent-encoded, as every part of an LDAP URL.
            std::string tree;
            const std::string value = extension.substr(name_at + 7);
            for (size_t i = 0; i < value.size(); ++i) {
                const auto hex = [](char c) {
                    return c >= '0' && c <= '9' ? c - '0'
                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
                };
                if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
                    tree.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
                    i += 2;
                } else {
                    tree.push_back(value[i]);
                }
            }
            return tree;
        }
        from = comma + 1;
    }
    return std::string();
}

DirectorySource LoadDirectory(const ParsedArguments &arguments)
{
    ApplyTraceOption(arguments);
    DirectorySource source;

    // A server that QM_DIRECTORY names already holds the directory: nothing
    // is loaded or unloaded, and only --tree can say which tree to read.
    std::vector<std::string> files = arguments.Values("--directory");
    if (files.empty() && DirectoryServerInEnvironment()) {
        source.kind = "server";
        ServersAndFilesOfEnvironment(source.servers, source.files);
        // --tree, else the x-tree= of the first server URI that has one.
        source.tree = arguments.Value("--tree");
        if (!arguments.Has("--tree"))
            for (const std::string &server : source.servers)
                if (source.tree.empty()) source.tree = TreeOfServerUri(server);
        if (source.tree.empty())
            throw UsageError("QM_DIRECTORY names a directory server without x-tree=: name the tree with --tree");
        for (std::string &server : source.servers) server = UriWithoutCredentials(server);
        return source;
    }

    // --directory, else the files that QM_DIRECTORY lists, else the sample.
    source.kind = "files";
    if (files.empty()) files = DirectoryFilesOfEnvironment();
    if (files.empty()) {
        files.push_back(DefaultDirectoryFile());
        source.kind = "sample";
    }
    DirSimUnloadAll();
    for (const std::string &file : files)
        if (DirSimLoadFile(file.c_str()) != 0)
            throw ToolError(std::string("directory file refused: ") + DirSimLastError());
    source.files = files;
    if (arguments.Has("--tree")) {
        source.tree = arguments.Value("--tree");
        if (source.tree.empty()) throw UsageError("--tree needs a name");
    } else {
        source.tree = TreeOfDirectoryFile(files.front());
    }
    return source;
}

std::string LoadDirectories(const ParsedArguments &arguments)
{
    return LoadDirectory(arguments).tree;
}

std::string DirectoryText(const DirectorySource &source)
{
    auto joined = [](const std::vector<std::string> &names) {
        std::string text;
        for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
        return text;
    };
    std::string text;
    if (source.kind == "sample")
        text = "the sample directory examples/corp.json";
    else if (source.kind == "server")
        text = std::string(source.servers.size() == 1 ? "the server " : "the servers ") + joined(source.servers) +
               (source.files.empty() ? "" : " (QM_DIRECTORY's files loaded into it: " + joined(source.files) + ")");
    else
        text = std::string(source.files.size() == 1 ? "the file " : "the files ") + joined(source.files);
    return text + " (tree " + source.tree + ")";
}

void WriteDirectory(Json &json, const DirectorySource &source)
{
    json["directory"] = {{"kind", source.kind},
                         {"files", Json(source.files)},
                         {"servers", Json(source.servers)},
                         {"tree", source.tree},
                         {"text", DirectoryText(source)}};
}

namespace {

// The bind DNs of the LDAP settings: QM_LDAP_BIND_DN and the settings
// file's bind_dn and admin_dn.
std::vector<std::string> BindNames()
{
    std::vector<std::string> names;
    if (const char *bind_dn = std::getenv("QM_LDAP_BIND_DN"))
        if (*bind_dn != 0) names.push_back(bind_dn);
    const char *settings = std::getenv("QM_LDAP_SETTINGS");
    if (settings == nullptr || *settings == 0) return names;
    std::ifstream file(settings, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto trimmed = [](std::string text) {
            const size_t first = text.find_first_not_of(" \t\r");
            const size_t last = text.find_last_not_of(" \t\r");
            return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        };
        std::string key = trimmed(line.substr(0, equals));
        for (char &c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const std::string value = trimmed(line.substr(equals + 1));
        if ((key == "bind_dn" || key == "admin_dn") && !value.empty()) names.push_back(value);
    }
    return names;
}

// The directory client's failure text as the tool shows it: every server
// URI in it as UriWithoutCredentials shows it (the client names servers as
// they were given), and no bind DN of the settings.
std::string ShownFailure(const char *text)
{
    std::string failure = text != nullptr ? text : "";
    const std::string hidden = "(the bind DN)";
    for (const std::string &name : BindNames())
        for (size_t found = failure.find(name); found != std::string::npos;
             found = failure.find(name, found + hidden.size()))
            failure.replace(found, name.size(), hidden);
    size_t at = 0;
    while (at < failure.size()) {
        size_t found = std::string::npos;
        for (const char *scheme : {"ldap://", "ldaps://", "ldapi://"})
            for (size_t i = at; i < failure.size(); ++i)
                if (StartsWithFolded(failure, i, scheme)) {
                    if (i < found) found = i;
                    break;
                }
        if (found == std::string::npos) break;
        size_t end = failure.find(' ', found);
        if (end == std::string::npos) end = failure.size();
        if (end > found && failure[end - 1] == ':') --end;
        const std::string shown = UriWithoutCredentials(failure.substr(found, end - found));
        failure.replace(found, end - found, shown);
        at = found + shown.size();
    }
    return failure;
}

} // namespace

ObjectCheck CheckObject(const std::string &tree, const std::string &object)
{
    ObjectCheck check;
    const WideText tree_name = WideFromUtf8(tree, "the tree name");
    const WideText name = WideFromUtf8(object, "OBJECT");
    const DirContext context = OpenDirectoryContext();
    if (context <= 0) {
        check.context_code = context < 0 ? context : DIR_ERR_NO_CONTEXT;
        check.reason = ShownFailure(DirSimLastFailure());
        return check;
    }
    qmcommon::WriteLookupSettings(context, tree_name.c_str());
    DirBuffer request = 0, reply = 0;
    check.read_code = AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request);
    if (check.read_code == 0) {
        check.read_code = AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply);
        if (check.read_code == 0) {
            // No attribute is asked for: the object's presence is all.
            check.read_code = PrepareRequest(context, DIR_REQUEST_READ, request);
            int32_t iteration = DIR_ITERATION_START;
            if (check.read_code == 0)
                check.read_code = ReadEntry(context, name.c_str(), DIR_INFO_NAMES_AND_VALUES, 0,
                                            request, &iteration, reply);
            ReleaseTransferBuffer(reply);
        }
        ReleaseTransferBuffer(request);
    }
    CloseDirectoryContext(context);
    if (!check.Present() && !check.Absent()) check.reason = ShownFailure(DirSimLastFailure());
    return check;
}

std::string ObjectCheck::ContextFailure() const
{
    if (context_code == 0) return "";
    return "the directory client opened no context (" + ResultText(context_code) + ")" +
           (reason.empty() ? "" : ": " + reason);
}

std::string ObjectCheck::Warning(const std::string &object) const
{
    if (context_code != 0) return ContextFailure();
    if (Present()) return "";
    if (Absent()) return object + " is not in the directory (" + ResultText(read_code) + ")";
    return "the directory did not answer when " + object + " was read (" + ResultText(read_code) + ")" +
           (reason.empty() ? "" : ": " + reason);
}

void WriteObjectCheck(Json &json, const ObjectCheck &check, const std::string &object)
{
    Json &member = json["object_check"] = Json::object();
    WriteCode(member, "context", check.context_code);
    if (check.context_code == 0) WriteCode(member, "read", check.read_code);
    else member["read"] = nullptr;
    if (check.Present()) member["in_directory"] = true;
    else if (check.Absent()) member["in_directory"] = false;
    else member["in_directory"] = nullptr;
    member["reason"] = check.reason.empty() ? Json() : Json(check.reason);
    const std::string warning = check.Warning(object);
    member["warning"] = warning.empty() ? Json() : Json(warning);
}

std::string ResultLine(int32_t result, const ObjectCheck &check)
{
    std::string line = ResultText(result);
    if (result == QM_ERROR_NOT_ENOUGH_MEMORY && check.context_code != 0)
        line += " (" + check.ContextFailure() + ")";
    return line;
}

ToolContext::ToolContext(const std::string &tree)
{
    WideText tree_name = WideFromUtf8(tree, "the tree name");
    handle_ = OpenDirectoryContext();
    if (handle_ <= 0) {
        const int32_t code = handle_ < 0 ? handle_ : DIR_ERR_NO_CONTEXT;
        handle_ = 0;
        const std::string reason = ShownFailure(DirSimLastFailure());
        throw ToolError("the directory client opened no context (" + ResultText(code) + ")" +
                        (reason.empty() ? "" : ": " + reason));
    }
    qmcommon::WriteLookupSettings(handle_, tree_name.c_str());
}

ToolContext::~ToolContext()
{
    if (handle_ != 0) CloseDirectoryContext(handle_);
}

} // namespace qmtool
