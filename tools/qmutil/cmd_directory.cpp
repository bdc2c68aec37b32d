// qmutil directory to-ldif FILE: a directory file as LDIF for QMUTIL's LDAP
// schema, for an administrator to load into a server of their own.
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "commands.h"
#include "dirsim.h"
#include "tool.h"

namespace qmtool {

namespace {

// Turns a directory file into LDIF, either written to stdout piece by piece or gathered into one
// JSON document, and passes the check action on to RunDirectoryCheck. RunDirectory finds the
// action with a light scan of the raw arguments, because the two actions take different options,
// and parses the command line for to-ldif only after that. DirSimWriteLdif does the conversion and
// gives its text to one of two callbacks, which decide where it ends up.
const char kDirectoryHelp[] =
    "usage: qmutil directory to-ldif FILE [--base DN] [--shared] [--json]\n"
    "       qmutil directory check [FILE|URI] [--tree TREE] [--json] [--trace]\n"
    "\n"
    "Prints the directory file FILE as LDIF for QMUTIL's LDAP schema\n"
    "(%s/qmutil.ldif, beside the built-in attribute map\n"
    "qmutil-attributes.map): the entries that the directory\n"
    "client's LDAP store would write, parents first, then the groups' member\n"
    "values in the order of each object's \"Group Membership\". Load it with\n"
    "  ldapadd -x -H URI -D ADMIN-DN -W -f FILE.ldif\n"
    "CN=WS1.OU=Sales.O=Corp becomes cn=WS1,ou=Sales,o=Corp, followed by the base.\n"
    "The attribute mapping and the naming attributes are those of the LDAP\n"
    "settings file (QM_LDAP_SETTINGS), else the built-in ones.\n"
    "\n"
    "  --base DN   the entry below which the tree goes (default: none, so that\n"
    "              the tree's top containers are the server's suffixes)\n"
    "  --shared    below the tree's own entry qmTreeName=TREE under the base,\n"
    "              as for a server of several trees (a URI without x-tree=)\n"
    "\n"
    "  --json      one JSON document: {\"command\", \"action\", \"ldif\"}\n"
    "\n"
    "The Linux build only: the Windows build has no LDAP store.\n"
    "\n"
    "Exit status: 0 when the LDIF was written, 1 when the file was refused, 2\n"
    "for a wrong command line.\n"
    "\n";

std::string Help()
{
    // The help text has one %s, for the schema folder; the help of check is added whole after it.
    const std::string schema = SchemaFolder();
    return FilledHelp(kDirectoryHelp, {schema.c_str()}) + CheckHelp();
}

void WriteToStdout(const char *text, size_t length, void *)
{
    std::fwrite(text, 1, length, stdout);
}

// The user pointer must be a std::string that lives until DirSimWriteLdif returns; pieces are
// added by length, in the order they arrive.
void AppendToString(const char *text, size_t length, void *user)
{
    static_cast<std::string *>(user)->append(text, length);
}

// The first argument that is not an option or an option's value.
std::string Action(const CommandArguments &arguments)
{
    for (size_t i = 0; i < arguments.size(); ++i) {
        // After "--" the next argument is the action even if it begins with a dash; a "--" at the
        // end means no action.
        if (arguments[i] == "--") return i + 1 < arguments.size() ? arguments[i + 1] : "";
        // These two options take a value, which must not pass for the action: in "--tree check
        // to-ldif" the word check is stepped over and to-ldif is returned.
        if (arguments[i] == "--base" || arguments[i] == "--tree") {
            ++i;
            continue;
        }
        if (arguments[i].rfind("-", 0) != 0) return arguments[i];
    }
    return "";
}

int RunDirectory(const CommandArguments &command_arguments)
{
    // Decided before ParseArguments, whose list here holds only the options of to-ldif and lacks
    // --tree and --trace.
    if (Action(command_arguments) == "check") return RunDirectoryCheck(command_arguments);
    ParsedArguments arguments = ParseArguments(
        command_arguments, {{"--base", true, false}, {"--shared", false, false}, JsonOption()});
    if (arguments.positionals.empty()) throw UsageError("missing what to do (to-ldif or check)");
    if (arguments.positionals[0] != "to-ldif")
        throw UsageError("unknown directory command '" + arguments.positionals[0] + "'");
    if (arguments.positionals.size() < 2) throw UsageError("missing FILE");
    if (arguments.positionals.size() > 2)
        throw UsageError("unexpected argument '" + arguments.positionals[2] + "'");
    const std::string base = arguments.Value("--base");
    if (arguments.Has("--json")) {
        // The whole LDIF is collected first, so a refused file throws before any of the JSON
        // document is printed.
        std::string ldif;
        if (DirSimWriteLdif(arguments.positionals[1].c_str(), base.c_str(), arguments.Has("--shared") ? 1 : 0,
                            AppendToString, &ldif) != 0)
            throw ToolError(std::string("directory file refused: ") + DirSimLastError());
        Json json;
        json["command"] = "directory";
        json["action"] = "to-ldif";
        json["file"] = arguments.positionals[1];
        json["ldif"] = ldif;
        json["exit"] = kExitSuccess;
        PrintJson(json);
        return kExitSuccess;
    }
    if (DirSimWriteLdif(arguments.positionals[1].c_str(), base.c_str(), arguments.Has("--shared") ? 1 : 0,
                        WriteToStdout, nullptr) != 0)
        throw ToolError(std::string("directory file refused: ") + DirSimLastError());
    std::fflush(stdout);
    return kExitSuccess;
}

} // namespace

// Stands outside the unnamed namespace so that other files can refer to it.
const Command kDirectoryCommand = {
    "directory",
    "a directory file as LDIF for an LDAP server (to-ldif), or checked (check)",
    Help,
    RunDirectory,
};

} // namespace qmtool
