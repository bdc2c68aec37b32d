// Helpers shared by the tool's commands.
#include "tool.h"

#include <cstdarg>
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

#include "cause.h"
#include "dirsim.h"
#include "qmutil_events.h"
#include "qmcommon/context_setup.h"
#include "qmcommon/utf_string.h"
#if !defined(_WIN32)
#include "qmwin32.h"
#endif

namespace qmtool {

// ------------------------------------------------------------ arguments

bool ParsedArguments::Has(const std::string &name) const
{
    // Names are compared with their dashes, as ParseArguments stores them, so callers ask for
    // "--tree" and not "tree".
    for (const auto &option : options)
        if (option.first == name) return true;
    return false;
}

std::string ParsedArguments::Value(const std::string &name, const std::string &fallback) const
{
    // The first occurrence counts. An option given with an empty value returns that empty text,
    // not the fallback, so a caller that must tell the two apart asks Has as well.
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

ParsedArguments ParseArguments(const std::vector<std::string> &arguments, const OptionList &options)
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
        const Option *spec = nullptr;
        for (const Option *candidate : options)
            if (name == candidate->name) spec = candidate;
        if (spec == nullptr) throw UsageError("unknown option " + name);
        if (spec->value != ValueKind::None) {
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

ParsedArguments ParseArguments(const std::vector<std::string> &arguments, const Command &command)
{
    return ParseArguments(arguments, command.options);
}

namespace {
void DiscardTrace(const char *, void *) {}
void ForwardTrace(const char *line, void *) { ForwardTraceLine(line); }
} // namespace

void ApplyTraceOption(const ParsedArguments &arguments)
{
    QMSetTraceSink(arguments.Has("--trace") ? ForwardTrace : DiscardTrace, nullptr);
}

// Reads the raw arguments instead of parsed ones, so the output form can be known even when
// ParseArguments refuses the command line. It stops at "--", since what follows are positionals.
bool WantsJson(const std::vector<std::string> &arguments)
{
    for (const std::string &argument : arguments) {
        if (argument == "--") return false;
        if (argument == "--json") return true;
    }
    return false;
}

// A null fallback makes the option compulsory. A fallback goes through the same test as a value
// from the command line, so it must also be one of the two words.
uint32_t ScopeOf(const ParsedArguments &arguments, const char *fallback)
{
    if (!arguments.Has("--scope") && fallback == nullptr)
        throw UsageError("missing --scope user|workstation");
    // The fallback may be null here when --scope was given, and a std::string must not be built
    // from a null pointer, hence the empty text in its place.
    const std::string scope = arguments.Value("--scope", fallback ? fallback : "");
    if (scope == "user") return SEARCH_SCOPE_USER;
    if (scope == "workstation") return SEARCH_SCOPE_WORKSTATION;
    throw UsageError("--scope is user or workstation, not \"" + scope + "\"");
}

// Any value other than the user scope is shown as workstation.
const char *ScopeName(uint32_t scope)
{
    return scope == SEARCH_SCOPE_USER ? "user" : "workstation";
}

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
        PrintError("qmutil: the registry store %s cannot be opened (%s names it): reads find nothing, "
                   "writes fail\n",
                   path.c_str(), arguments.Has("--registry") ? "--registry" : "QM_REGISTRY");
#endif
}

const char *DefaultPackageClass(uint32_t scope)
{
    return scope == SEARCH_SCOPE_USER ? "User Package" : "Workstation Package";
}

uint32_t ParseNumber(const std::string &text, const std::string &what)
{
    // More than two characters are required, so a bare "0x" is read as decimal and refused at the
    // x. Without the prefix the number is decimal even with leading zeros: "010" is 10. Signs and
    // spaces are refused like any other non-digit.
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
        // Checked after each digit, so value is at most 32 bits wide before the next step, and one
        // more digit cannot overflow the 64-bit variable. 4294967295 is accepted, 4294967296 is
        // not.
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
    // Reports whichever comes first, the NUL or the invalid byte. The text is returned only when
    // it is valid and has no NUL. For the three bytes a, NUL, b the fault is offset 1, and the
    // message says byte 2, as it counts from one.
    if (nul != std::string::npos && (whole || nul < fault)) fault = nul;
    else if (whole) return out;
    throw UsageError(what + " is not valid UTF-8 (at byte " + std::to_string(fault + 1) + ")");
}

std::string ShownText(const std::string &text)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](const char *prefix, unsigned value, int digits) {
        out += prefix;
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0x0F];
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            escape("\\x", byte, 2);
            ++i;
            continue;
        }
        // One UTF-8 sequence: kept when valid and no C1 control.
        size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 && byte < 0xE0 ? 2 : 0;
        if (length == 4 && byte > 0xF4) length = 0;
        uint32_t code = length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
            if ((next & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            code = (code << 6) | (next & 0x3F);
        }
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF));
        const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
        if (length == 0 || overlong || surrogate) {
            escape("\\x", byte, 2);
            ++i;
            continue;
        }
        if (code >= 0x80 && code <= 0x9F) escape("\\u", code, 4);
        else out.append(text, i, length);
        i += length;
    }
    return out;
}

