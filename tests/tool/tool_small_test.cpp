// Small things of the command line: --version, show-cache of both scopes,
// the tree taken from a server URI, --json on every command.
#include "tool_runner.h"

#include "qmutil.h"

namespace {

using nlohmann::json;

// A dotted name, leaf first, of an object in the sample directory. SetUp gives each test an empty
// registry store, so a test that expects something cached has to cache it first.
const std::string kWorkstation = "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp";

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(ToolTest, VersionIsTheHeadersVersion)
{
    ToolRun run = Run({"--version"});
    EXPECT_EQ(run.status, 0) << Shown(run);
    EXPECT_EQ(run.out, std::string("qmutil ") + QMUTIL_VERSION_STRING + "\n");
    ToolRun as_json = Run({"--version", "--json"});
    EXPECT_EQ(as_json.Json()["version"], QMUTIL_VERSION_STRING);
    // The packed number keeps each part in its own byte: 1.2.3 would be 0x010203, or 66051. This
    // holds while minor and patch stay below 256.
    EXPECT_EQ(QMUTIL_VERSION, (QMUTIL_VERSION_MAJOR << 16) | (QMUTIL_VERSION_MINOR << 8) | QMUTIL_VERSION_PATCH);
}

TEST_F(ToolTest, ShowCacheWithoutScopeShowsBoth)
{
    // Only the workstation scope is filled, so the single show-cache below has to print both
    // forms, an empty user scope and a cached workstation scope.
    ASSERT_EQ(Run({"cache", kWorkstation, "--scope", "workstation"}).status, 0);
    ToolRun run = Run({"show-cache"});
    EXPECT_EQ(run.status, 0) << Shown(run);
    const size_t user = run.out.find("user search policy cache (");
    const size_t workstation = run.out.find("workstation search policy cache (");
    // Both headings must be found before their offsets are compared: npos is the largest size_t,
    // so a missing workstation heading would pass the order check.
    ASSERT_NE(user, std::string::npos) << Shown(run);
    ASSERT_NE(workstation, std::string::npos) << Shown(run);
    EXPECT_LT(user, workstation);
    EXPECT_TRUE(Contains(run.out, "nothing is cached")) << Shown(run); // the user scope
    EXPECT_TRUE(Contains(run.out, "Workstation Search Order: REG_DWORD")) << Shown(run);
    // Each scope has its own result line. The 2 of the empty user scope does not reach the exit
    // status, which is 0 above.
    EXPECT_TRUE(Contains(run.out, "result: 2 ERROR_FILE_NOT_FOUND\n")) << Shown(run);
    EXPECT_TRUE(Contains(run.out, "result: 0 ERROR_SUCCESS\n")) << Shown(run);

    const json document = Run({"show-cache", "--json"}).Json();
    // Asserted, not expected, because the document is const and indexing an array past its end is
    // undefined there.
    ASSERT_EQ(document["caches"].size(), 2u) << document;
    EXPECT_EQ(document["caches"][0]["scope"], "user");
    EXPECT_EQ(document["caches"][0]["cache"]["cached"], false);
    EXPECT_EQ(document["caches"][1]["scope"], "workstation");
    EXPECT_EQ(document["caches"][1]["cache"]["cached"], true);
    EXPECT_EQ(document["caches"][1]["result"]["code"], 0);
}

TEST_F(ToolTest, TreeComesFromTheServersUri)
{
    // Nothing listens there; the tree is what the document names.
    SetEnvironment("QM_DIRECTORY", "ldap://127.0.0.1:1/o=nowhere????x-tree=MY%20TREE");
    ToolRun run = Run({"resolve", kWorkstation, "--package-class", "P", "--policy-class", "Q", "--json"});
    // The status is 1 and not 2: the URI supplies the tree, so the command line is complete and
    // only the lookup fails. The four question marks pass over attributes, scope and filter to
    // reach the URI's extensions, where %20 stands for a space.
    EXPECT_EQ(run.status, 1) << Shown(run);
    EXPECT_EQ(run.Json()["directory"]["tree"], "MY TREE") << Shown(run);
    ToolRun told = Run({"resolve", kWorkstation, "--tree", "CORP", "--package-class", "P", "--policy-class", "Q",
                        "--json"});
    // An explicit --tree wins over the x-tree of the URI.
    EXPECT_EQ(told.Json()["directory"]["tree"], "CORP") << Shown(told);
}

// Every command, and a command line that is wrong or names no command the
// tool has, answers --json with one JSON document.
TEST_F(ToolTest, JsonOnEveryCommand)
{
    const std::string file = Path("small.json");
    WriteWhole(file, R"({ "tree": "T", "objects": [ { "name": "CN=A.O=T", "attributes": { "X": ["y"] } } ] })");
    // Exit statuses are not checked in the loop, because the list mixes lines that can succeed
    // with lines that cannot, such as resolve without an object.
    const std::vector<std::vector<std::string>> lines = {
        {"resolve", kWorkstation, "--package-class", "Workstation Package", "--policy-class", "Workstation Policy"},
        {"schedule", kWorkstation, "--package-class", "Workstation Package"},
        {"cache", kWorkstation, "--scope", "workstation"},
        {"show-cache", "--scope", "workstation"},
        {"show-cache"},
        {"forget", "--scope", "workstation"},
        {"attr", kWorkstation, "Asset Tag"},
        {"hash", "x"},
        {"directory", "to-ldif", file},
        {"directory", "check", file},
        {"--version"},
        {"no-such-command"},
        {"resolve"},
        {"directory", "unheard-of", file},
    };
    for (std::vector<std::string> line : lines) {
        line.push_back("--json");
        // The size includes the --json just added, so more than two means a second word of the
        // line's own: {"hash", "x"} is traced as "hash x", {"resolve"} as "resolve" alone.
        SCOPED_TRACE(line[0] + " " + (line.size() > 2 ? line[1] : ""));
        ToolRun run = Run(line);
        const json document = run.Json();
        EXPECT_TRUE(document.is_object()) << Shown(run);
        EXPECT_TRUE(document.contains("command")) << Shown(run);
    }
    // The LDIF text travels as one string inside the document, and the dotted name CN=A.O=T comes
    // out as a comma-separated DN with lower-case types.
    const json ldif = Run({"directory", "to-ldif", file, "--json"}).Json();
    EXPECT_TRUE(Contains(ldif["ldif"].get<std::string>(), "dn: cn=A,o=T\n")) << ldif;
    const json unknown = Run({"no-such-command", "--json"}).Json();
    EXPECT_EQ(unknown["error"]["kind"], "usage");
    EXPECT_EQ(unknown["exit"], 2);
}

} // namespace
