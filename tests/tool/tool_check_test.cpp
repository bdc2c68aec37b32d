// qmutil directory check: each kind of finding from a small file made for
// it, nothing from a clean one, and the sample directory's findings.
#include <set>

#include "tool_runner.h"

namespace {

using nlohmann::json;

// A clean directory: a container leads to its container package and search
// policy, a workstation to its package, which leads to a policy and a
// scheduled action that the lookups list.
const char kCleanObjects[] = R"(
    { "name": "O=T", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=CP.O=T", "class": "Container Package" } ] } },
    { "name": "CN=CP.O=T", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=SP.O=T", "class": "Search Policy" } ] } },
    { "name": "CN=SP.O=T", "attributes": { "DM:Search Order": "021" } },
    { "name": "CN=W.O=T", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=WP.O=T", "class": "Workstation Package" } ] } },
    { "name": "CN=WP.O=T", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=Pol.O=T", "class": "Workstation Policy" },
        { "flags": 1, "target": "CN=Act.O=T", "class": "Scheduled Action" } ] } },
    { "name": "CN=Pol.O=T" },
    { "name": "CN=Act.O=T", "attributes": { "QM:SCHED Impersonation": 1 } })";

std::string Directory(const std::string &objects)
{
    return std::string(R"({ "tree": "T", "objects": [)") + objects + "] }";
}

TEST_F(ToolTest, CheckFindsNothingInACleanFile)
{
    const std::string file = Path("clean.json");
    WriteWhole(file, Directory(kCleanObjects));
    ToolRun run = Run({"directory", "check", file});
    EXPECT_EQ(run.status, 0) << Shown(run);
    EXPECT_EQ(run.out, "check of the file " + file + " (tree T)\n0 errors, 0 warnings\n") << Shown(run);

    ToolRun as_json = Run({"directory", "check", file, "--json"});
    EXPECT_EQ(as_json.status, 0) << Shown(as_json);
    const json document = as_json.Json();
    EXPECT_EQ(document["action"], "check");
    EXPECT_EQ(document["findings"], json::array());
    EXPECT_EQ(document["errors"], 0);
    EXPECT_EQ(document["directory"]["tree"], "T");
}

TEST_F(ToolTest, CheckFindsEachKindInAFileMadeForIt)
{
    struct Case {
        const char *kind;
        bool error;
        const char *object;
        std::string more; // objects added to the clean ones
    };
    const Case cases[] = {
        {"missing-target", true, "CN=W2.O=T", R"({ "name": "CN=W2.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=Gone.O=T", "class": "Workstation Package" } ] } })"},
        {"reference-without-target", true, "CN=W2.O=T", R"({ "name": "CN=W2.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": null, "class": "Workstation Package" } ] } })"},
        {"name-twice", true, "cn=pol.o=T", R"({ "name": "cn=pol.o=T" })"},
        {"name-merged-by-ldap", false, "CN=Pol .O=T", R"({ "name": "CN=Pol .O=T" })"},
        {"name-merged-by-ldap", false, "CN=\u00c9.O=T", R"({ "name": "CN=\u00e9.O=T" }, { "name": "CN=\u00c9.O=T" })"},
        {"flag-clear", false, "CN=WP2.O=T", R"({ "name": "CN=W2.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=WP2.O=T", "class": "Workstation Package" } ] } },
          { "name": "CN=WP2.O=T", "attributes": { "DM:Policy": [
            { "flags": 2, "target": "CN=Pol.O=T", "class": "Workstation Policy" },
            { "flags": 1, "target": "CN=Pol.O=T", "class": "Workstation Policy" } ] } })"},
        {"package-unreferenced", false, "CN=Lone.O=T", R"({ "name": "CN=Lone.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=Pol.O=T", "class": "Workstation Policy" } ] } })"},
        {"action-passed-over", true, "CN=Act2.O=T", R"({ "name": "CN=WP2.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=Act2.O=T", "class": "Scheduled Action" } ] } },
          { "name": "CN=W2.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=WP2.O=T", "class": "Workstation Package" } ] } },
          { "name": "CN=Act2.O=T", "attributes": { "Description": "no impersonation" } })"},
        {"action-passed-over", true, "CN=Act2.O=T", R"({ "name": "CN=WP2.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=Act2.O=T", "class": "Scheduled Action" } ] } },
          { "name": "CN=W2.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=WP2.O=T", "class": "Workstation Package" } ] } },
          { "name": "CN=Act2.O=T", "attributes": { "QM:SCHED Impersonation": "SYSTEM" } })"},
        {"search-order-sets-nothing", false, "CN=SP2.O=T", R"({ "name": "OU=A.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=CP2.O=T", "class": "Container Package" } ] } },
          { "name": "CN=CP2.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=SP2.O=T", "class": "Search Policy" } ] } },
          { "name": "CN=SP2.O=T", "attributes": { "DM:Search Order": "x012" } })"},
        {"policy-unreached", false, "CN=SP2.O=T", R"({ "name": "OU=A.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=UP.O=T", "class": "User Package" } ] } },
          { "name": "CN=UP.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=SP2.O=T", "class": "Search Policy" } ] } },
          { "name": "CN=SP2.O=T", "attributes": { "DM:Search Order": "0" } })"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(std::string(test.kind) + " " + test.more);
        const std::string file = Path("case.json");
        WriteWhole(file, Directory(std::string(kCleanObjects) + ", " + test.more));
        ToolRun run = Run({"directory", "check", file, "--json"});
        EXPECT_EQ(run.status, test.error ? 1 : 0) << Shown(run);
        const json findings = run.Json()["findings"];
        ASSERT_EQ(findings.size(), 1u) << Shown(run);
        EXPECT_EQ(findings[0]["kind"], test.kind);
        EXPECT_EQ(findings[0]["severity"], test.error ? "error" : "warning");
        EXPECT_EQ(findings[0]["object"], test.object);

        ToolRun text = Run({"directory", "check", file});
        EXPECT_EQ(text.status, run.status);
        const std::string line = std::string(test.error ? "error: " : "warning: ") + test.object + ": ";
        EXPECT_NE(text.out.find("\n" + line), std::string::npos) << Shown(text);
        EXPECT_NE(text.out.find("[" + std::string(test.kind) + "]\n"), std::string::npos) << Shown(text);
        EXPECT_NE(text.out.find(test.error ? "\n1 error, 0 warnings\n" : "\n0 errors, 1 warning\n"),
                  std::string::npos)
            << Shown(text);
    }
}