void PrintText(const std::string &text, FILE *to)
{
    const std::string shown = ShownText(text);
    std::fwrite(shown.data(), 1, shown.size(), to);
}

namespace {

std::string Formatted(const char *format, va_list arguments)
{
    va_list again;
    va_copy(again, arguments);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, arguments);
    std::string text;
    if (length < 0) {
        text = format;
    } else if (static_cast<size_t>(length) < sizeof small) {
        text.assign(small, static_cast<size_t>(length));
    } else {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

} // namespace

void Print(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Formatted(format, arguments);
    va_end(arguments);
    PrintText(text, stdout);
}

void PrintError(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Formatted(format, arguments);
    va_end(arguments);
    PrintText(text, stderr);
}

void ForwardTraceLine(const char *line)
{
    const char *path = std::getenv("QM_TRACE_FILE");
    if (path != nullptr && path[0] != 0) {
        if (FILE *file = std::fopen(path, "ab")) {
            PrintText(line, file);
            std::fclose(file);
            return;
        }
    }
    PrintText(line, stderr);
}

std::string Utf8FromWide(const QMWCHAR *text, size_t units)
{
    // An unpaired surrogate is replaced rather than refused, so such text can still be shown, but
    // it does not turn back into the same wide text.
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
// The table calls this macro for each code, and #name turns the constant's own spelling into its
// text, so a name always agrees with its code. The macro is needed for one line only and is
// undefined after it.
#define QMTOOL_DIRECTORY_CODE(name, meaning) {name, #name, meaning},
constexpr DirectoryCode kDirectoryCodes[] = {DIR_CODE_TABLE(QMTOOL_DIRECTORY_CODE)};
#undef QMTOOL_DIRECTORY_CODE

// The library's own codes, from qmutil.h's table.
struct ResultCode {
    int32_t code;
    const char *name;
    const char *meaning;
};
#define QMTOOL_RESULT_CODE(value, name, meaning) {value, name, meaning},
constexpr ResultCode kResultCodes[] = {QM_RESULT_TABLE(QMTOOL_RESULT_CODE)};
#undef QMTOOL_RESULT_CODE

const DirectoryCode *FindDirectoryCode(int32_t code)
{
    for (const DirectoryCode &known : kDirectoryCodes)
        if (known.code == code) return &known;
    return nullptr;
}

} // namespace

std::string ResultName(int32_t code)
{
    if (code < 0) {
        const DirectoryCode *known = FindDirectoryCode(code);
        return known ? known->name : "(directory)";
    }
    for (const ResultCode &known : kResultCodes)
        if (known.code == code) return known.name;
    return "(Windows)";
}

// Only directory codes have a meaning. For zero, for Windows codes and for unknown directory codes
// the text is empty, which the callers test for.
std::string CodeMeaning(int32_t code)
{
    const DirectoryCode *known = code < 0 ? FindDirectoryCode(code) : nullptr;
    return known ? known->meaning : "";
}

// The meaning is preferred and the name is the substitute: 2 becomes "2 ERROR_FILE_NOT_FOUND",
// while a known directory code shows its meaning after the number.
std::string ResultText(int32_t code)
{
    const std::string meaning = CodeMeaning(code);
    return std::to_string(code) + " " + (meaning.empty() ? ResultName(code) : meaning);
}

void WriteCode(Json &json, const char *name, int32_t code)
{
    Json &member = json[name];
    // The assignment replaces whatever the member held before. The "meaning" key is added only
    // when there is one, so readers of the JSON must treat it as optional.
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
    const std::string dumped = json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    // JSON escapes C0 controls itself; DEL and C1 controls (which stand
    // only inside strings here) are escaped as well, so that the document
    // shown on a terminal cannot drive it.
    std::string text;
    text.reserve(dumped.size());
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < dumped.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(dumped[i]);
        const unsigned char next = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0;
        if (byte == 0x7F) {
            text += "\\u007f";
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            text += "\\u00";
            text += kDigits[next >> 4];
            text += kDigits[next & 0x0F];
            ++i;
        } else {
            text += static_cast<char>(byte);
        }
    }
    std::fputs(text.c_str(), stdout);
}

