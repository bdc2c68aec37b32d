// Helpers shared by the tool's commands: argument parsing, UTF-8 and UTF-16,
// result codes with their names, the directory files and the context.
#ifndef QMUTIL_TOOL_H
#define QMUTIL_TOOL_H

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "platform/dirclient.h"
#include "qmutil.h"

namespace qmtool {

using WideText = std::basic_string<QMWCHAR>;

// A --json document: members stay in the order they were added.
using Json = nlohmann::ordered_json;

// Exit codes.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1; // the library or the directory failed
constexpr int kExitUsage = 2;   // the command line is wrong
constexpr int kExitQuestion = 3; // answered, but the question looks wrong (question.h)

// A wrong command line: the message names what is wrong; the tool adds a
// hint to the command's --help and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Anything else that stops a command: the message is shown, exit 1.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ------------------------------------------------------------ arguments

struct ParsedArguments {
    std::vector<std::string> positionals;
    std::vector<std::pair<std::string, std::string>> options; // in order given

    bool Has(const std::string &name) const;
    // The option's value, or fallback when it was not given.
    std::string Value(const std::string &name, const std::string &fallback = "") const;
    std::vector<std::string> Values(const std::string &name) const;
};

// Options may stand before, between or after the positionals; "--" ends
// them. Options the list (or the command) does not take, a missing value or
// a repeated single option are usage errors.
ParsedArguments ParseArguments(const std::vector<std::string> &arguments, const OptionList &options);
ParsedArguments ParseArguments(const std::vector<std::string> &arguments, const Command &command);

// With --trace the library's trace lines go where the library sends them
// (QM_TRACE_FILE, else stderr); without it nowhere.
void ApplyTraceOption(const ParsedArguments &arguments);

// Whether the command line asks for --json (before any "--"), for the
// error report of a command line that could not be parsed.
bool WantsJson(const std::vector<std::string> &arguments);

// --scope user|workstation: the search scope, 1 or 2. Without the option
// `fallback` ("user" or "workstation"), or a usage error when it is null.
uint32_t ScopeOf(const ParsedArguments &arguments, const char *fallback = nullptr);
const char *ScopeName(uint32_t scope);
// The package class a scope's lookups follow unless told otherwise:
// "Workstation Package", "User Package".
const char *DefaultPackageClass(uint32_t scope);

// --registry FILE: the store of the Linux build's registry stand-in, else
// QM_REGISTRY's. ChooseRegistry switches to it before anything reads the
// registry (one that cannot be opened is reported on stderr and used all
// the same); on Windows, whose registry is the system's, it refuses the
// option.
void ChooseRegistry(const ParsedArguments &arguments);

// A 32-bit unsigned number in decimal or 0x-hex; a usage error otherwise.
uint32_t ParseNumber(const std::string &text, const std::string &what);

// ----------------------------------------------------------------- text

// Strict UTF-8 to UTF-16: overlong forms, encoded surrogates, code points
// past U+10FFFF, cut sequences and NULs are refused with a UsageError
// that names `what` and the byte.
WideText WideFromUtf8(const std::string &utf8, const std::string &what);
// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string Utf8FromWide(const QMWCHAR *text, size_t units);
std::string Utf8FromWide(const WideText &text);

// Text output. Everything the tool prints as text (stdout, its messages on
// stderr, the trace lines it forwards) goes through these: a control
// character (C0 but the newline, DEL, C1, ESC) becomes a visible escape,
// \x1b or \u009b, and so does a byte that is not part of valid UTF-8, so
// that a directory's value cannot drive the terminal (set its title,
// clear it, write the clipboard). JSON (PrintJson) and HTML escape by their
// own rules; LDIF is written as it is made.
std::string ShownText(const std::string &text);
void PrintText(const std::string &text, FILE *to = stdout);
#if defined(__MINGW32__)
#define QMTOOL_PRINTF(a, b) __attribute__((format(gnu_printf, a, b)))
#else
#define QMTOOL_PRINTF(a, b) __attribute__((format(printf, a, b)))
#endif
void Print(const char *format, ...) QMTOOL_PRINTF(1, 2);
void PrintError(const char *format, ...) QMTOOL_PRINTF(1, 2);
// A trace line of the library, where the library would write it
// (QM_TRACE_FILE, else stderr), through ShownText.
void ForwardTraceLine(const char *line);

// "0 ERROR_SUCCESS", "122 ERROR_INSUFFICIENT_BUFFER"; a directory code
// with its meaning: "-603 no such attribute", "-625 server down" (the
// directory client's table, DIR_CODE_TABLE); "-999 (directory)" for a code
// the table does not hold.
std::string ResultText(int32_t code);
// The name alone: "ERROR_SUCCESS", "DIR_ERR_NO_SUCH_ATTRIBUTE",
// "(directory)", "(Windows)".
std::string ResultName(int32_t code);
// A directory code's short meaning from the table, else "".
std::string CodeMeaning(int32_t code);
// The member `name`: {"code": -603, "name": "DIR_ERR_NO_SUCH_ATTRIBUTE",
// "meaning": "no such attribute"} ("meaning" for directory codes only).
void WriteCode(Json &json, const char *name, int32_t code);
// The member "result", as WriteCode writes it.
void WriteResult(Json &json, int32_t code);
// Prints the document on stdout, indented two blanks a level, with a
// newline after it. A byte that is not part of valid UTF-8 is written as
// U+FFFD, so the document is always valid JSON.
void PrintJson(const Json &json);

// Bytes as lower-case hex pairs separated by blanks.
std::string HexBytes(const uint8_t *bytes, size_t count);

// ------------------------------------------------------------ directory

// The sample directory that the tool reads when no --directory is given
// and QM_DIRECTORY lists no file.
std::string DefaultDirectoryFile();
// The folder of the LDAP schema (qmutil.ldif) and the built-in attribute
// map: ../share/qmutil/schema beside the installed program, else the
// source tree's platform/directory/schema.
std::string SchemaFolder();
// What the directory client makes of QM_DIRECTORY (null) or of one entry
// (a file path or a server URI): DirSimDescribeDirectory's answer.
struct DirectoryView {
    bool ldap = false;                      // the LDAP store serves it
    std::vector<std::string> servers;       // the server URIs as given
    std::vector<std::string> shown_servers; // the same as they may be shown
    std::vector<std::string> files;         // the files, in order
    std::vector<std::string> file_trees;    // each file's tree, "" when it is refused
    std::vector<std::string> file_errors;   // the loader's verdict on each, "" when it is taken
    std::string tree;                       // the store's first tree, "" when none is named
    std::string error;                      // why the LDAP settings cannot be used
    std::vector<std::string> bind_names;    // the DNs the settings bind as
};
DirectoryView DescribeDirectory(const std::string *entry);
// A failure text of the directory client as the tool shows it: the server
// URIs of QM_DIRECTORY as the client shows them, no bind DN.
std::string ShownDirectoryFailure(const char *text);

// Which directory a command reads.
struct DirectorySource {
    std::string kind;                 // "sample", "files" or "server"
    std::vector<std::string> files;   // the files loaded (for a server: loaded into it)
    std::vector<std::string> servers; // the server URIs, without credentials
    std::string tree;
};

// Loads the --directory files (else those of QM_DIRECTORY, else the
// sample), each with DirSimLoadFile; a file that is refused stops the tool
// with the directory's message. The tree to use is --tree, else the "tree"
// of the first file. Also applies --trace (ApplyTraceOption).
DirectorySource LoadDirectory(const ParsedArguments &arguments);
// The same, for the tree alone.
std::string LoadDirectories(const ParsedArguments &arguments);

// "the sample directory examples/corp.json (tree CORP)", "the file F
// (tree T)", "the server ldap://host/base (tree T)".
std::string DirectoryText(const DirectorySource &source);
// The member "directory": {"kind", "files", "servers", "tree"}.
void WriteDirectory(Json &json, const DirectorySource &source);


// Whether the object a command is about is in the directory, read before
// the library is called with the directory client's own operations (a
// read of none of its attributes, in a context of its own).
struct ObjectCheck {
    int32_t context_code = 0; // OpenDirectoryContext's code when it failed (-328), else 0
    int32_t read_code = 0;    // ReadEntry's code: -603 or 0 present, -601 absent
    std::string reason;       // DirSimLastFailure when the directory failed
    bool Present() const { return context_code == 0 && (read_code == 0 || read_code == DIR_ERR_NO_SUCH_ATTRIBUTE); }
    bool Absent() const { return context_code == 0 && read_code == DIR_ERR_NO_SUCH_OBJECT; }
    // "" when the object is there, else what went wrong, such as "CN=X is
    // not in the directory (-601 no such object)".
    std::string Warning(const std::string &object) const;
    // Why a context could not be opened, "" when it could: "the directory
    // client opened no context (-328 no context): REASON".
    std::string ContextFailure() const;
};
ObjectCheck CheckObject(const std::string &tree, const std::string &object);
// The member "object_check": {"context", "read", "in_directory", "reason",
// "warning"}.
void WriteObjectCheck(Json &json, const ObjectCheck &check, const std::string &object);
// The result line's text: ResultText, and for 8 when no context could be
// opened the context failure beside it.
std::string ResultLine(int32_t result, const ObjectCheck &check);

// A directory context set up as the library's lookups set theirs up
// (flags, tree name, "[Root]"), closed when the object goes.
class ToolContext {
public:
    explicit ToolContext(const std::string &tree);
    ~ToolContext();
    ToolContext(const ToolContext &) = delete;
    ToolContext &operator=(const ToolContext &) = delete;
    DirContext get() const { return handle_; }

private:
    DirContext handle_ = 0;
};

} // namespace qmtool

#endif
