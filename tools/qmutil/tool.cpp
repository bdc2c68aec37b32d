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
    "                    directory file\n"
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
    size_t i = 0;
    auto refuse = [&](size_t at) {
        throw UsageError(what + " is not valid UTF-8 (at byte " + std::to_string(at + 1) + ")");
    };
    while (i < utf8.size()) {
        const size_t start = i;
        uint32_t lead = static_cast<unsigned char>(utf8[i++]);
        uint32_t code_point;
        int extra;
        if (lead == 0) refuse(start);
        if (lead < 0x80) {
            code_point = lead;
            extra = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            code_point = lead & 0x1F;
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code_point = lead & 0x0F;
            extra = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code_point = lead & 0x07;
            extra = 3;
        } else {
            refuse(start);
        }
        for (int k = 0; k < extra; ++k) {
            if (i >= utf8.size()) refuse(start);
            uint32_t next = static_cast<unsigned char>(utf8[i]);
            if ((next & 0xC0) != 0x80) refuse(i);
            code_point = (code_point << 6) | (next & 0x3F);
            ++i;
        }
        if ((extra == 2 && code_point < 0x800) || (extra == 3 && code_point < 0x10000) ||
            code_point > 0x10FFFF || (code_point >= 0xD800 && code_point < 0xE000))
            refuse(start);
        if (code_point >= 0x10000) {
            code_point -= 0x10000;
            out.push_back(static_cast<QMWCHAR>(0xD800 + (code_point >> 10)));
            out.push_back(static_cast<QMWCHAR>(0xDC00 + (code_point & 0x3FF)));
        } else {
            out.push_back(static_cast<QMWCHAR>(code_point));
        }
    }
    return out;
}

std::string Utf8FromWide(const QMWCHAR *text, size_t units)
{
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string Utf8FromWide(const WideText &text)
{
    return Utf8FromWide(text.data(), text.size());
}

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
    if (code < 0) return "(directory)";
    for (const Name &name : kNames)
        if (name.code == code) return name.name;
    return "(Windows)";
}

std::string ResultText(int32_t code)
{
    return std::to_string(code) + " " + ResultName(code);
}

void WriteResult(JsonWriter &json, int32_t code)
{
    json.Key("result").BeginObject().Member("code", code).Member("name", ResultName(code)).EndObject();
}

void PrintJson(const JsonWriter &json)
{
    std::fputs(json.Text().c_str(), stdout);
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

// A JSON reader just able to find the top-level "tree" of a directory file
// that the directory client has loaded (and so checked) already.
class TreeScanner {
public:
    explicit TreeScanner(const std::string &text) : text_(text) {}

    bool FindTree(std::string &tree)
    {
        Blank();
        if (!Take('{')) return false;
        Blank();
        if (Take('}')) return false;
        for (;;) {
            std::string key;
            Blank();
            if (!String(key)) return false;
            Blank();
            if (!Take(':')) return false;
            Blank();
            if (key == "tree") return String(tree);
            if (!SkipValue(0)) return false;
            Blank();
            if (Take(',')) continue;
            return false;
        }
    }

private:
    void Blank()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool Take(char c)
    {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    static int HexDigit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool Unit(uint32_t &unit)
    {
        if (at_ + 4 > text_.size()) return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            int digit = HexDigit(text_[at_++]);
            if (digit < 0) return false;
            unit = unit * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }
    bool String(std::string &out)
    {
        if (!Take('"')) return false;
        WideText wide;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (c != '\\') {
                // Plain bytes: gathered up to the next quote or escape.
                size_t start = at_ - 1;
                while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\\') ++at_;
                WideText piece = WideFromUtf8(text_.substr(start, at_ - start), "the directory file");
                wide += piece;
                continue;
            }
            if (at_ >= text_.size()) return false;
            char escape = text_[at_++];
            uint32_t unit = 0;
            switch (escape) {
            case '"': unit = '"'; break;
            case '\\': unit = '\\'; break;
            case '/': unit = '/'; break;
            case 'b': unit = '\b'; break;
            case 'f': unit = '\f'; break;
            case 'n': unit = '\n'; break;
            case 'r': unit = '\r'; break;
            case 't': unit = '\t'; break;
            case 'u':
                if (!Unit(unit)) return false;
                break;
            default: return false;
            }
            wide.push_back(static_cast<QMWCHAR>(unit));
        }
        if (!Take('"')) return false;
        out = Utf8FromWide(wide);
        return true;
    }
    bool SkipValue(int depth)
    {
        if (depth > 256 || at_ >= text_.size()) return false;
        char c = text_[at_];
        if (c == '"') {
            std::string ignored;
            return String(ignored);
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at_;
            Blank();
            if (Take(close)) return true;
            for (;;) {
                Blank();
                if (c == '{') {
                    std::string key;
                    if (!String(key)) return false;
                    Blank();
                    if (!Take(':')) return false;
                    Blank();
                }
                if (!SkipValue(depth + 1)) return false;
                Blank();
                if (Take(close)) return true;
                if (!Take(',')) return false;
            }
        }
        // A number or a literal.
        size_t start = at_;
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' &&
               text_[at_] != ']' && text_[at_] != ' ' && text_[at_] != '\n' &&
               text_[at_] != '\r' && text_[at_] != '\t')
            ++at_;
        return at_ > start;
    }

    const std::string &text_;
    size_t at_ = 0;
};