// Two lower-case digits for each byte, with a space between bytes: 0x0A and 0xFF give "0a ff". A
// count of zero gives an empty text and does not touch the pointer.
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

// Tests by opening the file for reading, so a file that exists but may not be read counts as
// missing, and the search goes on to the next candidate.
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
    // A path that fills the buffer may have been cut short, so it is treated like a failure. The
    // empty result makes the callers leave out the places next to the program.
    if (length == 0 || length >= MAX_PATH) return "";
    std::string utf8 = Utf8FromWide(reinterpret_cast<const QMWCHAR *>(path), length);
    size_t slash = utf8.find_last_of("\\/");
#else
    char path[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    if (length <= 0) return "";
    // readlink writes no terminating zero, so the text has to be built from the returned length.
    std::string utf8(path, static_cast<size_t>(length));
    size_t slash = utf8.rfind('/');
#endif
    // The separator is kept, so that callers can append a relative path directly.
    return slash == std::string::npos ? "" : utf8.substr(0, slash + 1);
}


} // namespace


// Tries the installed place next to the program first, then the source folder set at build time. A
// folder counts only if it holds qmutil.ldif. If neither does, a relative path is returned
// unchecked, so the caller learns of the missing files only on opening them.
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

// Like SchemaFolder, but also tries an examples folder beside the program, and throws when no file
// is found, since there would be no directory to read.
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

namespace {

// The user pointer must be the std::string that DescribeDirectory passes. Appending, not
// assigning, lets the answer arrive in several pieces.
void AppendToText(const char *text, size_t length, void *user)
{
    static_cast<std::string *>(user)->append(text, length);
}

// With a member name each entry is an object that must hold that member as a string; with null the
// entries themselves are the strings. Order is kept, so two lists taken from one array match index
// by index.
std::vector<std::string> TextsOf(const Json &list, const char *member)
{
    std::vector<std::string> texts;
    for (const Json &entry : list)
        texts.push_back(member != nullptr ? entry[member].get<std::string>() : entry.get<std::string>());
    return texts;
}

} // namespace

