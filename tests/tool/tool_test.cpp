// The tool's commands on the sample directory: their text, their JSON,
// their exit status and their messages.
#include "tool_runner.h"

namespace {

using nlohmann::json;

// WS1 lies directly in kLab, so expected names below are put together from kLab. These names and
// the values expected of them belong to the sample directory; a change there has to be followed
// here.
const std::string kWorkstation = "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp";
const std::string kLab = "OU=Lab.OU=East.OU=Sales.O=Corp";
const std::string kAlice = "CN=Alice.OU=East.OU=Sales.O=Corp";

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// ------------------------------------------------------------ command line

TEST_F(ToolTest, HelpListsEveryCommand)
{
    ToolRun run = Run({"--help"});
    EXPECT_EQ(run.status, 0) << Shown(run);
    // The newline, the indent and the space after the name tie the match to a command's own line.
    // Otherwise "cache" would be satisfied by "show-cache".
    for (const char *command : {"attr", "hash", "cache", "forget", "show-cache", "resolve", "schedule"})
        EXPECT_TRUE(Contains(run.out, std::string("\n  ") + command + " ")) << command << "\n" << run.out;
    for (const char *command : {"attr", "hash", "cache", "forget", "show-cache", "resolve", "schedule"}) {
        ToolRun help = Run({command, "--help"});
        EXPECT_EQ(help.status, 0) << Shown(help);
        EXPECT_TRUE(Contains(help.out, std::string("usage: qmutil ") + command)) << Shown(help);
        EXPECT_TRUE(Contains(help.out, "--json")) << command;
    }
}

// One wrong command line and what the tool must say to it. The message is matched as a part of the
// hint, so a case may leave out whatever wording it does not care about.
struct UsageCase {
    const char *what;
    std::vector<std::string> arguments;
    const char *message; // part of the one-line hint on stderr
};

// The byte sequences each break UTF-8 differently: ff never occurs in it, c3 needs a continuation
// byte and gets "(", e2 82 stops one byte short, c0 af spells "/" in two bytes, and ed a0 80
// encodes the surrogate D800. Positions in the message count from 1. When adding a case, note that
// a C++ hex escape runs on over following hex digits: "\x82iption" is fine because "i" is not one.
// An empty --scope is a wrong value, not a missing option.
const UsageCase kUsageCases[] = {
    {"no command", {}, "no command given"},
    {"an unknown command", {"lookup"}, "unknown command 'lookup'"},
    {"an unknown option", {"attr", "O=Corp", "Description", "--everything"}, "unknown option --everything"},
    {"a missing attribute", {"attr", "O=Corp"}, "missing ATTRIBUTE"},
    {"a missing policy class", {"resolve", kWorkstation, "--package-class", "Workstation Package"},
     "missing --policy-class"},
    {"an unknown scope of resolve",
     {"resolve", kWorkstation, "--package-class", "P", "--policy-class", "Q", "--scope", "machine"},
     "--scope is user or workstation, not \"machine\""},
    {"an unknown scope of schedule", {"schedule", kWorkstation, "--package-class", "P", "--scope", "2"},
     "--scope is user or workstation"},
    {"an unknown scope of cache", {"cache", kWorkstation, "--scope", "everyone"}, "--scope is user or workstation"},
    {"an unknown scope of forget", {"forget", "--scope", "1"}, "--scope is user or workstation"},
    {"an unknown scope of show-cache", {"show-cache", "--scope", ""}, "--scope is user or workstation"},
    {"a missing scope", {"forget"}, "missing --scope"},
    {"an object that is not UTF-8",
     {"resolve", "CN=\xff.O=Corp", "--package-class", "P", "--policy-class", "Q"}, "OBJECT is not valid UTF-8"},
    {"a class that is not UTF-8",
     {"resolve", kWorkstation, "--package-class", "Work\xc3(", "--policy-class", "Q"},
     "--package-class is not valid UTF-8"},
    {"an attribute name that is not UTF-8", {"attr", "O=Corp", "Descr\xe2\x82iption"}, "ATTRIBUTE is not valid UTF-8"},
    {"an overlong encoding", {"hash", "\xc0\xaf"}, "TEXT is not valid UTF-8 (at byte 1)"},
    {"an encoded surrogate", {"cache", "CN=\xed\xa0\x80.O=Corp", "--scope", "user"}, "OBJECT is not valid UTF-8"},
    {"a size that is no number",
     {"resolve", kWorkstation, "--package-class", "P", "--policy-class", "Q", "--all", "--size", "big"},
     "--size must be a number"},
};

TEST_F(ToolTest, UsageErrorsExitTwoWithAHint)
{
    for (const UsageCase &usage : kUsageCases) {
        SCOPED_TRACE(usage.what);
        ToolRun run = Run(usage.arguments);
        EXPECT_EQ(run.status, 2) << Shown(run);
        EXPECT_TRUE(Contains(run.err, usage.message)) << Shown(run);
        // Each hint also has to point to the help, whichever error it reports.
        EXPECT_TRUE(Contains(run.err, "--help")) << Shown(run);
        // One line of hint, nothing on stdout.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << Shown(run);
        EXPECT_EQ(run.out, "") << Shown(run);
    }
}

// With --json a usage error is still reported as JSON, so a script can parse the answer to a bad
// call too. The document repeats the exit status, and both must be 2.
TEST_F(ToolTest, UsageErrorWithJsonIsAJsonDocumentToo)
{
    ToolRun run = Run({"resolve", "CN=\xff.O=Corp", "--package-class", "P", "--policy-class", "Q", "--json"});
    EXPECT_EQ(run.status, 2) << Shown(run);
    json document = run.Json();
    EXPECT_EQ(document["command"], "resolve");
    EXPECT_EQ(document["error"]["kind"], "usage");
    EXPECT_TRUE(Contains(document["error"]["message"].get<std::string>(), "not valid UTF-8"));
    EXPECT_EQ(document["exit"], 2);
}

// ------------------------------------------------------- directory files

TEST_F(ToolTest, MalformedDirectoryFileIsRefusedNamingThePlace)
{
    // The place is the part of the message that leads a user to the mistake: line and column for a
    // syntax error, object, attribute and value for a bad value.
    struct Case {
        const char *what;
        const char *text;
        const char *place;
    };
    const Case cases[] = {
        {"a syntax error", "{ \"tree\": \"T\",\n  \"objects\": [\n    { \"name\": \"O=T\", ]\n}\n",
         "line 3, column 22: syntax error"},
        {"a bad value", "{ \"tree\": \"T\", \"objects\": [ { \"name\": \"O=T\", \"attributes\": {"
                        " \"Blob\": { \"syntax\": 9, \"values\": [\"0g\"] } } } ] }",
         "object 0 (\"O=T\"), attribute \"Blob\", value 0: bad hex digit"},
        {"no tree", "{ \"objects\": [] }", "\"tree\" missing"},
    };
    for (const Case &bad : cases) {
        SCOPED_TRACE(bad.what);
        // The same path is written anew for each case, so a run sees only the current text.
        const std::string file = Path("broken.json");
        WriteWhole(file, bad.text);
        ToolRun run = Run({"attr", "O=T", "Blob", "--directory", file});
        EXPECT_EQ(run.status, 1) << Shown(run);
        // The whole chain is checked: the command, the reason, the file and the place within the
        // file.
        EXPECT_TRUE(Contains(run.err, "qmutil attr: directory file refused: " + file + ": " + bad.place))
            << Shown(run);
        EXPECT_EQ(run.out, "") << Shown(run);

        // Another command than above, so the refusal is seen to be common to those that read a
        // directory, not special to attr. A refused file is a "failure" with exit 1, in contrast
        // to the "usage" errors with exit 2.
        ToolRun as_json = Run({"resolve", "CN=A.O=T", "--package-class", "P", "--policy-class", "Q",
                               "--directory", file, "--json"});
        EXPECT_EQ(as_json.status, 1) << Shown(as_json);
        json document = as_json.Json();
        EXPECT_EQ(document["error"]["kind"], "failure");
        EXPECT_TRUE(Contains(document["error"]["message"].get<std::string>(), bad.place)) << Shown(as_json);
        EXPECT_EQ(document["exit"], 1);
    }
}

// A file that cannot be opened exits 1, like one that cannot be parsed: the command line itself
// was well formed.
TEST_F(ToolTest, MissingDirectoryFileExitsOne)
{
    ToolRun run = Run({"attr", "O=Corp", "Description", "--directory", Path("absent.json")});
    EXPECT_EQ(run.status, 1) << Shown(run);
    EXPECT_TRUE(Contains(run.err, "absent.json: cannot open the file")) << Shown(run);
}

TEST_F(ToolTest, DirectoryFilesComeFromQmDirectoryWhenNoneIsNamed)
{
    // Both files name the tree SMALL and each holds one object, the second an object below that of
    // the first. Finding "two" therefore shows that the second file of the list was read as well.
    const std::string first = Path("first.json"), second = Path("second.json");
    WriteWhole(first, R"({ "tree": "SMALL", "objects": [ { "name": "O=Small", "attributes": { "Motto": ["one"] } } ] })");
    WriteWhole(second, R"({ "tree": "SMALL", "objects": [ { "name": "OU=Two.O=Small", "attributes": { "Motto": ["two"] } } ] })");
    // The variable takes several files, separated by a colon.
    SetEnvironment("QM_DIRECTORY", first + ":" + second);
    ToolRun run = Run({"attr", "OU=Two.O=Small", "Motto", "--json"});
    EXPECT_EQ(run.status, 0) << Shown(run);
    json document = run.Json();
    EXPECT_EQ(document["tree"], "SMALL");
    EXPECT_EQ(document["values"], json::array({"two"}));
    // --directory wins over QM_DIRECTORY.
    ToolRun named = Run({"attr", "OU=Two.O=Small", "Motto", "--directory", first});
    // The object is only in the second file, so -601 proves that QM_DIRECTORY was not read in
    // addition to the named file.
    EXPECT_EQ(named.status, 1) << Shown(named);
    EXPECT_TRUE(Contains(named.out, "result: -601 no such object")) << Shown(named);
}

// A server that QM_DIRECTORY names is not a file to load: the directory
// client reaches it by itself, and only --tree can name the tree.
TEST_F(ToolTest, DirectoryServerInQmDirectoryIsNotLoadedAsAFile)
{
    SetEnvironment("QM_DIRECTORY", "ldap://127.0.0.1:1/o=nowhere");
    ToolRun untold = Run({"resolve", kWorkstation, "--package-class", "P", "--policy-class", "Q"});
    // Exit 2, because the command line can put this right: with a server there is no file to take
    // the tree's name from.
    EXPECT_EQ(untold.status, 2) << Shown(untold);
    EXPECT_TRUE(Contains(untold.err, "name the tree with --tree")) << Shown(untold);

    // Nothing listens there: the library's own code, not a refused file.
    ToolRun told = Run({"resolve", kWorkstation, "--tree", "CORP", "--package-class", "P",
                        "--policy-class", "Q"});
    // With the tree named, the run gets past the command line and fails in the lookup. The code
    // itself is left open; the test only asks for a result line and no talk of a refused file.
    EXPECT_EQ(told.status, 1) << Shown(told);
    EXPECT_FALSE(Contains(told.err, "directory file refused")) << Shown(told);
    EXPECT_TRUE(Contains(told.out, "result: ")) << Shown(told);
}

// ------------------------------------------------------------------ attr

TEST_F(ToolTest, AttrPrintsTheValuesAndTheResult)
{
    // The complete output is compared, so spacing, numbering and the order of the values all
    // count. No --size is given, hence the default area of 65536 bytes in the heading.
    ToolRun run = Run({"attr", kAlice, "Group Membership", "--all"});
    EXPECT_EQ(run.status, 0) << Shown(run);
    EXPECT_EQ(run.out, "Group Membership of " + kAlice +
                           " (syntax 1, directory name, 2 values), packed read, 65536-byte area\n"
                           "  [1] CN=Sales Staff.OU=Sales.O=Corp\n"
                           "  [2] CN=All Staff.O=Corp\n"
                           "result: 0 ERROR_SUCCESS\n");
}

TEST_F(ToolTest, AttrJsonGivesEachSyntaxItsForm)
{
    // The first three arguments must be command, object and attribute in this order, because the
    // loop takes the trace text from index 2 and the expected object from index 1.
    struct Case {
        std::vector<std::string> arguments;
        uint32_t syntax;
        json values;
    };
    // The form depends on the syntax: 1 and 2 give strings, 8 a number, 9 pairs of hex digits, 15
    // an object with flags, target and class. The last case is an attribute that exists without
    // values, which is a success with an empty array and not -603. json::array() is spelled out
    // there because empty braces would not make an array.
    const Case cases[] = {
        {{"attr", kAlice, "Group Membership", "--all"}, 1,
         json::array({"CN=Sales Staff.OU=Sales.O=Corp", "CN=All Staff.O=Corp"})},
        {{"attr", kLab, "Description"}, 2, json::array({"B\xc3\xbcro Ost \xe2\x80\x93 Testlabor"})},
        {{"attr", kWorkstation, "Asset Tag"}, 8, json::array({4711})},
        {{"attr", "CN=WS2.OU=Sales.O=Corp", "Certificate Thumbprint", "--all"}, 9,
         json::array({"00 ff 10", "c0 ff ee"})},
        {{"attr", "OU=Sales.O=Corp", "DM:Policy"}, 15,
         json::array({{{"flags", 1},
                       {"target", "CN=Sales Workstation Package.OU=Sales.O=Corp"},
                       {"class", "Workstation Package"}}})},
        {{"attr", "CN=WS2.OU=Sales.O=Corp", "Notes"}, 2, json::array()},
    };
    for (const Case &value : cases) {
        SCOPED_TRACE(value.arguments[2]);
        // Copied, since the table is const and --json has to be added.
        std::vector<std::string> arguments = value.arguments;
        arguments.push_back("--json");
        ToolRun run = Run(arguments);
        EXPECT_EQ(run.status, 0) << Shown(run);
        json document = run.Json();
        EXPECT_EQ(document["command"], "attr");
        EXPECT_EQ(document["tree"], "CORP");
        EXPECT_EQ(document["object"], value.arguments[1]);
        EXPECT_EQ(document["syntax"], value.syntax);
        EXPECT_EQ(document["values"], value.values);
        // The objects are compared whole, so a success must carry nothing but the code and the
        // name; a "meaning" here would fail the test.
        EXPECT_EQ(document["result"], json({{"code", 0}, {"name", "ERROR_SUCCESS"}}));
    }
}

// Runs each failure twice, as text and with --json, and expects exit 1 and the same code both
// ways. The case with --size 40 also shows that a value that still fitted is printed ahead of the
// 122, so output on stdout does not mean success.
TEST_F(ToolTest, AttrFailuresExitOneWithTheCode)
{
    struct Case {
        std::vector<std::string> arguments;
        int32_t code;
        const char *text;
        const char *name;
    };
    // Directory codes by their name and meaning in the directory client's table.
    const Case cases[] = {
        {{"attr", "CN=Nobody.O=Corp", "Description"}, -601, "result: -601 no such object",
         "DIR_ERR_NO_SUCH_OBJECT"},
        {{"attr", "O=Corp", "No Such Attribute"}, -603, "result: -603 no such attribute",
         "DIR_ERR_NO_SUCH_ATTRIBUTE"},
        {{"attr", "OU=Sales.O=Corp", "Description", "--all", "--size", "40"}, 122,
         "  [1] Sales department\nresult: 122 ERROR_INSUFFICIENT_BUFFER", "ERROR_INSUFFICIENT_BUFFER"},
        {{"attr", "CN=Nobody.O=Corp", "Description", "--info"}, -601, "result: -601 no such object",
         "DIR_ERR_NO_SUCH_OBJECT"},
    };
    for (const Case &failure : cases) {
        ToolRun run = Run(failure.arguments);
        EXPECT_EQ(run.status, 1) << Shown(run);
        EXPECT_TRUE(Contains(run.out, failure.text)) << Shown(run);
        // The JSON run repeats the same question, so the two forms cannot drift apart in what they
        // report.
        std::vector<std::string> arguments = failure.arguments;
        arguments.push_back("--json");
        ToolRun as_json = Run(arguments);
        EXPECT_EQ(as_json.status, 1) << Shown(as_json);
        json document = as_json.Json();
        EXPECT_EQ(document["result"]["code"], failure.code);
        EXPECT_EQ(document["result"]["name"], failure.name);
        // Negative codes come from the directory and have a meaning in words; 122 is a system
        // error with a name only. The meaning is cut from the expected text: "result: " is 8
        // characters, "-601" is 4 and the space 1, so it starts at 13. That holds for codes of
        // four characters; a longer one would need another offset.
        if (failure.code < 0)
            EXPECT_EQ(document["result"]["meaning"], std::string(failure.text).substr(13)) << document.dump(2);
        else
            EXPECT_FALSE(document["result"].contains("meaning")) << document.dump(2);
    }
}

TEST_F(ToolTest, AttrInfoCountsInTextAndJson)
{
    ToolRun run = Run({"attr", kAlice, "Group Membership", "--info"});
    EXPECT_EQ(run.status, 0) << Shown(run);
    // The 102 bytes are both names in UTF-16 with their terminators: the names are 30 and 19
    // characters long, so (30 + 1) * 2 + (19 + 1) * 2 = 62 + 40 = 102.
    EXPECT_EQ(run.out, "Group Membership of " + kAlice + "\n  2 values, 102 bytes\nresult: 0 ERROR_SUCCESS\n");
    json document = Run({"attr", kAlice, "Group Membership", "--info", "--json"}).Json();
    EXPECT_EQ(document["info"], true);
    EXPECT_EQ(document["value_count"], 2);
    EXPECT_EQ(document["byte_total"], 102);
    EXPECT_EQ(document["result"]["code"], 0);
}

// ------------------------------------------------------------------ hash

TEST_F(ToolTest, HashInTextAndJson)
{
    ToolRun run = Run({"hash", "CN=WS1.OU=Sales.O=Corp"});
    EXPECT_EQ(run.status, 0) << Shown(run);
    // 22 units for 22 characters, as each of these ASCII characters is one UTF-16 unit: 6 + 1 + 8
    // + 1 + 6. The hash is a fixed expectation, and the JSON form below must give the same one.
    EXPECT_EQ(run.out, "temporary hash of \"CN=WS1.OU=Sales.O=Corp\" (22 UTF-16 units)\n"
                       "  ff23ff665ae26d71fe4d98cf92f9b43d\n"
                       "result: 0 ERROR_SUCCESS\n");
    json document = Run({"hash", "CN=WS1.OU=Sales.O=Corp", "--json"}).Json();
    EXPECT_EQ(document["hash"], "ff23ff665ae26d71fe4d98cf92f9b43d");
    EXPECT_EQ(document["units"], 22);
    EXPECT_EQ(document["result"]["name"], "ERROR_SUCCESS");
}

TEST_F(ToolTest, JsonStringsAreEscaped)
{
    // Quotes, backslashes, control characters and a character beyond the
    // basic plane come back unchanged through a JSON parser.
    const std::string text = "a\"b\\c\td\ne\x01\xf0\x9f\x98\x80/";
    // What follows "--" is an operand, never an option, so --json has to stand before it.
    ToolRun run = Run({"hash", "--json", "--", text});
    EXPECT_EQ(run.status, 0) << Shown(run);
    json document = run.Json();
    EXPECT_EQ(document["text"], text);
    // Counted out: a, quote, b, backslash, c, tab, d, newline, e and the control character make
    // 10, the emoji 2, the slash 1.
    EXPECT_EQ(document["units"], 13); // the emoji takes two units
    // A raw tab within a string would be invalid JSON, so it has to leave the tool as an escape.
    EXPECT_FALSE(Contains(run.out, "\t")) << run.out;
}

TEST_F(ToolTest, JsonOfTextThatIsNotUtf8IsStillOneDocument)
{
    // A directory file name is taken as given; the failure's message shows
    // it (the byte that is not UTF-8 as an escape, as all text output shows
    // it), and in the JSON document the byte becomes U+FFFD.
    const std::string file = Path("no-such-\xff.json");
    // The bad byte must not break the JSON document even when the command line is refused for
    // another reason.
    ToolRun run = Run({"hash", "X", "--directory", file, "--json"});
    EXPECT_EQ(run.status, 2) << Shown(run); // hash takes no --directory
    ToolRun refused = Run({"attr", "O=Corp", "Description", "--directory", file, "--json"});
    EXPECT_EQ(refused.status, 1) << Shown(refused);
    json document = refused.Json();
    EXPECT_EQ(document["error"]["kind"], "failure");
    // ef bf bd is U+FFFD in UTF-8, one replacement for the one bad byte.
    EXPECT_TRUE(Contains(document["error"]["message"].get<std::string>(),
                         Path("no-such-\xef\xbf\xbd.json")))
        << refused.out;
    // Here the backslash is doubled in the source: stderr shows the four characters \xff, not the
    // byte. So with --json the message goes to stderr as well, in its text form.
    EXPECT_TRUE(Contains(refused.err, Path("no-such-\\xff.json"))) << Shown(refused);
}

// ------------------------------------------------------ cache, forget, show

TEST_F(ToolTest, CacheShowForgetInOrderOnTheTestsOwnStore)
{
    // The ceiling expected below is a container above this object, two levels up.
    const std::string object = "CN=Build7.OU=Agents.OU=Build.OU=Engineering.O=Corp";
    ToolRun cached = Run({"cache", object, "--scope", "workstation"});
    EXPECT_EQ(cached.status, 0) << Shown(cached);
    EXPECT_TRUE(Contains(cached.out, "result: 0 ERROR_SUCCESS\n")) << Shown(cached);
    // Each byte of the order is one step: 4 containers, 2 groups, 1 object, 0 none. The ceiling
    // has 30 characters, and a REG_SZ counts its terminating null, which makes 31 bytes.
    EXPECT_TRUE(Contains(cached.out, "Workstation Search Order: REG_DWORD, 4 bytes: 04 02 01 00\n"
                                     "    steps: containers, groups, object, none\n"
                                     "  Workstation Context Ceiling: REG_SZ, 31 bytes: "
                                     "\"OU=Build.OU=Engineering.O=Corp\"\n"))
        << Shown(cached);

    ToolRun shown = Run({"show-cache", "--scope", "workstation"});
    EXPECT_EQ(shown.status, 0) << Shown(shown);
    EXPECT_TRUE(Contains(shown.out, "steps: containers, groups, object, none")) << Shown(shown);
    EXPECT_TRUE(Contains(shown.out, "\nresult: 0 ERROR_SUCCESS\n")) << Shown(shown);
    // The other scope is untouched.
    ToolRun user = Run({"show-cache", "--scope", "user"});
    // Finding nothing is a valid answer for show-cache, so it exits 0 although the result line
    // carries code 2.
    EXPECT_EQ(user.status, 0) << Shown(user);
    EXPECT_TRUE(Contains(user.out, "nothing is cached (no key)\nresult: 2 ERROR_FILE_NOT_FOUND\n")) << Shown(user);

    ToolRun forgotten = Run({"forget", "--scope", "workstation"});
    EXPECT_EQ(forgotten.status, 0) << Shown(forgotten);
    EXPECT_EQ(forgotten.out, "workstation search policy cache deleted\nresult: 0 ERROR_SUCCESS\n");
    ToolRun again = Run({"forget", "--scope", "workstation"});
    // The contrast to show-cache: forget was asked to delete something and could not, so the same
    // code 2 gives exit 1 here.
    EXPECT_EQ(again.status, 1) << Shown(again);
    EXPECT_EQ(again.out, "nothing was cached for the workstation scope\nresult: 2 ERROR_FILE_NOT_FOUND\n");
    ToolRun empty = Run({"show-cache", "--scope", "workstation"});
    EXPECT_EQ(empty.status, 0) << Shown(empty);
    EXPECT_TRUE(Contains(empty.out, "nothing is cached (no key)")) << Shown(empty);
}

TEST_F(ToolTest, CacheJsonForEachSearchPolicyOfTheSample)
{
    // One object under each search policy of the sample: the search order and
    // the ceiling that QMCacheSearchPolicy works out.
    struct Case {
        const char *object;
        json order;
        const char *ceiling;
        const char *bytes;
    };
    // The bytes and the steps state the same order twice, with 1 for object, 2 for groups, 4 for
    // containers and 0 for none: "02 01 04 00" is groups, object, containers, none. An order with
    // fewer steps is filled up with none, as for WS30 with "04 01 00 00". A new row has to keep
    // both columns in step.
    const Case cases[] = {
        {"CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp", {"groups", "object", "containers", "none"},
         "OU=Sales.O=Corp", "02 01 04 00"},
        {"CN=Build7.OU=Agents.OU=Build.OU=Engineering.O=Corp", {"containers", "groups", "object", "none"},
         "OU=Build.OU=Engineering.O=Corp", "04 02 01 00"},
        {"CN=Dave.OU=Engineering.O=Corp", {"containers", "groups", "object", "none"}, "O=Corp", "04 02 01 00"},
        {"CN=Desk3.OU=Helpdesk.OU=Support.O=Corp", {"object", "groups", "containers", "none"},
         "OU=Support.O=Corp", "01 02 04 00"},
        {"CN=WS30.OU=Bench.OU=Lab.OU=Research.O=Corp", {"containers", "object", "none", "none"},
         "OU=Research.O=Corp", "04 01 00 00"},
    };
    for (const Case &policy : cases) {
        SCOPED_TRACE(policy.object);
        // There is no forget between the rounds: each run has to replace the user entry of the one
        // before, and a leftover value would show up as a wrong order or ceiling.
        ToolRun run = Run({"cache", policy.object, "--scope", "user", "--json"});
        EXPECT_EQ(run.status, 0) << Shown(run);
        json document = run.Json();
        EXPECT_EQ(document["command"], "cache");
        EXPECT_EQ(document["scope"], "user");
        EXPECT_EQ(document["result"]["code"], 0);
        const json &cache = document["cache"];
        EXPECT_EQ(cache["cached"], true);
        EXPECT_EQ(cache["registry_key"], "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\User Search Policy");
        // The user scope's value has the plain name; in the workstation scope it is "Workstation
        // Search Order", as the text test above expects.
        EXPECT_EQ(cache["order"]["value_name"], "Search Order");
        EXPECT_EQ(cache["order"]["bytes"], policy.bytes);
        EXPECT_EQ(cache["order"]["steps"], policy.order);
        EXPECT_EQ(cache["ceiling"]["text"], policy.ceiling);
        // What a lookup would take from the cache, reported apart from the stored values. With an
        // entry present the two must agree; ForgetAndShowCacheJson has the case where they differ.
        EXPECT_EQ(cache["lookup_reads"]["order"], policy.order);
        EXPECT_EQ(cache["lookup_reads"]["ceiling"], policy.ceiling);

        json shown = Run({"show-cache", "--scope", "user", "--json"}).Json();
        // A second process reads the entry back from the store, and its whole "cache" object must
        // equal the one that the writing run reported.
        EXPECT_EQ(shown["cache"], cache);
        EXPECT_EQ(shown["result"]["code"], 0);
    }
}

TEST_F(ToolTest, ForgetAndShowCacheJson)
{
    // Needs a store in which the workstation scope has no entry yet, so this comes before anything
    // is cached.
    json nothing = Run({"show-cache", "--scope", "workstation", "--json"}).Json();
    EXPECT_EQ(nothing["cache"]["cached"], false);
    EXPECT_TRUE(nothing["cache"]["order"].is_null());
    // Without an entry a lookup still has an order to go by: object, groups, containers, none. It
    // is not stored anywhere, which is why it appears under "lookup_reads" only.
    EXPECT_EQ(nothing["cache"]["lookup_reads"]["order"], json({"object", "groups", "containers", "none"}));
    EXPECT_EQ(nothing["result"], json({{"code", 2}, {"name", "ERROR_FILE_NOT_FOUND"}}));

    ToolRun not_deleted = Run({"forget", "--scope", "workstation", "--json"});
    // The first forget finds no entry and fails; after the cache run below, the same command
    // succeeds. Both answers carry "deleted", so a script need not interpret the code.
    EXPECT_EQ(not_deleted.status, 1) << Shown(not_deleted);
    EXPECT_EQ(not_deleted.Json()["deleted"], false);
    // Asserted because without an entry the next forget would fail for a reason that has nothing
    // to do with forget.
    ASSERT_EQ(Run({"cache", kWorkstation, "--scope", "workstation"}).status, 0);
    ToolRun deleted = Run({"forget", "--scope", "workstation", "--json"});
    EXPECT_EQ(deleted.status, 0) << Shown(deleted);
    // The document is compared whole, so a key added to the output of forget has to be added here
    // too.
    EXPECT_EQ(deleted.Json(), json({{"command", "forget"},
                                    {"scope", "workstation"},
                                    {"deleted", true},
                                    {"result", {{"code", 0}, {"name", "ERROR_SUCCESS"}}}}));
}

// Writes to a second store, then asks both. Looking into the named store alone would not be
// enough, since the option could have been ignored by both commands alike.
TEST_F(ToolTest, RegistryOptionChoosesTheStore)
{
    const std::string other = Path("other.sqlite");
    ASSERT_EQ(Run({"cache", kWorkstation, "--scope", "workstation", "--registry", other}).status, 0);
    // The store of QM_REGISTRY holds nothing; the named one holds the entry.
    EXPECT_TRUE(Contains(Run({"show-cache", "--scope", "workstation"}).out, "nothing is cached"));
    EXPECT_TRUE(Contains(Run({"show-cache", "--scope", "workstation", "--registry", other}).out,
                         "\"OU=Sales.O=Corp\""));
}

// ------------------------------------------------------ resolve, schedule

const std::vector<std::string> kWorkstationClasses = {"--package-class", "Workstation Package",
                                                      "--policy-class", "Workstation Policy"};

// Puts the command and the object in front, in the order resolve and schedule expect them. The
// options follow and may be a shared list such as kWorkstationClasses, which is copied and stays
// as it is.
std::vector<std::string> Lookup(const std::string &command, const std::string &object,
                                std::vector<std::string> options)
{
    std::vector<std::string> arguments = {command, object};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

// Takes the arguments by value, so a call can extend the result of Lookup in place, as in
// With(Lookup(...), {"--all"}).
std::vector<std::string> With(std::vector<std::string> arguments, std::vector<std::string> more)
{
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

TEST_F(ToolTest, ResolveTheFirstAndEveryPolicy)
{
    // No --scope is given, and the heading shows that workstation is the default.
    ToolRun first = Run(Lookup("resolve", kWorkstation, kWorkstationClasses));
    EXPECT_EQ(first.status, 0) << Shown(first);
    EXPECT_EQ(first.out, "the first policy of " + kWorkstation + ", workstation scope\n"
                         "  CN=Lab Desktop Policy." + kLab + "\nresult: 0 ERROR_SUCCESS\n");

    ToolRun all = Run(With(Lookup("resolve", kWorkstation, kWorkstationClasses), {"--all"}));
    EXPECT_EQ(all.status, 0) << Shown(all);
    // The same policy is listed twice on purpose: the list is kept as found, in search order and
    // with duplicates. Sorting it or dropping repeats would break the expectation here and in
    // ResolveJson.
    EXPECT_EQ(all.out, "every policy of " + kWorkstation + ", workstation scope\n"
                       "  [1] CN=Lab Desktop Policy." + kLab + "\n"
                       "  [2] CN=Lab Desktop Policy." + kLab + "\n"
                       "  [3] CN=Sales Desktop Policy.OU=Sales.O=Corp\n"
                       "result: 0 ERROR_SUCCESS\n");

    ToolRun containers = Run(Lookup("resolve", kWorkstation,
                                    {"--package-class", "Workstation Package", "--policy-class",
                                     "Printer Policy", "--containers-only"}));
    EXPECT_EQ(containers.status, 0) << Shown(containers);
    // The heading has to say that the search was narrowed, so the answer cannot be mistaken for
    // that of a full lookup.
    EXPECT_TRUE(Contains(containers.out, ", containers only\n  CN=Sales Printer Policy.OU=Sales.O=Corp\n"))
        << Shown(containers);
}

TEST_F(ToolTest, ResolveJson)
{
    ToolRun first = Run(With(Lookup("resolve", kWorkstation, kWorkstationClasses), {"--json"}));
    EXPECT_EQ(first.status, 0) << Shown(first);
    json document = first.Json();
    EXPECT_EQ(document["command"], "resolve");
    EXPECT_EQ(document["object"], kWorkstation);
    EXPECT_EQ(document["package_class"], "Workstation Package");
    EXPECT_EQ(document["policy_class"], "Workstation Policy");
    EXPECT_EQ(document["scope"], "workstation");
    EXPECT_EQ(document["all"], false);
    // A plain resolve answers with the single string "policy"; with --all the answer is the array
    // "policies" instead. Readers of the JSON have to look at the key that fits their call.
    EXPECT_EQ(document["policy"], "CN=Lab Desktop Policy." + kLab);
    EXPECT_EQ(document["result"]["code"], 0);
    EXPECT_FALSE(document.contains("explain"));

    json all = Run(With(Lookup("resolve", kWorkstation, kWorkstationClasses), {"--all", "--json"})).Json();
    // A braced list of plain strings becomes a JSON array, so order and duplicates are compared as
    // well.
    EXPECT_EQ(all["policies"], json({"CN=Lab Desktop Policy." + kLab, "CN=Lab Desktop Policy." + kLab,
                                     "CN=Sales Desktop Policy.OU=Sales.O=Corp"}));
    // The default size of the list, the same 65536 bytes that attr uses when --size is not given.
    EXPECT_EQ(all["list_bytes"], 65536);

    ToolRun nothing = Run(Lookup("resolve", kWorkstation,
                                 {"--package-class", "Workstation Package", "--policy-class", "No Such Policy",
                                  "--json"}));
    // No reference of the directory has the class: the question looks wrong.
    EXPECT_EQ(nothing.status, 3) << Shown(nothing);
    json none = nothing.Json();
    EXPECT_EQ(none["exit"], 3);
    ASSERT_EQ(none["warnings"].size(), 1u) << nothing.out;
    EXPECT_EQ(none["warnings"][0]["kind"], "unknown-class");
    // Nothing found is null, not an empty string, so it cannot be taken for a name.
    EXPECT_TRUE(none["policy"].is_null());
    EXPECT_EQ(none["result"], json({{"code", 2}, {"name", "ERROR_FILE_NOT_FOUND"}}));
}

TEST_F(ToolTest, ResolveFailuresExitOne)
{
    // The question from ResolveJson that exits 3 there. With --strict it exits 1, the plain
    // failure, while the printed result stays the same.
    ToolRun nothing = Run(Lookup("resolve", kWorkstation,
                                 {"--package-class", "Workstation Package", "--policy-class", "No Such Policy", "--strict"}));
    EXPECT_EQ(nothing.status, 1) << Shown(nothing);
    EXPECT_TRUE(Contains(nothing.out, "nothing found\nresult: 2 ERROR_FILE_NOT_FOUND\n")) << Shown(nothing);

    // The names have 52 + 52 + 39 = 143 characters, yet 150 bytes must be too small: the list
    // needs more room than its bare characters. Do not derive a sufficient size from the names'
    // lengths.
    ToolRun small = Run(With(Lookup("resolve", kWorkstation, kWorkstationClasses), {"--all", "--size", "150"}));
    EXPECT_EQ(small.status, 1) << Shown(small);
    EXPECT_TRUE(Contains(small.out, "result: 122 ERROR_INSUFFICIENT_BUFFER\n")) << Shown(small);

    // A name shorter than three characters: the lookup's own 2.
    ToolRun short_name = Run(With(Lookup("resolve", "CN", kWorkstationClasses), {"--strict"}));
    EXPECT_EQ(short_name.status, 1) << Shown(short_name);
    EXPECT_TRUE(Contains(short_name.out, "result: 2 ERROR_FILE_NOT_FOUND")) << Shown(short_name);
}

// First the text form for WS1, then the JSON form for Desk3. The two objects lie under different
// search policies, so the order of the steps matters.
TEST_F(ToolTest, ScheduleInTextAndJson)
{
    ToolRun run = Run(Lookup("schedule", kWorkstation, {"--package-class", "Workstation Package"}));
    EXPECT_EQ(run.status, 0) << Shown(run);
    // Like resolve --all, the list keeps an action that is found twice.
    EXPECT_EQ(run.out, "scheduled actions of " + kWorkstation + ", workstation scope\n"
                       "  [1] CN=Lab Reimage." + kLab + "\n"
                       "  [2] CN=Lab Reimage." + kLab + "\n"
                       "  [3] CN=Weekly Cleanup.OU=Sales.O=Corp\n"
                       "result: 0 ERROR_SUCCESS\n");

    // The cache holds one search policy per scope: WS1's (ceiling
    // OU=Sales.O=Corp) would let Desk3's climb run on to O=Corp. Forgotten,
    // Desk3's own is discovered.
    ASSERT_EQ(Run({"forget", "--scope", "workstation"}).status, 0);
    // The Helpdesk package: a number and an attribute without values are
    // listed; a value longer than 4 bytes and flag bit 0 clear are not.
    json helpdesk = Run(Lookup("schedule", "CN=Desk3.OU=Helpdesk.OU=Support.O=Corp",
                               {"--package-class", "Workstation Package", "--json"}))
                        .Json();
    EXPECT_EQ(helpdesk["command"], "schedule");
    // A schedule lookup takes no policy class, and its document must not carry an empty one.
    EXPECT_FALSE(helpdesk.contains("policy_class"));
    // Ends with an action in OU=Support.O=Corp, which is Desk3's own ceiling. With the ceiling
    // left by WS1 the list could run on beyond it, hence the forget before this lookup.
    EXPECT_EQ(helpdesk["actions"], json({"CN=Helpdesk Patch Run.OU=Helpdesk.OU=Support.O=Corp",
                                         "CN=Helpdesk Reboot.OU=Helpdesk.OU=Support.O=Corp",
                                         "CN=Support Weekly Scan.OU=Support.O=Corp"}));
    EXPECT_EQ(helpdesk["result"]["code"], 0);
}

// A lookup fills the cache as a side effect, and only that of its own scope. The order of the two
// policies is part of the check.
TEST_F(ToolTest, UserScopeUsesItsOwnCache)
{
    ToolRun alice = Run(Lookup("resolve", kAlice,
                               {"--scope", "user", "--package-class", "User Package", "--policy-class",
                                "User Policy", "--all", "--json"}));
    EXPECT_EQ(alice.status, 0) << Shown(alice);
    EXPECT_EQ(alice.Json()["policies"],
              json({"CN=Sales User Policy.OU=Sales.O=Corp", "CN=East User Policy.OU=East.OU=Sales.O=Corp"}));
    // No cache command has run in this test, so the entry seen here can only come from the resolve
    // above.
    EXPECT_EQ(Run({"show-cache", "--scope", "user", "--json"}).Json()["cache"]["cached"], true);
    // The workstation scope has to stay empty; an entry here would mean that a user lookup changes
    // what later workstation lookups find.
    EXPECT_EQ(Run({"show-cache", "--scope", "workstation", "--json"}).Json()["cache"]["cached"], false);
}

} // namespace