TEST_F(ToolTest, CheckOfTheSampleDirectory)
{
    ToolRun run = Run({"directory", "check", QM_SAMPLE_DIRECTORY, "--json"});
    // The sample's "Helpdesk Audit" has a text impersonation of 14 bytes,
    // which the scheduled-action lookups pass over.
    EXPECT_EQ(run.status, 1) << Shown(run);
    const json document = run.Json();
    std::multiset<std::string> found;
    for (const json &finding : document["findings"])
        found.insert(finding["severity"].get<std::string>() + " " + finding["kind"].get<std::string>() + " " +
                     finding["object"].get<std::string>());
    const std::multiset<std::string> expected = {
        "error action-passed-over CN=Helpdesk Audit.OU=Helpdesk.OU=Support.O=Corp",
        "warning flag-clear CN=Lab Workstation Package.OU=Lab.OU=East.OU=Sales.O=Corp",
        "warning flag-clear CN=Helpdesk Workstation Package.OU=Helpdesk.OU=Support.O=Corp",
        "warning policy-unreached CN=Lab Retired Policy.OU=Lab.OU=East.OU=Sales.O=Corp",
    };
    EXPECT_EQ(found, expected) << Shown(run);
}

// Without FILE: the files of QM_DIRECTORY, one after the other; a name of
// the second file that the first holds already is given twice.
TEST_F(ToolTest, CheckWithoutFileChecksTheFilesOfQmDirectory)
{
    const std::string first = Path("first.json"), second = Path("second.json");
    WriteWhole(first, Directory(kCleanObjects));
    WriteWhole(second, Directory(R"({ "name": "CN=pol.O=T" })"));
    SetEnvironment("QM_DIRECTORY", first + ":" + second);
    ToolRun run = Run({"directory", "check", "--json"});
    EXPECT_EQ(run.status, 1) << Shown(run);
    const json document = run.Json();
    ASSERT_EQ(document["findings"].size(), 1u) << Shown(run);
    EXPECT_EQ(document["findings"][0]["kind"], "name-twice");
    EXPECT_EQ(document["findings"][0]["object"], "CN=pol.O=T");
    EXPECT_EQ(document["directory"]["files"], json({first, second}));
}