// Null asks about the configured directory; a pointer asks about that single entry. The client
// answers in JSON, which is unpacked into plain members here. A failure of the client becomes a
// ToolError.
DirectoryView DescribeDirectory(const std::string *directory)
{
    std::string text;
    const int32_t code = DirSimDescribeDirectory(directory != nullptr ? directory->c_str() : nullptr,
                                                 directory != nullptr ? DIRSIM_DESCRIBE_ONE_ENTRY : 0,
                                                 AppendToText, &text);
    if (code != 0) throw ToolError(std::string("the directory client cannot tell its directory: ") + DirSimLastError());
    const Json answer = Json::parse(text);
    DirectoryView view;
    view.ldap = answer["store"] == "ldap";
    view.servers = TextsOf(answer["servers"], "uri");
    view.shown_servers = TextsOf(answer["servers"], "shown");
    view.files = TextsOf(answer["files"], "path");
    for (const Json &file : answer["files"]) {
        // One element is added for each file even when the answer has null, so file_trees and
        // file_errors keep the same indexes as files. An empty text stands for none.
        view.file_trees.push_back(file["tree"].is_string() ? file["tree"].get<std::string>() : "");
        view.file_errors.push_back(file["error"].is_string() ? file["error"].get<std::string>() : "");
    }
    if (answer["tree"].is_string()) view.tree = answer["tree"].get<std::string>();
    if (answer["error"].is_string()) view.error = answer["error"].get<std::string>();
    view.bind_names = TextsOf(answer["bind_names"], nullptr);
    return view;
}

DirectorySource LoadDirectory(const ParsedArguments &arguments)
{
    ApplyTraceOption(arguments);
    DirectorySource source;

    // A server that QM_DIRECTORY names already holds the directory: nothing
    // is loaded or unloaded, and only --tree can say which tree to read.
    std::vector<std::string> files = arguments.Values("--directory");
    if (files.empty()) {
        const DirectoryView setting = DescribeDirectory(nullptr);
        if (setting.ldap) {
            source.kind = "server";
            source.servers = setting.shown_servers;
            source.files = setting.files;
            // --tree, else the x-tree= of the first server URI that has one.
            source.tree = arguments.Has("--tree") ? arguments.Value("--tree") : setting.tree;
            if (source.tree.empty())
                throw UsageError("QM_DIRECTORY names a directory server without x-tree=: name the tree with --tree");
            return source;
        }
        files = setting.files;
    }

    // --directory, else the files that QM_DIRECTORY lists, else the sample.
    source.kind = "files";
    if (files.empty()) {
        files.push_back(DefaultDirectoryFile());
        source.kind = "sample";
    }
    DirSimUnloadAll();
    for (const std::string &file : files)
        if (DirSimLoadFile(file.c_str()) != 0) {
            const std::string message = std::string("directory file refused: ") + DirSimLastError();
            throw CausedError(message, DirectoryFileCause(message));
        }
    source.files = files;
    if (arguments.Has("--tree")) {
        source.tree = arguments.Value("--tree");
        if (source.tree.empty()) throw UsageError("--tree needs a name");
    } else {
        // The client has loaded the file: it tells its tree.
        const DirectoryView first = DescribeDirectory(&files.front());
        if (first.file_trees.empty() || first.file_trees.front().empty())
            throw ToolError("cannot tell the tree of " + files.front() + "; name it with --tree");
        source.tree = first.file_trees.front();
    }
    return source;
}

std::string LoadDirectories(const ParsedArguments &arguments)
{
    return LoadDirectory(arguments).tree;
}

// Builds the phrase used in texts, pages and JSON alike. Two files a.json and b.json with the tree
// CORP give "the files a.json, b.json (tree CORP)".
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

