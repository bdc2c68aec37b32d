// qmutil: runs the library's exports on a directory file from the command
// line. `qmutil COMMAND ...`; `qmutil --help` lists the commands.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

#include "cause.h"
#include "commands.h"
#include "tool.h"

namespace qmtool {

// The one list of the commands, in the order of the tool's --help.
const std::vector<const Command *> &ToolCommands()
{
    static const std::vector<const Command *> commands = {
        &kResolveCommand,
        &kScheduleCommand,
        &kReportCommand,
        &kPlanCommand,
        &kWhoGetsCommand,
        &kCacheCommand,
        &kForgetCommand,
        &kShowCacheCommand,
        &kAttrCommand,
        &kHashCommand,
        &kDirectoryCommand,
    };
    return commands;
}

} // namespace qmtool

namespace {

using namespace qmtool;

// The arguments as UTF-8, whatever the platform's own form.
std::vector<std::string> Utf8Arguments(int argc, char **argv)
{
    std::vector<std::string> arguments;
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    // On Windows argv is in the process's code page and can lose characters, so the wide command
    // line is split again instead.
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr) {
        // Starts at 1 to leave out the program's name, as the other branch does. If the split
        // fails, the list stays empty and main reports that no command was given.
        for (int i = 1; i < count; ++i) {
            const QMWCHAR *text = reinterpret_cast<const QMWCHAR *>(wide[i]);
            size_t units = 0;
            while (text[units] != 0) ++units;
            arguments.push_back(Utf8FromWide(text, units));
        }
        // The strings lie in the one block that CommandLineToArgvW allocated, so it is released
        // after they have been copied, and with a single call.
        LocalFree(wide);
    }
#else
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
#endif
    return arguments;
}

// qmutil --version [--json]
int PrintVersion(bool json)
{
    if (json) {
        Json document;
        document["command"] = "--version";
        document["version"] = QMUTIL_VERSION_STRING;
        PrintJson(document);
    } else {
        Print("qmutil %s\n", QMUTIL_VERSION_STRING);
    }
    return kExitSuccess;
}

// With --json an unknown command is a JSON document too.
void PrintUnknownCommand(const std::string &name)
{
    // The same members as the document of a failed command in main: the command, an error with
    // kind and message, and the exit status.
    Json document;
    document["command"] = name;
    document["error"]["kind"] = "usage";
    document["error"]["message"] = "unknown command '" + name + "'";
    document["exit"] = kExitUsage;
    PrintJson(document);
}

bool IsHelp(const std::string &argument)
{
    return argument == "--help" || argument == "-h";
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> arguments = Utf8Arguments(argc, argv);
    if (arguments.empty()) {
        PrintError("qmutil: no command given (try 'qmutil --help')\n");
        return kExitUsage;
    }
    if (IsHelp(arguments[0]) || arguments[0] == "help") {
        std::fputs(ToolHelp().c_str(), stdout);
        return kExitSuccess;
    }
    // Not in the help: the build writes the man page and the completion
    // with these, from the same declarations as the help.
    if (arguments[0] == "--man") {
        std::fputs(ManPage().c_str(), stdout);
        return kExitSuccess;
    }
    if (arguments[0] == "--bash-completion") {
        std::fputs(BashCompletion().c_str(), stdout);
        return kExitSuccess;
    }
    if (arguments[0] == "--version") return PrintVersion(WantsJson(arguments));

    const Command *command = nullptr;
    for (const Command *candidate : ToolCommands())
        if (arguments[0] == candidate->name) command = candidate;
    if (command == nullptr) {
        PrintError("qmutil: unknown command '%s' (try 'qmutil --help')\n",
                     arguments[0].c_str());
        if (WantsJson(arguments)) PrintUnknownCommand(arguments[0]);
        return kExitUsage;
    }

    CommandArguments rest(arguments.begin() + 1, arguments.end());
    for (const std::string &argument : rest) {
        if (argument == "--") break;
        if (IsHelp(argument)) {
            std::fputs(CommandHelp(*command).c_str(), stdout);
            return kExitSuccess;
        }
    }

    // With --json a failure is a JSON document on stdout as well, so that a
    // script always has one to read; the message goes to stderr in any case.
    const bool json = WantsJson(rest);
    auto fail = [&](const char *kind, const std::string &message, bool usage, const Cause &cause = Cause()) {
        std::fflush(stdout);
        if (usage)
            PrintError("qmutil %s: %s (try 'qmutil %s --help')\n", command->name,
                         message.c_str(), command->name);
        else
            PrintError("qmutil %s: %s\n", command->name, message.c_str());
        PrintText(CauseText(cause), stderr);
        const int status = usage ? kExitUsage : kExitFailure;
        if (json) {
            Json document = {{"command", command->name}, {"error", {{"kind", kind}, {"message", message}}}};
            WriteCause(document["error"], cause);
            document["exit"] = status;
            PrintJson(document);
            std::fflush(stdout);
        }
        return status;
    };
    try {
        int status = command->run(rest);
        std::fflush(stdout);
        return status;
    } catch (const UsageError &error) {
        return fail("usage", error.what(), true);
    } catch (const CausedError &error) {
        return fail("failure", error.what(), false, error.cause);
    } catch (const ToolError &error) {
        return fail("failure", error.what(), false);
    } catch (const std::exception &error) {
        return fail("failure", error.what(), false);
    }
}
