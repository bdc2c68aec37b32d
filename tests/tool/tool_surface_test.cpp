// The tool's surface told four ways must agree: `qmutil --help`, each
// `COMMAND --help`, the bash completion and the man page (both written by
// the build from the tool's option table), and the parser takes every
// option that the help lists.
#include <map>
#include <regex>
#include <set>

#include "tool_runner.h"

namespace {

using Surface = std::map<std::string, std::set<std::string>>; // command -> options

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Blank lines stay in the list as empty strings, which the readers below need to see where a
// section ends. A newline at the very end of the text adds no extra empty line.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The command names of `qmutil --help`.
std::vector<std::string> CommandsOfToolHelp(const std::string &help)
{
    std::vector<std::string> names;
    bool in_list = false;
    for (const std::string &line : Lines(help)) {
        if (line == "Commands:") {
            in_list = true;
            continue;
        }
        if (!in_list) continue;
        if (line.empty()) break;
        // A name starts in the third column, so "  attr OBJECT" gives "attr": the next space is at
        // 6, and 6 - 2 = 4 characters. A continuation line has a space in that column and is
        // passed over. With no space after the name, the count is huge and substr takes the rest
        // of the line.
        if (line.size() > 2 && line[2] != ' ') names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

// The options of each usage section of a COMMAND --help ("directory
// check" for a command with actions), and the options its synopsis names.
void ReadCommandHelp(const std::string &help, Surface &options, Surface &synopsis_options)
{
    // Further usage lines are indented by seven spaces, the width of "usage: ". Group 2 takes in
    // an action when there is one, so "usage: qmutil directory check FILE" gives "directory check"
    // and the form "FILE". A new action has to be added to this pattern, or its options are filed
    // under the bare command.
    const std::regex usage("^(usage: |       )qmutil ([a-z-]+(?: (?:to-ldif|check))?) (.*)$");
    // Takes "--size" from "  --size N  ...". Two spaces exactly, so the deeper-indented text that
    // continues a description does not count as an option.
    const std::regex option_line("^  (--[a-z-]+)( [A-Z]+)?( |$)");
    const std::regex option_word("(--[a-z-]+)");
    std::string current;
    bool in_options = false;
    for (const std::string &line : Lines(help)) {
        std::smatch match;
        if (std::regex_match(line, match, usage)) {
            current = match[2];
            // The bare lookup creates the entry, so a command that lists no options still takes
            // part in the comparison.
            options[current];
            // Kept in a named string because the regex iterator holds iterators into it for the
            // whole loop.
            const std::string form = match[3];
            for (auto word = std::sregex_iterator(form.begin(), form.end(), option_word); word != std::sregex_iterator();
                 ++word)
                synopsis_options[current].insert((*word)[1]);
            in_options = false;
            continue;
        }
        if (line == "Options:") {
            in_options = true;
            continue;
        }
        // The first blank line closes the list; a dashed word in later prose or examples is not
        // taken for an option.
        if (in_options && line.empty()) in_options = false;
        if (in_options && std::regex_search(line, match, option_line)) options[current].insert(match[1]);
    }
}

// The completion's option list of each command.
Surface ReadCompletion(const std::string &script, std::set<std::string> &commands)
{
    Surface surface;
    // The shape of a case label in the generated script, eight spaces of indent included. A change
    // in the script's layout leaves the result empty, and the test then fails on the first
    // command.
    const std::regex case_line("^        \"([a-z -]+)\"\\)$");
    const std::regex options_line("^            options=\"([^\"]*)\"$");
    const std::regex commands_line("^    local commands=\"([^\"]*)\"$");
    std::string current;
    for (const std::string &line : Lines(script)) {
        std::smatch match;
        if (std::regex_match(line, match, commands_line)) {
            std::istringstream words(match[1].str());
            for (std::string word; words >> word;) commands.insert(word);
        } else if (std::regex_match(line, match, case_line)) {
            current = match[1];
        } else if (std::regex_match(line, match, options_line)) {
            std::istringstream words(match[1].str());
            // Belongs to the last case label seen, so the label must come before its options line.
            // An empty options string creates no entry, and the command then counts as lacking.
            for (std::string word; words >> word;) surface[current].insert(word);
        }
    }
    return surface;
}

// Roff's escapes undone where the man page names an option or a command.
std::string Unroff(std::string text)
{
    // Only the backslash goes, and the search resumes at the hyphen left behind: "\-\-all" becomes
    // "-\-all", then "--all".
    for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
    return text;
}

// The man page's sections, and the options listed under each command's
// subsection of COMMANDS.
Surface ReadManPage(const std::string &page, std::vector<std::string> &sections)
{
    Surface surface;
    // Matches a tag line such as \fB--size\fR N; the hyphens are already plain because Unroff has
    // run on the line.
    const std::regex option_tag("^\\\\fB(--[a-z-]+)\\\\fR.*$");
    std::string section, current;
    bool tag_next = false;
    for (const std::string &raw : Lines(page)) {
        const std::string line = Unroff(raw);
        if (line.rfind(".SH ", 0) == 0) {
            section = line.substr(4);
            sections.push_back(section);
            // Without this, the last command's name would carry over into the next section.
            current.clear();
            continue;
        }
        if (section != "COMMANDS") continue;
        if (line.rfind(".SS ", 0) == 0) {
            current = line.substr(4);
            surface[current];
            continue;
        }
        if (line == ".TP") {
            tag_next = true;
            continue;
        }
        std::smatch match;
        if (tag_next && std::regex_match(line, match, option_tag)) surface[current].insert(match[1]);
        // The tag of a .TP entry is the one line right after it, so the flag lasts for a single
        // line. An option in bold within a description is therefore not counted as listed.
        tag_next = false;
    }
    return surface;
}

// Sets are compared as one string each, so that a failure prints two readable lists. The set's
// sorting makes the order in which a source lists its options irrelevant.
std::string Listed(const std::set<std::string> &names)
{
    std::string out;
    for (const std::string &name : names) out += " " + name;
    return out;
}

TEST_F(ToolTest, HelpCompletionAndManPageAgree)
{
    const ToolRun tool_help = Run({"--help"});
    ASSERT_EQ(tool_help.status, 0) << Shown(tool_help);
    const std::vector<std::string> commands = CommandsOfToolHelp(tool_help.out);
    // A floor for the parsing itself: with an empty list the loops below would check nothing and
    // still pass. Lower it if commands are removed.
    ASSERT_GE(commands.size(), 9u) << tool_help.out;
    EXPECT_TRUE(Contains(tool_help.out, "\n  3  answered, but the question looks wrong")) << tool_help.out;

    Surface help, synopsis;
    for (const std::string &command : commands) {
        const ToolRun run = Run({command, "--help"});
        ASSERT_EQ(run.status, 0) << Shown(run);
        ReadCommandHelp(run.out, help, synopsis);
    }

    std::set<std::string> completion_commands;
    const Surface completion = ReadCompletion(ReadWhole(QM_TOOL_COMPLETION), completion_commands);
    // These are the top-level words, "directory" for instance, while the keys of the Surface maps
    // also carry the action, as in "directory check".
    EXPECT_EQ(completion_commands, std::set<std::string>(commands.begin(), commands.end()));

    std::vector<std::string> sections;
    const Surface man = ReadManPage(ReadWhole(QM_TOOL_MAN_PAGE), sections);
    const std::vector<std::string> expected_sections = {"NAME",        "SYNOPSIS", "DESCRIPTION", "COMMANDS",
                                                        "OPTIONS",     "ENVIRONMENT", "FILES",   "EXIT STATUS",
                                                        "EXAMPLES",    "SEE ALSO"};
    EXPECT_EQ(sections, expected_sections);

    // Every command of the help (each action of one with actions) is in
    // the completion and the man page with the same options.
    ASSERT_GE(help.size(), commands.size());
    for (const auto &[command, options] : help) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(options.count("--help")) << "no --help in the help of " << command;
        // Asserted, not expected, because at() on the next line throws for an absent key.
        ASSERT_TRUE(completion.count(command)) << "the completion lacks " << command;
        EXPECT_EQ(Listed(completion.at(command)), Listed(options));
        ASSERT_TRUE(man.count(command)) << "the man page lacks " << command;
        EXPECT_EQ(Listed(man.at(command)), Listed(options));
        for (const std::string &named : synopsis[command])
            EXPECT_TRUE(options.count(named)) << "the synopsis names " << named << ", which the options lack";
    }
    // The loop shows that each command of the help is in both sources. Equal sizes then rule out a
    // command that only the completion or the man page has.
    EXPECT_EQ(completion.size(), help.size());
    EXPECT_EQ(man.size(), help.size());
}

// The parser takes what the help lists, and nothing else.
TEST_F(ToolTest, ParserTakesTheOptionsTheHelpLists)
{
    const ToolRun tool_help = Run({"--help"});
    Surface help, synopsis;
    for (const std::string &command : CommandsOfToolHelp(tool_help.out)) ReadCommandHelp(Run({command, "--help"}).out, help, synopsis);
    for (const auto &[command, options] : help) {
        std::vector<std::string> words;
        std::istringstream in(command);
        // "directory check" must reach the tool as two arguments, not as one with a space in it.
        for (std::string word; in >> word;) words.push_back(word);
        for (const std::string &option : options) {
            if (option == "--help") continue;
            std::vector<std::string> arguments = words;
            // The option goes in bare, without its value or the command's operands, so the run may
            // well fail. Only the complaint about an unknown option would show that the parser
            // does not have it.
            arguments.push_back(option);
            const ToolRun run = Run(arguments);
            EXPECT_FALSE(Contains(run.err, "unknown option")) << command << " " << option << "\n" << Shown(run);
        }
        std::vector<std::string> arguments = words;
        arguments.push_back("--no-such-option");
        const ToolRun run = Run(arguments);
        // Checked for each action as well as each command, since an action may parse its own
        // options. 2 is the exit status of a usage error.
        EXPECT_EQ(run.status, 2) << Shown(run);
        EXPECT_TRUE(Contains(run.err, "unknown option --no-such-option")) << Shown(run);
    }
}

} // namespace