std::string TreeOfDirectoryFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    std::string tree;
    try {
        TreeScanner scanner(text);
        if (scanner.FindTree(tree) && !tree.empty()) return tree;
    } catch (const UsageError &) {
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

std::string LoadDirectories(const ParsedArguments &arguments)
{
    ApplyTraceOption(arguments);

    // A server that QM_DIRECTORY names already holds the directory: nothing
    // is loaded or unloaded, and only --tree can say which tree to read.
    std::vector<std::string> files = arguments.Values("--directory");
    if (files.empty() && DirectoryServerInEnvironment()) {
        if (!arguments.Has("--tree") || arguments.Value("--tree").empty())
            throw UsageError("QM_DIRECTORY names a directory server: name the tree with --tree");
        return arguments.Value("--tree");
    }

    // --directory, else the files that QM_DIRECTORY lists, else the sample.
    if (files.empty()) files = DirectoryFilesOfEnvironment();
    if (files.empty()) files.push_back(DefaultDirectoryFile());
    DirSimUnloadAll();
    for (const std::string &file : files)
        if (DirSimLoadFile(file.c_str()) != 0)
            throw ToolError(std::string("directory file refused: ") + DirSimLastError());
    if (arguments.Has("--tree")) {
        std::string tree = arguments.Value("--tree");
        if (tree.empty()) throw UsageError("--tree needs a name");
        return tree;
    }
    return TreeOfDirectoryFile(files.front());
}

ToolContext::ToolContext(const std::string &tree)
{
    WideText tree_name = WideFromUtf8(tree, "the tree name");
    handle_ = OpenDirectoryContext();
    if (handle_ == DIR_ERR_NO_CONTEXT) {
        handle_ = 0;
        throw ToolError("the directory client opened no context (" + ResultText(DIR_ERR_NO_CONTEXT) + ")");
    }
    uint32_t flags = 0;
    if (ReadContextSetting(handle_, CONTEXT_KEY_FLAGS, &flags) != 0) flags = 0;
    flags = (flags & ~CONTEXT_FLAGS_CLEAR) | CONTEXT_FLAGS_SET;
    WriteContextSetting(handle_, CONTEXT_KEY_FLAGS, &flags);
    WriteContextSetting(handle_, CONTEXT_KEY_TREE_NAME, tree_name.c_str());
    WriteContextSetting(handle_, CONTEXT_KEY_NAME_CONTEXT, QM_TEXT("[Root]"));
}

ToolContext::~ToolContext()
{
    if (handle_ != 0) CloseDirectoryContext(handle_);
}

} // namespace qmtool
