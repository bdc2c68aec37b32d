// The tool's surface from its one declaration (commands.h): the shared
// options, the help screens, the man page and the bash completion.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "qmutil.h"
#include "tool.h"

namespace qmtool {

// Joins the lists in the order given and drops no repeats. The lists hold pointers, so the options
// themselves must outlive the result, as the constants below do.
OptionList Options(std::initializer_list<OptionList> parts)
{
    OptionList joined;
    for (const OptionList &part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// ------------------------------------------------------ shared options

const Option kJsonOption = {
    .name = "--json",
    .help = "print one JSON document on stdout instead of the text (a failure, too, is one: "
            "{\"error\": {\"kind\", \"message\"}, \"exit\"})",
};

const Option kTraceOption = {
    .name = "--trace",
    .help = "show the library's trace lines (on stderr, or in the file that QM_TRACE_FILE names)",
};

// A value of the kind File makes the bash completion offer file names after the option.
const Option kDirectoryOption = {
    .name = "--directory",
    .value = ValueKind::File,
    .value_name = "FILE",
    .repeatable = true,
    .help = "a directory file to load (repeatable); without it the files that QM_DIRECTORY lists "
            "(or the server it names), else the bundled sample directory (examples/corp.json)",
};

const Option kTreeOption = {
    .name = "--tree",
    .value = ValueKind::Text,
    .value_name = "NAME",
    .help = "the tree to read; without it the \"tree\" of the first directory file, or for a "
            "server the x-tree= of its URI",
};

// The kind Scope makes the completion offer the two words "user" and "workstation".
const Option kScopeOption = {
    .name = "--scope",
    .value = ValueKind::Scope,
    .value_name = "SCOPE",
    .help = "user or workstation: the search scope, whose registry entry holds the cached search "
            "policy that orders a lookup's search (the lookups' default: workstation; the cache "
            "commands read, write or delete that entry)",
};

const Option kRegistryOption = {
    .name = "--registry",
    .value = ValueKind::File,
    .value_name = "FILE",
    .help = "the registry store of the Linux build's stand-in (default: the file that QM_REGISTRY "
            "names, else the stand-in's own place); not on Windows, where the system's registry is "
            "used",
};

// For a number, as for free text, the completion offers nothing after the option, so the user is
// not shown unrelated words.
const Option kSearchOrderOption = {
    .name = "--search-order",
    .value = ValueKind::Number,
    .value_name = "DIGITS",
    .help = "what if the scope's cached search order were DIGITS: one to four digits, 0 the object "
            "itself, 1 its groups, 2 its containers (as \"DM:Search Order\" holds them), such as "
            "210; the lookups read a private copy of the cache holding it (the cache itself is "
            "not written)",
};

const Option kCeilingOption = {
    .name = "--ceiling",
    .value = ValueKind::Text,
    .value_name = "NAME",
    .help = "what if the scope's cached context ceiling were NAME (\"[Root]\": no limit), in a "
            "private copy of the cache as for --search-order; NAME should be a container of the "
            "object (a warning, exit 3, when it is not)",
};

const Option kStrictOption = {
    .name = "--strict",
    .help = "take the warnings that the question looks wrong (an object not in the directory, a "
            "class that no package or policy has, a ceiling that is no container of the object) "
            "as errors: exit 1 instead of 3",
};


namespace {

// Not part of any command's own list: the help and the man page add it after the command's
// options, and the completion adds the name itself.
const Option kHelpOption = {.name = "--help", .help = "this help"};

// ------------------------------------------------- the tool as a whole

struct ExitStatus {
    int status;
    const char *meaning;
};

// One table for both ToolHelp and the man page, so the two cannot differ. The help prints the
// numbers in a column one digit wide.
const ExitStatus kExitStatuses[] = {
    {0, "the library returned 0 (directory check: no error found; plan: no change)"},
    {1, "the library returned a failure code, a directory file or server could not be read, or "
        "(directory check) an error was found; with --strict also what would be 3; plan: changes"},
    {2, "the command line is wrong; plan: any trouble (also a directory that cannot be read)"},
    {3, "answered, but the question looks wrong: the object is not in the directory, no package or "
        "policy of the directory has the class asked for, or --ceiling names no container of the "
        "object (each a warning in the text and the JSON)"},
};

// A name and its explanation, used for environment variables as well as for files.
struct Setting {
    const char *name;
    const char *meaning;
};

const Setting kEnvironment[] = {
    {"QM_DIRECTORY",
     "the directory the commands read: directory files, or an ldap://, ldaps:// or ldapi:// URI "
     "of a server (separated by ';' on Windows, ':' elsewhere); without it the bundled sample"},
    {"QM_REGISTRY",
     "Linux build: the registry store (SQLite) of the search-policy cache; without it "
     "$XDG_STATE_HOME/qmutil/registry.sqlite (~/.local/state/qmutil/registry.sqlite)"},
    {"QM_LDAP_BIND_DN", "the DN the LDAP store binds as to read (anonymous without it)"},
    {"QM_LDAP_PASSWORD_FILE", "the file that holds the reading bind's password alone"},
    {"QM_LDAP_SETTINGS", "a file of key = value lines of the LDAP store (binds, time-outs, TLS, mapping)"},
    {"QM_TRACE_FILE", "where --trace writes the library's trace lines (else stderr)"},
    {"QM_ACP", "Linux build: the ANSI code page of the Win32 stand-in (the cached ceiling's form)"},
    {"SOURCE_DATE_EPOCH", "report: the time the report gives (seconds since 1970, UTC) instead of now"},
    {"QM_REPORT_HOST", "report: the host name the report gives instead of this machine's"},
};

// The two registry paths are joined from neighbouring string literals, so the key macros must
// expand to literals. Their backslashes are escaped when the man page is written.
const Setting kFiles[] = {
    {"share/qmutil/examples/corp.json", "the sample directory, beside the installed program (../share)"},
    {"share/qmutil/schema/", "the LDAP schema qmutil.ldif and the built-in attribute map qmutil-attributes.map"},
    {"$XDG_STATE_HOME/qmutil/registry.sqlite", "Linux build: the default registry store"},
    {"HKEY_LOCAL_MACHINE\\" QM_WORKSTATION_SEARCH_POLICY_KEY, "the workstation scope's cache entry"},
    {"HKEY_LOCAL_MACHINE\\" QM_USER_SEARCH_POLICY_KEY, "the user scope's cache entry"},
};

// Broken into lines by hand, because ToolHelp prints it without wrapping. In the man page its
// blank line starts a new paragraph and the other line breaks are filled.
const char kToolDescription[] =
    "Runs the QMUTIL library on a directory file (by default the bundled\n"
    "sample directory) or a directory server, and prints what it returns.\n"
    "\n"
    "Every command prints the library's result code with its name and takes\n"
    "--json (one JSON document on stdout); resolve and schedule take\n"
    "--explain (how the library searched, place by place); resolve,\n"
    "schedule and report take --search-order/--ceiling (what if the cached\n"
    "search policy were another: the lookups read a private copy of the\n"
    "cache); report puts the lookups of a workstation and its user\n"
    "together (also as an HTML page).";

// Printed in the man page only, between .nf and .fi. The closing line feed is needed, as .fi must
// start a line of its own.
const char kExamples[] =
    "qmutil resolve \"CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp\" --package-class \"Workstation Package\" "
    "--policy-class \"Workstation Policy\" --explain\n"
    "qmutil report \"CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp\" --user \"CN=Alice.OU=East.OU=Sales.O=Corp\" "
    "--html report.html\n"
    "qmutil show-cache --scope workstation\n"
    "qmutil attr \"CN=Alice.OU=East.OU=Sales.O=Corp\" \"Group Membership\" --all\n"
    "qmutil directory check; echo \"exit $?\"\n";

constexpr size_t kHelpWidth = 78;
// Where the help of an option starts, unless the option and its value name are too long for it.
constexpr size_t kHelpColumn = 20;

// `text` wrapped at blanks to lines of at most kHelpWidth, the first
// starting at column `first`, the others indented to `indent`.
std::string Wrapped(const std::string &text, size_t first, size_t indent)
{
    // `column` follows where the next character would go, starting from what the caller has
    // already written on the line. A word that would end at column 79, such as 8 letters after a
    // blank at column 70, moves to the next line.
    std::string out;
    size_t column = first;
    size_t at = 0;
    bool line_empty = true;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // Steps over the blank; after the last word this goes past the end, which stops the loop.
        at = end + 1;
        // Several blanks in a row give empty words, which are dropped, so they shrink to one
        // blank.
        if (word.empty()) continue;
        // The first word on a line is exempt from the limit: a word longer than a whole line
        // stands alone and runs over, where a break before it would gain nothing.
        if (!line_empty && column + 1 + word.size() > kHelpWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        line_empty = false;
    }
    return out;
}

// The option as the help shows it, such as "--directory FILE"; an option that takes no value is
// shown by its name alone.
std::string OptionHead(const Option &option)
{
    std::string head = option.name;
    if (option.value != ValueKind::None) head += std::string(" ") + option.value_name;
    return head;
}

std::string HelpOfOptions(const OptionList &options)
{
    std::string out;
    for (const Option *option : options) {
        std::string line = "  " + OptionHead(*option);
        // "  --directory FILE" is 18 characters long and is padded to exactly 20. "
        // --search-order DIGITS" has 23, so it gets two blanks and its help starts at column 25,
        // while the following lines return to column 20.
        line += line.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
        out += line + Wrapped(option->help, line.size(), kHelpColumn) + "\n";
    }
    return out;
}

// A text with its place holder: {schema}, the folder of the LDAP schema
// (where this program finds it; in the man page where it is installed).
std::string Placed(const char *text, bool man)
{
    std::string out = text;
    const std::string holder = "{schema}";
    const size_t at = out.find(holder);
    // The man page gets a fixed path, so its text does not depend on where the program that writes
    // it is installed. Only the first place holder in a text is replaced.
    if (at != std::string::npos) out.replace(at, holder.size(), man ? "PREFIX/share/qmutil/schema" : SchemaFolder());
    return out;
}

// Makes sure that a text which is not empty ends with a line feed. RoffParagraphs relies on that
// to find the end of the last line.
std::string Paragraphs(const char *text, bool man = false)
{
    std::string out = Placed(text, man);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

std::string HelpOfOne(const std::string &full_name, const Command &command)
{
    std::string help;
    for (size_t i = 0; i < command.synopsis.size(); ++i) {
        // Both leads have the same width, so the forms of a command line up under each other.
        // Wrapped arguments are indented to the end of the lead: 22 columns for "usage: qmutil
        // resolve ".
        const std::string lead = (i == 0 ? "usage: qmutil " : "       qmutil ") + full_name + " ";
        help += lead + Wrapped(command.synopsis[i], lead.size(), lead.size()) + "\n";
    }
    help += "\n" + Paragraphs(command.description);
    help += "\nOptions:\n" + HelpOfOptions(command.options) + HelpOfOptions({&kHelpOption});
    // The notes are an empty string when there are none, not a null pointer; the test saves the
    // extra blank line.
    if (command.notes[0] != 0) help += "\n" + Paragraphs(command.notes);
    help += "\n" + Paragraphs(command.exit_status);
    return help;
}

// ---------------------------------------------------------------- roff

// Text for roff: backslashes and hyphens escaped, a line that would start
// with a request shielded.
std::string Roff(const std::string &text)
{
    std::string out;
    // The text is taken to start a line. Where it does not, the shield does no harm, since \&
    // prints nothing and takes no room.
    bool line_start = true;
    // Unescaped, a backslash would start a roff escape, and a hyphen could be set as a typographic
    // one that does not work when an option is copied from the page.
    for (char c : text) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        line_start = c == '\n';
    }
    return out;
}

// Paragraphs as roff: a blank line between paragraphs becomes .PP; an
// indented line (a table or an example) is set as it is.
std::string RoffParagraphs(const char *text)
{
    std::string out;
    std::string line;
    // True between a written .nf and its .fi, so that each block of indented lines is opened and
    // closed once.
    bool verbatim = false;
    const std::string all = Paragraphs(text, true);
    size_t at = 0;
    while (at < all.size()) {
        // Finds a line feed each time, because Paragraphs ends the text with one.
        size_t end = all.find('\n', at);
        line = all.substr(at, end - at);
        at = end + 1;
        // The first character alone decides, and a line that is just one blank does not count as
        // indented.
        const bool indented = line.size() > 1 && line[0] == ' ';
        if (indented && !verbatim) {
            out += ".nf\n";
            verbatim = true;
        } else if (!indented && verbatim) {
            // A blank line is not indented, so it ends the block as well; .fi must come before the
            // .PP that follows, or the next paragraph would be set unfilled.
            out += ".fi\n";
            verbatim = false;
        }
        if (line.empty()) out += ".PP\n";
        else out += Roff(line) + "\n";
    }
    // A text that ends in an indented block would otherwise leave filling switched off for the
    // rest of the page.
    if (verbatim) out += ".fi\n";
    return out;
}

// After .TP roff takes the next line as the tag and the text after it as the indented body, so the
// name with its value must stay on one line and the help start on the next.
std::string RoffOptions(const OptionList &options)
{
    std::string out;
    for (const Option *option : options) {
        out += ".TP\n\\fB" + Roff(option->name) + "\\fR";
        if (option->value != ValueKind::None) out += std::string(" \\fI") + option->value_name + "\\fR";
        out += "\n" + Roff(option->help) + "\n";
    }
    return out;
}

// The man page's counterpart of HelpOfOne, with the same parts in the same order; a new part of a
// command must be added to both.
std::string RoffCommand(const std::string &full_name, const Command &command)
{
    std::string out = ".SS " + Roff(full_name) + "\n";
    // Each form stands in a block of its own, so it is not filled together with the next one.
    for (const char *form : command.synopsis)
        out += ".nf\n\\fBqmutil " + Roff(full_name) + "\\fR " + Roff(form) + "\n.fi\n";
    out += ".PP\n" + RoffParagraphs(command.description);
    out += ".PP\nOptions of " + Roff(full_name) + ":\n" + RoffOptions(command.options) + RoffOptions({&kHelpOption});
    if (command.notes[0] != 0) out += ".PP\n" + RoffParagraphs(command.notes);
    out += ".PP\n" + RoffParagraphs(command.exit_status);
    return out;
}

// ------------------------------------------------------------- bash

std::string Joined(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

// Writes one branch of the script's case over the command. The branch first deals with the word
// after an option that takes a value, then sets the `options` and `files` that the end of the
// script offers.
std::string CompletionCase(const std::string &full_name, const Command &command)
{
    std::vector<std::string> names, files, scopes, free_values;
    for (const Option *option : command.options) {
        names.push_back(option->name);
        // Sorts the options by what may follow them. One that takes no value goes into `names`
        // alone, so the word after it is completed as usual.
        if (option->value == ValueKind::File) files.push_back(option->name);
        else if (option->value == ValueKind::Scope) scopes.push_back(option->name);
        else if (option->value != ValueKind::None) free_values.push_back(option->name);
    }
    names.push_back("--help");
    std::string out = "        \"" + full_name + "\")\n";
    out += "            case $prev in\n";
    // Makes a bash pattern that matches any of the names, such as --directory|--registry.
    auto alternatives = [](const std::vector<std::string> &list) {
        std::string joined;
        for (const std::string &name : list) joined += (joined.empty() ? "" : "|") + name;
        return joined;
    };
    // Each line is written only for a list with names in it, as an empty pattern would be a syntax
    // error in bash. The `return` in it keeps the script from going on to offer options where a
    // value is due.
    if (!scopes.empty())
        out += "                " + alternatives(scopes) +
               ") COMPREPLY=($(compgen -W \"user workstation\" -- \"$cur\")); return ;;\n";
    if (!files.empty()) out += "                " + alternatives(files) + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    // Matches the option but sets no reply: the value is the user's own text, and offering option
    // names there would mislead.
    if (!free_values.empty()) out += "                " + alternatives(free_values) + ") return ;;\n";
    out += "            esac\n";
    out += "            options=\"" + Joined(names) + "\"\n";
    // Any text would do, since the script only tests whether `files` is empty.
    if (command.file_arguments) out += "            files=1\n";
    out += "            ;;\n";
    return out;
}

} // namespace

std::string ToolHelp()
{
    std::string help = "usage: qmutil COMMAND [ARGUMENTS] [OPTIONS]\n"
                       "       qmutil COMMAND --help\n"
                       "       qmutil --version [--json]\n"
                       "\n" +
                       Paragraphs(kToolDescription) + "\nCommands:\n";
    for (const Command *command : ToolCommands()) {
        std::string name = command->name;
        // At least one blank follows the name. "resolve" grows from 7 to 11 characters, which with
        // the two blanks before it puts the summary at column 13, the same column its wrapped
        // lines use.
        name.resize(std::max<size_t>(name.size() + 1, 11), ' ');
        help += "  " + name + Wrapped(command->summary, 2 + name.size(), 13) + "\n";
    }
    help += "\nExit status:\n";
    for (const ExitStatus &status : kExitStatuses)
        help += "  " + std::to_string(status.status) + "  " + Wrapped(status.meaning, 5, 5) + "\n";
    return help;
}

// A command with actions is only a group: its help is that of its actions, one after the other
// with a blank line between. The text is taken from the actions' own declarations, so what the
// group itself declares is not printed here.
std::string CommandHelp(const Command &command)
{
    if (command.actions.empty()) return HelpOfOne(command.name, command);
    std::string help;
    for (const Command *action : command.actions) {
        if (!help.empty()) help += "\n";
        help += HelpOfOne(std::string(command.name) + " " + action->name, *action);
    }
    return help;
}

// Puts the page together from the same tables and command declarations as the help screens, so an
// option or command added there appears here too. Each piece ends with a line feed, because the
// roff request that follows must start a line.
std::string ManPage()
{
    std::string page = ".\\\" The qmutil tool's man page, written by `qmutil --man` from the tool's own\n"
                       ".\\\" declaration of its commands and options.\n";
    // The date is left empty, so the page does not change with the day on which it is written.
    page += ".TH QMUTIL 1 \"\" \"qmutil " QMUTIL_VERSION_STRING "\" \"User Commands\"\n";
    page += ".SH NAME\nqmutil \\- runs the QMUTIL library on a directory from the command line\n";
    page += ".SH SYNOPSIS\n";
    // The synopsis shows all forms of all commands; a command with actions is listed by its
    // actions, since it cannot be described by a form of its own.
    for (const Command *command : ToolCommands()) {
        if (command->actions.empty()) {
            for (const char *form : command->synopsis)
                page += ".nf\n\\fBqmutil " + Roff(command->name) + "\\fR " + Roff(form) + "\n.fi\n";
        } else {
            for (const Command *action : command->actions)
                for (const char *form : action->synopsis)
                    page += ".nf\n\\fBqmutil " + Roff(command->name) + " " + Roff(action->name) + "\\fR " +
                            Roff(form) + "\n.fi\n";
        }
    }
    page += ".nf\n\\fBqmutil\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR\n.fi\n";
    page += ".nf\n\\fBqmutil \\-\\-version\\fR [\\fB\\-\\-json\\fR]\n.fi\n";
    page += ".SH DESCRIPTION\n" + RoffParagraphs(kToolDescription);
    page += ".SH COMMANDS\n";
    // The same walk again, now with the full description and options of each command or action.
    for (const Command *command : ToolCommands()) {
        if (command->actions.empty()) {
            page += RoffCommand(command->name, *command);
        } else {
            for (const Command *action : command->actions)
                page += RoffCommand(std::string(command->name) + " " + action->name, *action);
        }
    }
    page += ".SH OPTIONS\nThe options each command takes are listed with it under COMMANDS; these "
            "are shared by several:\n";
    // Joined only for this section; the commands list these options again among their own.
    page += RoffOptions(Options({{&kJsonOption, &kStrictOption, &kScopeOption, &kRegistryOption},
                                 kWhatIfOptions, kDirectoryOptions, {&kHelpOption}}));
    page += ".TP\n\\fB\\-\\-version\\fR\nthe version (QMUTIL_VERSION_STRING of qmutil.h)\n";
    page += ".SH ENVIRONMENT\n";
    for (const Setting &setting : kEnvironment)
        page += ".TP\n\\fB" + Roff(setting.name) + "\\fR\n" + Roff(setting.meaning) + "\n";
    page += ".SH FILES\n";
    for (const Setting &file : kFiles)
        page += ".TP\n\\fI" + Roff(file.name) + "\\fR\n" + Roff(file.meaning) + "\n";
    page += ".SH EXIT STATUS\n";
    for (const ExitStatus &status : kExitStatuses)
        page += ".TP\n\\fB" + std::to_string(status.status) + "\\fR\n" + Roff(status.meaning) + "\n";
    // The examples go through Roff as well: their options are full of hyphens, and these must stay
    // plain ones to be copied into a shell.
    page += ".SH EXAMPLES\n.nf\n" + Roff(kExamples) + ".fi\n";
    page += ".SH SEE ALSO\n\\fBldapadd\\fR(1), \\fBslapd\\fR(8); the header \\fIqmutil.h\\fR (the exports, "
            "their result codes, QM_RESULT_TABLE); README.md and docs/settings.md of the source tree\n";
    return page;
}

// Writes a script whose lists are fixed when it is made, so it must be written anew when commands
// or options change.
std::string BashCompletion()
{
    std::vector<std::string> names;
    for (const Command *command : ToolCommands()) names.push_back(command->name);
    // _init_completion comes from the bash-completion package. Where it is missing, the script
    // fills the same four variables from the COMP_ variables that bash itself sets.
    std::string out = "# bash completion of qmutil, written by `qmutil --bash-completion` from the\n"
                      "# tool's own declaration of its commands and options.\n"
                      "_qmutil()\n"
                      "{\n"
                      "    local cur prev words cword\n"
                      "    _init_completion 2>/dev/null || {\n"
                      "        cur=${COMP_WORDS[COMP_CWORD]}\n"
                      "        prev=${COMP_WORDS[COMP_CWORD-1]}\n"
                      "        words=(\"${COMP_WORDS[@]}\")\n"
                      "        cword=$COMP_CWORD\n"
                      "    }\n"
                      "    local commands=\"" + Joined(names) + "\"\n"
                      "    if [[ $cword -eq 1 ]]; then\n"
                      "        COMPREPLY=($(compgen -W \"$commands --help --version\" -- \"$cur\"))\n"
                      "        return\n"
                      "    fi\n"
                      "    local command=${words[1]} options=\"\" files=\"\"\n";
    for (const Command *command : ToolCommands()) {
        // Only commands with actions need this step. For them the second word is completed from
        // the actions, and from the third word on `command` becomes both words, such as "directory
        // check".
        if (command->actions.empty()) continue;
        std::vector<std::string> actions;
        for (const Command *action : command->actions) actions.push_back(action->name);
        out += std::string("    if [[ $command == ") + command->name + " ]]; then\n"
               "        if [[ $cword -eq 2 ]]; then\n"
               "            COMPREPLY=($(compgen -W \"" + Joined(actions) + " --help\" -- \"$cur\"))\n"
               "            return\n"
               "        fi\n"
               "        command=\"" + command->name + " ${words[2]}\"\n"
               "    fi\n";
    }
    // Must follow the blocks above, since the labels of the branches are full names and match only
    // once the action has been joined to `command`.
    out += "    case $command in\n";
    for (const Command *command : ToolCommands()) {
        if (command->actions.empty()) {
            out += CompletionCase(command->name, *command);
        } else {
            for (const Command *action : command->actions)
                out += CompletionCase(std::string(command->name) + " " + action->name, *action);
        }
    }
    // --version stands where a command would, so it gets its own branch. After the case, a word
    // that starts with a hyphen is completed from the options, and any other word from file names
    // if the command takes files.
    out += "        --version) options=\"--json\" ;;\n"
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    elif [[ -n $files ]]; then\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -F _qmutil qmutil\n";
    return out;
}

} // namespace qmtool
