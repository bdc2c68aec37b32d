// A question that looks wrong gets an answer marked as such: the object is
// not in the directory, no reference of the directory has the class asked
// for (the nearest classes named), or --ceiling names no container of the
// object. Each is a warning in the text and the JSON and exit status 3;
// --strict makes it 1.
#include "tool_runner.h"

namespace {

// Plain substring search, case-sensitive; an empty part is found in every text, so an expected
// string left empty would pass unnoticed.
bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The object's own name comes first and its containers follow from the nearest outwards: OU=Lab,
// OU=East, OU=Sales, O=Corp. The ceilings in the cases below are right or wrong by this list.
const std::string kWorkstation = "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp";

// One question, asked three times by the loop: as text, with --json and with --strict. The
// arguments therefore hold neither of those two options.
struct QuestionCase {
    const char *what;
    std::vector<std::string> arguments;
    std::string kind;    // the JSON warning's kind
    std::string warning; // part of the text's warning line
};

// Pins the contract of a doubtful question over three runs of each row: status 3 as text, status 3
// with a warning of the right kind as JSON, and status 1 with --strict.
TEST_F(ToolTest, QuestionsThatLookWrongAreWarnedOfAndExitThree)
{
    // Each row spoils one part of a question that is otherwise right: "Est" for "East", "Polcy"
    // for "Policy", or a ceiling from another branch. Some rows give just a piece of the warning
    // line, so the rest of that line is left unchecked for them.
    const std::vector<QuestionCase> cases = {
        {"misspelled object, resolve",
         {"resolve", "CN=WS1.OU=Lab.OU=Est.OU=Sales.O=Corp", "--policy-class", "Workstation Policy"},
         "object-not-in-directory",
         "warning: CN=WS1.OU=Lab.OU=Est.OU=Sales.O=Corp is not in the directory (-601 no such object)"},
        {"misspelled object, schedule",
         {"schedule", "CN=WS1.OU=Lab.OU=Est.OU=Sales.O=Corp"},
         "object-not-in-directory",
         "is not in the directory (-601 no such object)"},
        {"misspelled object, report",
         {"report", "CN=WS1.OU=Lab.OU=Est.OU=Sales.O=Corp"},
         "object-not-in-directory",
         "warning: CN=WS1.OU=Lab.OU=Est.OU=Sales.O=Corp is not in the directory"},
        {"unknown policy class",
         {"resolve", kWorkstation, "--policy-class", "Workstation Polcy"},
         "unknown-class",
         "warning: --policy-class \"Workstation Polcy\": no \"DM:Policy\" reference of the directory has this class "
         "(the nearest it has: \"Workstation Policy\""},
        {"unknown package class",
         {"schedule", kWorkstation, "--package-class", "Workstation Pakage"},
         "unknown-class",
         "(the nearest it has: \"Workstation Package\""},
        {"unknown package class, report",
         {"report", kWorkstation, "--workstation-package", "Workstaton Package"},
         "unknown-class",
         "warning: --workstation-package \"Workstaton Package\": no \"DM:Policy\" reference"},
        {"foreign ceiling",
         {"resolve", kWorkstation, "--policy-class", "Workstation Policy", "--ceiling", "OU=Research.O=Corp"},
         "ceiling-not-a-container",
         "warning: --ceiling OU=Research.O=Corp is no container of " + kWorkstation},
        {"foreign ceiling, report",
         {"report", kWorkstation, "--ceiling", "OU=Engineering.O=Corp"},
         "ceiling-not-a-container",
         "warning: --ceiling OU=Engineering.O=Corp is no container of " + kWorkstation},
    };
    for (const QuestionCase &one : cases) {
        SCOPED_TRACE(one.what);
        const ToolRun text = Run(one.arguments);
        EXPECT_EQ(text.status, 3) << Shown(text);
        EXPECT_TRUE(Contains(text.out, one.warning)) << Shown(text);

        // A copy, because the row is const and the strict run below has to start again from the
        // bare arguments.
        std::vector<std::string> json_arguments = one.arguments;
        json_arguments.push_back("--json");
        const ToolRun json = Run(json_arguments);
        EXPECT_EQ(json.status, 3) << Shown(json);
        const nlohmann::json document = json.Json();
        // The document repeats the exit status of the process, so a reader of the JSON alone can
        // tell an answer with a warning from a plain one.
        EXPECT_EQ(document["exit"], 3);
        // Fatal, since the loop below needs an array to walk; a failure here ends the whole test
        // and the remaining rows are not run.
        ASSERT_TRUE(document["warnings"].is_array()) << json.out;
        bool found = false;
        // One warning of the expected kind is enough; further warnings in the same answer do not
        // fail the row.
        for (const auto &warning : document["warnings"]) found = found || warning["kind"] == one.kind;
        EXPECT_TRUE(found) << json.out;

        // Built from the row's own arguments, not from the JSON ones, so that the output is text
        // and the same warning line can be looked for.
        std::vector<std::string> strict_arguments = one.arguments;
        strict_arguments.push_back("--strict");
        const ToolRun strict = Run(strict_arguments);
        EXPECT_EQ(strict.status, 1) << Shown(strict);
        // --strict changes the status but not the place of the warning: it still stands on
        // standard output.
        EXPECT_TRUE(Contains(strict.out, one.warning)) << Shown(strict);
    }
}

// The counterpart of the test above: questions close to the doubtful ones that must stay at status
// 0, so that a check made too eager shows up here.
TEST_F(ToolTest, RightQuestionsGetNoWarning)
{
    // The rows cover a ceiling that is a container of the object, the ceiling [Root], a class name
    // in lower case, which must match "Workstation Policy" without regard to case, and a report
    // with a user.
    for (const std::vector<std::string> &arguments : std::vector<std::vector<std::string>>{
             {"resolve", kWorkstation, "--policy-class", "Workstation Policy", "--ceiling", "OU=East.OU=Sales.O=Corp"},
             {"resolve", kWorkstation, "--policy-class", "Workstation Policy", "--ceiling", "[Root]"},
             {"resolve", kWorkstation, "--policy-class", "workstation policy"},
             {"report", kWorkstation, "--user", "CN=Alice.OU=East.OU=Sales.O=Corp"},
         }) {
        const ToolRun run = Run(arguments);
        EXPECT_EQ(run.status, 0) << Shown(run);
        EXPECT_FALSE(Contains(run.out, "warning:")) << Shown(run);
    }
}

// Without --package-class resolve and schedule follow the scope's package
// class, as report does.
TEST_F(ToolTest, LookupsTakeThePackageClassOfTheScope)
{
    // The scope user is given but no package class, so the answer must name "User Package" by
    // itself. --all asks for the whole list, which makes the count of two policies meaningful.
    const ToolRun user = Run({"resolve", "CN=Alice.OU=East.OU=Sales.O=Corp", "--scope", "user", "--policy-class",
                              "User Policy", "--all", "--json"});
    EXPECT_EQ(user.status, 0) << Shown(user);
    EXPECT_EQ(user.Json()["package_class"], "User Package");
    EXPECT_EQ(user.Json()["policies"].size(), 2u) << user.out;
    // Neither scope nor package class is given here: the workstation's package class is the
    // expected default, and its three actions show that the lookup really used it.
    const ToolRun workstation = Run({"schedule", kWorkstation, "--json"});
    EXPECT_EQ(workstation.status, 0) << Shown(workstation);
    EXPECT_EQ(workstation.Json()["package_class"], "Workstation Package");
    EXPECT_EQ(workstation.Json()["actions"].size(), 3u) << workstation.out;
}

} // namespace
