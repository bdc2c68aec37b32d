// The tool's commands: each takes the arguments that follow its name and
// returns the exit code (0 success, 1 failure, 2 usage). A command throws
// UsageError for a wrong command line and ToolError for other failures.
#ifndef QMUTIL_COMMANDS_H
#define QMUTIL_COMMANDS_H

#include <string>
#include <vector>

namespace qmtool {

using CommandArguments = std::vector<std::string>;

struct Command {
    const char *name;
    const char *summary; // one line for the tool's --help
    std::string (*help)(); // the command's --help, from its usage line on
    int (*run)(const CommandArguments &arguments);
};

extern const Command kAttrCommand;
extern const Command kHashCommand;
extern const Command kCacheCommand;
extern const Command kForgetCommand;
extern const Command kShowCacheCommand;
extern const Command kResolveCommand;
extern const Command kScheduleCommand;
extern const Command kDirectoryCommand;
extern const Command kReportCommand;
extern const Command kPlanCommand;
extern const Command kWhoGetsCommand;

} // namespace qmtool

#endif