TEST_F(ToolTest, CheckRefusesWhatItCannotCheck)
{
    const std::string file = Path("broken.json");
    WriteWhole(file, R"({ "tree": "T", "objects": [ { "name": "CN=A.O=T", "attributes": { "X": { "syntax": 77 } } } ] })");
    ToolRun broken = Run({"directory", "check", file});
    EXPECT_EQ(broken.status, 1) << Shown(broken);
    EXPECT_NE(broken.err.find("directory file refused: "), std::string::npos) << Shown(broken);

    // A server that is down (nothing listens on port 1), and one without a
    // tree: the export's code and reason; never a credential of the URI.
    SetEnvironment("QM_LDAP_SETTINGS", "");
    ToolRun server = Run({"directory", "check", "ldap://127.0.0.1:1/o=x????x-tree=T", "--json"});
    EXPECT_EQ(server.status, 1) << Shown(server);
    EXPECT_EQ(server.Json()["error"]["kind"], "failure");
    ToolRun credentials = Run({"directory", "check", "ldap://reader:secret@127.0.0.1:1/o=x????x-tree=T"});
    EXPECT_EQ(credentials.status, 1) << Shown(credentials);
    EXPECT_EQ((credentials.err + credentials.out).find("secret"), std::string::npos) << Shown(credentials);
#if defined(_WIN32)
    EXPECT_NE(server.err.find("this build has no LDAP store"), std::string::npos) << Shown(server);
#else
    EXPECT_NE(server.err.find("DIRSIM_ERR_SERVER_DOWN"), std::string::npos) << Shown(server);
    ToolRun no_tree = Run({"directory", "check", "ldap://127.0.0.1:1/o=x"});
    EXPECT_EQ(no_tree.status, 1) << Shown(no_tree);
    EXPECT_NE(no_tree.err.find("no tree named"), std::string::npos) << Shown(no_tree);
#endif

    const std::string clean = Path("clean.json");
    WriteWhole(clean, Directory(kCleanObjects));
    ToolRun other_tree = Run({"directory", "check", clean, "--tree", "OTHER"});
    EXPECT_EQ(other_tree.status, 1) << Shown(other_tree);
    EXPECT_NE(other_tree.err.find("no directory file holds the tree OTHER"), std::string::npos)
        << Shown(other_tree);

    ToolRun two = Run({"directory", "check", file, file});
    EXPECT_EQ(two.status, 2) << Shown(two);

    SetEnvironment("QM_DIRECTORY", "ldap://127.0.0.1:1/o=x????x-tree=T");
    ToolRun environment = Run({"directory", "check"});
    EXPECT_EQ(environment.status, 1) << Shown(environment);
#if defined(_WIN32)
    EXPECT_NE(environment.err.find("this build has no LDAP store"), std::string::npos) << Shown(environment);
#else
    EXPECT_NE(environment.err.find("DIRSIM_ERR_SERVER_DOWN"), std::string::npos) << Shown(environment);
#endif
}

} // namespace