// The directory client's failure text as the tool shows it: every server
// URI of QM_DIRECTORY in it as the client shows it (without a user part or
// an extension it does not understand), and no bind DN of the settings.
std::string ShownFailure(const char *text)
{
    // The text is copied before DescribeDirectory calls the client again, so the result does not
    // depend on what that call does to the client's own text. A null or empty text returns early
    // and needs no such call.
    std::string failure = text != nullptr ? text : "";
    if (failure.empty()) return failure;
    const DirectoryView setting = DescribeDirectory(nullptr);
    const auto replace_all = [&failure](const std::string &from, const std::string &to) {
        // An empty search text would be found at every position and the loop would not end. The
        // search resumes behind the inserted text, so a replacement that contains the searched
        // text is not replaced again.
        if (from.empty() || from == to) return;
        for (size_t found = failure.find(from); found != std::string::npos;
             found = failure.find(from, found + to.size()))
            failure.replace(found, from.size(), to);
    };
    // The two lists come from one array and match index by index. The URIs go first: if a bind
    // name inside a URI were replaced before, that URI would no longer be found.
    for (size_t i = 0; i < setting.servers.size(); ++i) replace_all(setting.servers[i], setting.shown_servers[i]);
    for (const std::string &name : setting.bind_names) replace_all(name, "(the bind DN)");
    return failure;
}

} // namespace

std::string ShownDirectoryFailure(const char *text)
{
    return ShownFailure(text);
}

// Finds out whether the object can be read, in two stages. A context_code other than zero means
// that no read was tried; otherwise read_code tells the outcome, and Present and Absent judge it.
// Failures of the client are returned, while names that are not valid UTF-8 throw.
ObjectCheck CheckObject(const std::string &tree, const std::string &object)
{
    ObjectCheck check;
    // Both names are converted before the context is opened. The conversion can throw, and nothing
    // would then close the context.
    const WideText tree_name = WideFromUtf8(tree, "the tree name");
    const WideText name = WideFromUtf8(object, "OBJECT");
    const DirContext context = OpenDirectoryContext();
    if (context <= 0) {
        // Only positive handles are valid. A handle of zero carries no error code, so one is put
        // in its place; context_code thus cannot be zero after a failure.
        check.context_code = context < 0 ? context : DIR_ERR_NO_CONTEXT;
        check.reason = ShownFailure(DirSimLastFailure());
        return check;
    }
    qmcommon::WriteLookupSettings(context, tree_name.c_str());
    DirBuffer request = 0, reply = 0;
    // read_code carries the first failure on, and each further step runs only while it is zero.
    // The nesting releases exactly those buffers that were allocated.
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
    // Presence and absence are both clear answers and need no reason. The client's text is kept
    // only when the read itself failed.
    if (!check.Present() && !check.Absent()) check.reason = ShownFailure(DirSimLastFailure());
    return check;
}

std::string ObjectCheck::ContextFailure() const
{
    if (context_code == 0) return "";
    return "the directory client opened no context (" + ResultText(context_code) + ")" +
           (reason.empty() ? "" : ": " + reason);
}

// The context comes first, because read_code says nothing when no read was tried. An empty text
// means that the object is present, and callers use it as the sign that there is nothing to warn
// about.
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
    // No read takes place without a context, so the member is null instead of a code that would
    // look like a success.
    if (check.context_code == 0) WriteCode(member, "read", check.read_code);
    else member["read"] = nullptr;
    // Three outcomes: true, false, and null when the directory gave no clear answer. Readers must
    // not take null for absent.
    if (check.Present()) member["in_directory"] = true;
    else if (check.Absent()) member["in_directory"] = false;
    else member["in_directory"] = nullptr;
    member["reason"] = check.reason.empty() ? Json() : Json(check.reason);
    const std::string warning = check.Warning(object);
    member["warning"] = warning.empty() ? Json() : Json(warning);
}

// Only a result of "not enough memory" together with a failed context gets the explanation, as the
// code alone would not point to the directory client. Other results are shown plainly.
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
        DirectorySource source;
        source.tree = tree;
        throw CausedError("the directory client opened no context (" + ResultText(code) + ")" +
                              (reason.empty() ? "" : ": " + reason),
                          DirectoryCause(code, reason, source));
    }
    qmcommon::WriteLookupSettings(handle_, tree_name.c_str());
}

ToolContext::~ToolContext()
{
    // Zero stands for no context, so only a handle that was really opened is closed, and this
    // object is the one that closes it.
    if (handle_ != 0) CloseDirectoryContext(handle_);
}

} // namespace qmtool
