// The tool's surface, declared once: every option with its value and help
// text, every command with its synopsis, description, options and exit
// status. The parser, the help screens, the bash completion and the man
// page are all made from these declarations (surface.cpp); main.cpp holds
// the one list of commands.
//
// A new command is one Command object in a cmd_*.cpp file and one line in
// main.cpp's list:
//
//   const Option kAllPlaces = {.name = "--all", .help = "every place's policy, as a list"};
//   const Command kResolveCommand = {
//       .name = "resolve",
//       .summary = "the policies that reach an object",
//       .synopsis = {"OBJECT --package-class CLASS [OPTION]..."},
//       .description = "Finds ...",
//       .options = Options({&kPackageClassOption, &kAllPlaces}, kLookupOptions, kDirectoryOptions),
//       .run = RunResolve,
//   };
//
// and its run parses with ParseArguments(arguments, kResolveCommand).
// Each command returns the exit status (kExit... in tool.h) and throws
// UsageError for a wrong command line, ToolError for other failures.
#ifndef QMUTIL_COMMANDS_H
#define QMUTIL_COMMANDS_H

#include <initializer_list>
#include <string>
#include <vector>

namespace qmtool {

using CommandArguments = std::vector<std::string>;

// What an option's value is: it decides what the completion offers.
enum class ValueKind {
    None,   // a switch: --all
    Text,   // a name or text: --package-class CLASS
    Number, // --size BYTES
    File,   // a file name: --directory FILE
    Scope,  // user or workstation
};

struct Option {
    const char *name = "";        // with its dashes: "--scope"
    ValueKind value = ValueKind::None;
    const char *value_name = "";  // as the help shows it: "SCOPE"
    bool repeatable = false;      // may be given more than once
    const char *help = "";        // one paragraph; the help screens wrap it
};

using OptionList = std::vector<const Option *>;
// The lists joined, in order.
OptionList Options(std::initializer_list<OptionList> parts);

struct Command {
    const char *name = "";
    const char *summary = "";           // one line for the tool's --help
    std::vector<const char *> synopsis = {}; // each a usage form after "qmutil NAME"
    const char *description = "";       // paragraphs, blank lines between them
    OptionList options = {};              // what the command takes; --help is implied
    const char *notes = "";             // paragraphs after the options
    const char *exit_status = "";       // the command's own exit statuses
    bool file_arguments = false;        // its positionals are file names (completion)
    std::vector<const Command *> actions = {}; // sub-commands ("directory check"); options then per action
    int (*run)(const CommandArguments &arguments) = nullptr;
};

// The options shared by several commands.
extern const Option kJsonOption;
extern const Option kTraceOption;
extern const Option kDirectoryOption;
extern const Option kTreeOption;
extern const Option kScopeOption;
extern const Option kRegistryOption;
extern const Option kSearchOrderOption;
extern const Option kCeilingOption;
extern const Option kStrictOption;
// Groups of them. Inline, so that they are made before the commands of any
// file that includes this header are.
// --directory, --tree, --trace.
inline const OptionList kDirectoryOptions = {&kDirectoryOption, &kTreeOption, &kTraceOption};
// --search-order, --ceiling.
inline const OptionList kWhatIfOptions = {&kSearchOrderOption, &kCeilingOption};

// The commands, in the order of the tool's --help (main.cpp).
extern const Command kResolveCommand;
extern const Command kScheduleCommand;
extern const Command kReportCommand;
extern const Command kPlanCommand;
extern const Command kWhoGetsCommand;
extern const Command kCacheCommand;
extern const Command kForgetCommand;
extern const Command kShowCacheCommand;
extern const Command kAttrCommand;
extern const Command kHashCommand;
extern const Command kDirectoryCommand;
extern const Command kToLdifAction;
extern const Command kCheckAction;

// The list of commands, as main.cpp declares it.
const std::vector<const Command *> &ToolCommands();

// ------------------------------------------------------------ the surface

// qmutil --help.
std::string ToolHelp();
// qmutil COMMAND --help (each action's help for a command with actions).
std::string CommandHelp(const Command &command);
// The man page, roff (qmutil --man).
std::string ManPage();
// The bash completion (qmutil --bash-completion).
std::string BashCompletion();

} // namespace qmtool

#endif
