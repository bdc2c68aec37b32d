// The README's tour of the tool, replayed: every "$ qmutil ..." line of the
// tour is run in order on one fresh registry store, and what it prints must
// be what the README shows below it.
#include <algorithm>

#include "tool_runner.h"

namespace {

struct TourStep {
    std::string command;            // as the README shows it
    std::vector<std::string> words; // the arguments after "qmutil"
    bool echoes_exit = false;       // ends in `; echo "exit $?"`
    std::string expected;
};

// Words of a command line quoted the way the tour quotes: blanks between
// words, double quotes around words with blanks.
std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word.push_back(c);
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

std::vector<TourStep> TourOfReadme(const std::string &readme)
{
    std::vector<TourStep> steps;
    const size_t start = readme.find("\n## A tour of the tool");
    if (start == std::string::npos) return steps;
    const size_t end = readme.find("\n## ", start + 1);
    std::istringstream tour(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string line;
    bool in_block = false;
    TourStep *step = nullptr;
    while (std::getline(tour, line)) {
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block;
            step = nullptr;
            continue;
        }
        if (!in_block) continue;
        if (line.rfind("$ qmutil ", 0) == 0) {
            steps.emplace_back();
            step = &steps.back();
            std::string command = line.substr(2);
            // Continuation lines end in a backslash.
            while (!command.empty() && command.back() == '\\' && std::getline(tour, line)) {
                command.pop_back();
                size_t first = line.find_first_not_of(' ');
                command += line.substr(first == std::string::npos ? line.size() : first);
            }
            step->command = command;
            const std::string echo = "; echo \"exit $?\"";
            if (command.size() > echo.size() &&
                command.compare(command.size() - echo.size(), echo.size(), echo) == 0) {
                step->echoes_exit = true;
                command.erase(command.size() - echo.size());
            }
            step->words = Words(command);
            step->words.erase(step->words.begin()); // "qmutil"
            continue;
        }
        if (step != nullptr) step->expected += line + "\n";
    }
    return steps;
}

// Runs the README's tour with RUN (after SET has given each setting that the
// tour exports), each step with what the tool printed for it (and "exit N"
// where the step echoes its status) handed to COMPARE.
template <typename Run, typename Set, typename Compare> void ReplayTour(Run run_tool, Set set, Compare compare)
{
    const std::string readme = ReadWhole(std::string(QM_EXAMPLES_DIR) + "/../README.md");
    const std::vector<TourStep> steps = TourOfReadme(readme);
    ASSERT_GE(steps.size(), 10u) << "the README's tour was not found";
    // The settings the tour exports before it starts (the report's time and
    // host): NAME=VALUE words of its "export SOURCE_DATE_EPOCH=..." line.
    const size_t exported = readme.find("\nexport SOURCE_DATE_EPOCH=");
    ASSERT_NE(exported, std::string::npos) << "the tour fixes no report time";
    std::istringstream settings(readme.substr(exported + 8, readme.find('\n', exported + 1) - exported - 8));
    for (std::string word; settings >> word && word != "#";) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos) set(word.substr(0, equals), word.substr(equals + 1));
    }
    for (const TourStep &step : steps) {
        SCOPED_TRACE(step.command);
        ToolRun run = run_tool(step.words);
        std::string shown = run.out + run.err;
        if (step.echoes_exit) shown += "exit " + std::to_string(run.status) + "\n";
        compare(step, shown);
    }
}

TEST_F(ToolTest, ReadmeTourGivesWhatTheReadmeSays)
{
    ReplayTour([this](const std::vector<std::string> &words) { return Run(words); },
               [this](const std::string &name, const std::string &value) { SetEnvironment(name, value); },
               [](const TourStep &step, const std::string &shown) { EXPECT_EQ(shown, step.expected); });
}

// What names the directory (the --explain and report headers, the check's
// first line) says which store answered; the rest must be the same over any
// store. A check lists its findings in the order the store lists the
// objects (a server's own order): those are compared as a set.
std::string WithoutDirectoryName(const std::string &text, bool findings_as_a_set)
{
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> out;
    while (std::getline(lines, line)) {
        for (const char *start : {"Directory: ", "directory: ", "check of "})
            if (line.rfind(start, 0) == 0) line = std::string(start) + "...";
        out.push_back(line);
    }
    if (findings_as_a_set) std::sort(out.begin(), out.end());
    std::string joined;
    for (const std::string &each : out) joined += each + "\n";
    return joined;
}

// The same tour over a test server (as tool_tests_over_ldap, _over_389 or
// _over_ad, which name it in QM_DIRECTORY and QM_LDAP_SETTINGS): each
// command loads the sample into the server's tree CORP below the suite's
// base and reads it from there, and prints what the README shows for the
// sample file.
TEST_F(ToolTest, ReadmeTourOverATestServerGivesWhatTheSampleFileGives)
{
    const char *outside = std::getenv("QM_DIRECTORY");
    if (outside == nullptr || std::string(outside).rfind("ldap", 0) != 0)
        GTEST_SKIP() << "runs over a test server (tool_tests_over_ldap, _over_389, _over_ad)";
    SetEnvironment("QM_DIRECTORY", std::string(outside) + "????x-tree=CORP:" + QM_EXAMPLES_DIR + "/corp.json");
    ReplayTour([this](const std::vector<std::string> &words) { return Run(words); },
               [this](const std::string &name, const std::string &value) { SetEnvironment(name, value); },
               [](const TourStep &step, const std::string &shown) {
        const bool check = step.command.rfind("qmutil directory check", 0) == 0;
        EXPECT_EQ(WithoutDirectoryName(shown, check), WithoutDirectoryName(step.expected, check));
    });
}

} // namespace
