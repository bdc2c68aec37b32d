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
    if (Action(command_arguments) == "check") return RunDirectoryCheck(command_arguments);
    ParsedArguments arguments = ParseArguments(command_arguments, kToLdifAction);
    if (arguments.positionals.empty()) throw UsageError("missing what to do (to-ldif or check)");
    if (arguments.positionals[0] != "to-ldif")
        throw UsageError("unknown directory command '" + arguments.positionals[0] + "'");
    if (arguments.positionals.size() < 2) throw UsageError("missing FILE");
    if (arguments.positionals.size() > 2)
        throw UsageError("unexpected argument '" + arguments.positionals[2] + "'");
    const std::string base = arguments.Value("--base");
    if (arguments.Has("--json")) {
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

const Option kBaseOption = {
    .name = "--base",
    .value = ValueKind::Text,
    .value_name = "DN",
    .help = "the entry below which the tree goes (default: none, so that the tree's top containers "
            "are the server's suffixes)",
};

const Option kSharedOption = {
    .name = "--shared",
    .help = "below the tree's own entry qmTreeName=TREE under the base, as for a server of several "
            "trees (a URI without x-tree=)",
};

} // namespace

const Command kToLdifAction = {
    .name = "to-ldif",
    .summary = "a directory file as LDIF for an LDAP server",
    .synopsis = {"FILE [--base DN] [--shared] [--json]"},
    .description =
        "Prints the directory file FILE as LDIF for QMUTIL's LDAP schema\n"
        "({schema}/qmutil.ldif, beside the built-in attribute map\n"
        "qmutil-attributes.map): the entries that the directory client's LDAP\n"
        "store would write, parents first, then the groups' member values in the\n"
        "order of each object's \"Group Membership\".\n"
        "Load it with\n"
        "  ldapadd -x -H URI -D ADMIN-DN -W -f FILE.ldif\n"
        "\n"
        "CN=WS1.OU=Sales.O=Corp becomes cn=WS1,ou=Sales,o=Corp, followed by the base.\n"
        "The attribute mapping and the naming attributes are those of the LDAP\n"
        "settings file (QM_LDAP_SETTINGS), else the built-in ones. The Linux\n"
        "build only: the Windows build has no LDAP store. With --json one\n"
        "document: {\"command\", \"action\", \"ldif\"}.",
    .options = {&kBaseOption, &kSharedOption, &kJsonOption},
    .exit_status = "Exit status: 0 when the LDIF was written, 1 when the file was refused, 2\n"
                   "for a wrong command line.",
    .file_arguments = true,
    .run = RunDirectory,
};

const Command kDirectoryCommand = {
    .name = "directory",
    .summary = "a directory file as LDIF for an LDAP server (to-ldif), or checked (check)",
    .actions = {&kToLdifAction, &kCheckAction},
    .run = RunDirectory,
};

} // namespace qmtool
