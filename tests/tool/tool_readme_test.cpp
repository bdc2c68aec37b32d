// The README's tour of the tool, replayed: every "$ qmutil ..." line of the
// tour is run in order on one fresh registry store, and what it prints must
// be what the README shows below it.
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

TEST_F(ToolTest, ReadmeTourGivesWhatTheReadmeSays)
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
        if (equals != std::string::npos) SetEnvironment(word.substr(0, equals), word.substr(equals + 1));
    }
    for (const TourStep &step : steps) {
        SCOPED_TRACE(step.command);
        ToolRun run = Run(step.words);
        std::string shown = run.out + run.err;
        if (step.echoes_exit) shown += "exit " + std::to_string(run.status) + "\n";
        EXPECT_EQ(shown, step.expected);
    }
}

} // namespace
