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

#include "commands.h"
#include "tool.h"

namespace {

using namespace qmtool;

// One line per command.
const Command *const kCommands[] = {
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

void PrintToolHelp(FILE *out)
{
    std::fprintf(out,
                 "usage: qmutil COMMAND [ARGUMENTS] [OPTIONS]\n"
                 "       qmutil COMMAND --help\n"
                 "       qmutil --version [--json]\n"
                 "\n"
                 "Runs the QMUTIL library on a directory file (by default the bundled\n"
                 "sample directory) and prints what it returns.\n"
                 "\n"
                 "Commands:\n");
    for (const Command *command : kCommands)
        std::fprintf(out, "  %-10s %s\n", command->name, command->summary);
    std::fprintf(out,
                 "\n"
                 "Every command prints the library's result code with its name and takes\n"
                 "--json (one JSON document on stdout); resolve and schedule take\n"
                 "--explain (how the library searched, place by place); resolve,\n"
                 "schedule and report take --search-order/--ceiling (what if the cached\n"
                 "search policy were another: the lookups read a private copy of the\n"
                 "cache); report puts the lookups of a workstation and its user\n"
                 "together (also as an HTML page).\n"
                 "\n"
                 "Exit status: 0 success, 1 the library or the directory failed\n"
                 "(directory check: an error was found), 2 the command line is wrong.\n");
}

// The arguments as UTF-8, whatever the platform's own form.
std::vector<std::string> Utf8Arguments(int argc, char **argv)
{
    std::vector<std::string> arguments;
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr) {
        for (int i = 1; i < count; ++i) {
            const QMWCHAR *text = reinterpret_cast<const QMWCHAR *>(wide[i]);
            size_t units = 0;
            while (text[units] != 0) ++units;
            arguments.push_back(Utf8FromWide(text, units));
        }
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
        std::printf("qmutil %s\n", QMUTIL_VERSION_STRING);
    }
    return kExitSuccess;
}

// With --json an unknown command is a JSON document too.
void PrintUnknownCommand(const std::string &name)
{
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
        std::fprintf(stderr, "qmutil: no command given (try 'qmutil --help')\n");
        return kExitUsage;
    }
    if (IsHelp(arguments[0]) || arguments[0] == "help") {
        PrintToolHelp(stdout);
        return kExitSuccess;
    }
    if (arguments[0] == "--version") return PrintVersion(WantsJson(arguments));

    const Command *command = nullptr;
    for (const Command *candidate : kCommands)
        if (arguments[0] == candidate->name) command = candidate;
    if (command == nullptr) {
        std::fprintf(stderr, "qmutil: unknown command '%s' (try 'qmutil --help')\n",
                     arguments[0].c_str());
        if (WantsJson(arguments)) PrintUnknownCommand(arguments[0]);
        return kExitUsage;
    }

    CommandArguments rest(arguments.begin() + 1, arguments.end());
    for (const std::string &argument : rest) {
        if (argument == "--") break;
        if (IsHelp(argument)) {
            std::fputs(command->help().c_str(), stdout);
            return kExitSuccess;
        }
    }

    // With --json a failure is a JSON document on stdout as well, so that a
    // script always has one to read; the message goes to stderr in any case.
    const bool json = WantsJson(rest);
    auto fail = [&](const char *kind, const std::string &message, bool usage) {
        std::fflush(stdout);
        if (usage)
            std::fprintf(stderr, "qmutil %s: %s (try 'qmutil %s --help')\n", command->name,
                         message.c_str(), command->name);
        else
            std::fprintf(stderr, "qmutil %s: %s\n", command->name, message.c_str());
        const int status = usage ? kExitUsage : kExitFailure;
        if (json) {
            const Json document = {{"command", command->name},
                                   {"error", {{"kind", kind}, {"message", message}}},
                                   {"exit", status}};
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
    } catch (const ToolError &error) {
        return fail("failure", error.what(), false);
    } catch (const std::exception &error) {
        return fail("failure", error.what(), false);
    }
}
