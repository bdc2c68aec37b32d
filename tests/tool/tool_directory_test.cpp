// What the tool tells of the directory itself: which one it read, an object
// that is not in it, a directory that does not answer, settings that the
// directory client cannot use.
#include "dirsim.h"
#include "tool_runner.h"

namespace {

using nlohmann::json;

const std::string kWorkstation = "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp";

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::vector<std::string> Resolve(const std::string &object, std::vector<std::string> more)
{
    std::vector<std::string> arguments = {"resolve", object, "--package-class", "Workstation Package",
                                          "--policy-class", "Workstation Policy"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// A small tree whose every ReadEntry fails with `code`: a directory that
// does not answer.
std::string SilentTree(int32_t code)
{
    return R"({ "tree": "T", "objects": [
        { "name": "O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=P.O=T", "class": "Container Package" } ] } },
        { "name": "CN=W.OU=A.O=T", "attributes": { "Asset Tag": 1 } } ],
      "faults": [ { "operation": "ReadEntry", "code": )" +
           std::to_string(code) + " } ] }";
}

TEST_F(ToolTest, CacheAndExplainSayWhichDirectoryWasRead)
{
    ToolRun sample = Run({"cache", kWorkstation, "--scope", "workstation"});
    ASSERT_EQ(sample.status, 0) << Shown(sample);
    EXPECT_TRUE(Contains(sample.out, "\ndirectory: the sample directory examples/corp.json (tree CORP)\n"))
        << sample.out;

    const std::string file = Path("small.json");
    WriteWhole(file, R"({ "tree": "SMALL", "objects": [ { "name": "CN=W.O=Small" } ] })");
    ToolRun explained = Run(Resolve("CN=W.O=Small", {"--explain", "--directory", file}));
    EXPECT_TRUE(Contains(explained.out, "\nDirectory: the file " + file + " (tree SMALL)\n")) << explained.out;

    ToolRun as_json = Run(Resolve("CN=W.O=Small", {"--json", "--directory", file, "--directory", file}));
    const json directory = as_json.Json()["directory"];
    EXPECT_EQ(directory["kind"], "files");
    EXPECT_EQ(directory["files"], json({file, file}));
    EXPECT_EQ(directory["tree"], "SMALL");
    EXPECT_EQ(directory["text"], "the files " + file + ", " + file + " (tree SMALL)");

    ToolRun sample_json = Run({"schedule", kWorkstation, "--package-class", "Workstation Package", "--json"});
    EXPECT_EQ(sample_json.Json()["directory"]["kind"], "sample");
    ToolRun attr = Run({"attr", "CN=W.O=Small", "Description", "--json", "--directory", file});
    EXPECT_EQ(attr.Json()["directory"]["files"], json({file}));
}

TEST_F(ToolTest, AServerIsShownWithoutCredentials)
{
    // Nothing listens on port 1: the reads fail, the tool still tells what
    // it read, and neither the URI's credentials nor the bind's show.
    WriteWhole(Path("password"), "pw-in-the-file\n");
    WriteWhole(Path("settings"), "admin_dn = cn=the-admin,o=x\n");
    SetEnvironment("QM_LDAP_BIND_DN", "cn=the-reader,o=x");
    SetEnvironment("QM_LDAP_PASSWORD_FILE", Path("password"));
    SetEnvironment("QM_LDAP_SETTINGS", Path("settings"));
    const std::string shown = "ldap://127.0.0.1:1/o=x????x-tree=T,StartTLS";
    struct Case {
        std::string uri;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"ldap://127.0.0.1:1/o=x????x-tree=T,StartTLS,x-bindpw=pw-in-the-uri", {"pw-in-the-uri"}},
        {"ldap://127.0.0.1:1/o=x????bindname=cn%3Dsomeone,x-tree=T,StartTLS", {"someone", "bindname"}},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.uri);
        SetEnvironment("QM_DIRECTORY", one.uri);
        std::vector<std::string> secrets = one.secrets;
        for (const char *secret : {"pw-in-the-file", "the-reader", "the-admin"}) secrets.push_back(secret);

        ToolRun cache = Run({"cache", "CN=W.OU=A.O=T", "--scope", "user", "--tree", "T"});
        EXPECT_TRUE(Contains(cache.out, "\ndirectory: the server " + shown + " (tree T)\n")) << Shown(cache);
        EXPECT_TRUE(Contains(cache.out, "warning: the directory did not answer when CN=W.OU=A.O=T was read "
                                        "(-625 server down): ldap://127.0.0.1:1/o=x????x-tree=T,StartTLS: "))
            << Shown(cache);
        ToolRun explained = Run(Resolve("CN=W.OU=A.O=T", {"--tree", "T", "--explain"}));
        EXPECT_TRUE(Contains(explained.out, "\nDirectory: the server " + shown + " (tree T)\n")) << explained.out;
        ToolRun as_json = Run(Resolve("CN=W.OU=A.O=T", {"--tree", "T", "--json"}));
        const json document = as_json.Json();
        EXPECT_EQ(document["directory"]["servers"], json({shown}));
        EXPECT_EQ(document["object_check"]["read"]["name"], "DIRSIM_ERR_SERVER_DOWN");
        EXPECT_EQ(document["object_check"]["in_directory"], nullptr);
        for (const ToolRun *run : {&cache, &explained, &as_json})
            for (const std::string &secret : secrets) EXPECT_FALSE(Contains(run->out, secret)) << secret << "\n" << run->out;
    }

    // A user and password before the host are left out, and the directory
    // client refuses such a URI without showing them anywhere.
    SetEnvironment("QM_DIRECTORY", "ldap://reader:pw-before-the-host@127.0.0.1:1/o=x????x-tree=T");
    ToolRun explained = Run(Resolve("CN=W.OU=A.O=T", {"--tree", "T", "--json"}));
    EXPECT_FALSE(Contains(explained.out, "pw-before-the-host")) << explained.out;
    EXPECT_FALSE(Contains(explained.err, "pw-before-the-host")) << explained.err;
    EXPECT_TRUE(Contains(explained.out, "names a user before its host")) << explained.out;
    EXPECT_EQ(explained.Json()["directory"]["servers"], json({"ldap://127.0.0.1:1/o=x????x-tree=T"}));
}

TEST_F(ToolTest, AnObjectThatIsNotInTheDirectoryIsWarnedOf)
{
    const std::string warning = "CN=Nobody.OU=Sales.O=Corp is not in the directory (-601 no such object)";
    // The lookups still run: the containers above a name that names
    // nothing can give a policy; the answer is marked as one to a question
    // that looks wrong.
    ToolRun text = Run(Resolve("CN=Nobody.OU=Sales.O=Corp", {}));
    EXPECT_EQ(text.status, 3) << Shown(text);
    EXPECT_TRUE(Contains(text.out, "workstation scope\nwarning: " + warning + "\n")) << text.out;
    ToolRun explained = Run(Resolve("CN=Nobody.OU=Sales.O=Corp", {"--explain"}));
    EXPECT_TRUE(Contains(explained.out, "(tree CORP)\n  warning: " + warning + "\n")) << explained.out;
    ToolRun schedule = Run({"schedule", "CN=Nobody.OU=Sales.O=Corp", "--package-class", "Workstation Package"});
    EXPECT_TRUE(Contains(schedule.out, "warning: " + warning + "\n")) << schedule.out;
    ToolRun cache = Run({"cache", "CN=Nobody.OU=Sales.O=Corp", "--scope", "workstation"});
    EXPECT_TRUE(Contains(cache.out, "warning: " + warning + "\n")) << cache.out;

    for (const std::vector<std::string> &arguments :
         {Resolve("CN=Nobody.OU=Sales.O=Corp", {"--json"}),
          std::vector<std::string>{"cache", "CN=Nobody.OU=Sales.O=Corp", "--scope", "user", "--json"}}) {
        ToolRun as_json = Run(arguments);
        const json check = as_json.Json()["object_check"];
        EXPECT_EQ(check["in_directory"], false) << check.dump(2);
        EXPECT_EQ(check["read"]["code"], -601);
        EXPECT_EQ(check["read"]["name"], "DIR_ERR_NO_SUCH_OBJECT");
        EXPECT_EQ(check["warning"], warning);
    }

    // An object that is there: no warning.
    ToolRun present = Run(Resolve(kWorkstation, {"--json"}));
    EXPECT_EQ(present.Json()["object_check"]["in_directory"], true);
    EXPECT_EQ(present.Json()["object_check"]["warning"], nullptr);
    ToolRun quiet = Run(Resolve(kWorkstation, {"--explain"}));
    EXPECT_FALSE(Contains(quiet.out, "warning")) << quiet.out;
}

TEST_F(ToolTest, SettingsTheDirectoryClientCannotUseAreToldWithTheirReason)
{
    SetEnvironment("QM_DIRECTORY", "ldap://127.0.0.1:1/o=x????x-tree=T");
    SetEnvironment("QM_LDAP_BIND_DN", "cn=reader,o=x");
    SetEnvironment("QM_LDAP_PASSWORD_FILE", Path("no-such-password-file"));
    const std::string reason = "the directory client opened no context (-328 no context): LDAP settings: "
                               "password_file: cannot read " + Path("no-such-password-file");

    ToolRun text = Run(Resolve("CN=W.O=T", {"--tree", "T"}));
    EXPECT_EQ(text.status, 1) << Shown(text);
    EXPECT_TRUE(Contains(text.out, "result: 8 ERROR_NOT_ENOUGH_MEMORY (" + reason + ")\n")) << Shown(text);
    ToolRun explained = Run(Resolve("CN=W.O=T", {"--tree", "T", "--explain"}));
    EXPECT_TRUE(Contains(explained.out, "  warning: " + reason + "\n")) << explained.out;
    EXPECT_TRUE(Contains(explained.out, "The library opened no directory context (8 ERROR_NOT_ENOUGH_MEMORY): "
                                        "nothing was searched.\n")) << explained.out;
    ToolRun as_json = Run({"schedule", "CN=W.O=T", "--tree", "T", "--package-class", "P", "--json"});
    const json document = as_json.Json();
    EXPECT_EQ(document["result"]["code"], 8);
    EXPECT_EQ(document["object_check"]["context"]["code"], -328);
    EXPECT_EQ(document["object_check"]["context"]["name"], "DIR_ERR_NO_CONTEXT");
    EXPECT_EQ(document["object_check"]["warning"], reason);

    ToolRun cache = Run({"cache", "CN=W.O=T", "--tree", "T", "--scope", "user"});
    EXPECT_EQ(cache.status, 1);
    EXPECT_TRUE(Contains(cache.out, reason + ": nothing cached\ncause: ")) << Shown(cache);
    EXPECT_TRUE(Contains(cache.out, "\nresult: 8 ERROR_NOT_ENOUGH_MEMORY\n")) << Shown(cache);
    ToolRun attr = Run({"attr", "CN=W.O=T", "Description", "--tree", "T"});
    EXPECT_EQ(attr.status, 1);
    EXPECT_TRUE(Contains(attr.err, reason)) << Shown(attr);
}

// The discovery that got no answer for any container: the library writes
// nothing and returns the last container's code, the lookups search with
// the default order.
TEST_F(ToolTest, CacheTellsThatTheDirectoryDidNotAnswer)
{
    const std::string file = Path("silent.json");
    for (int32_t code : {-625, -626, -669, -641, -632}) {
        SCOPED_TRACE(code);
        WriteWhole(file, SilentTree(code));
        ToolRun text = Run({"cache", "CN=W.OU=A.O=T", "--scope", "workstation", "--directory", file});
        EXPECT_EQ(text.status, 1) << Shown(text);
        const std::string said = "the directory did not answer (" + std::to_string(code) + " ";
        EXPECT_TRUE(Contains(text.out, "\n" + said)) << text.out;
        // The cause's lines come between, the export's code last.
        EXPECT_TRUE(Contains(text.out, "): nothing cached\ncause: ")) << text.out;
        EXPECT_TRUE(Contains(text.out, "\nresult: " + std::to_string(code) + " ")) << text.out;
        EXPECT_FALSE(Contains(text.out, "search policy cache (")) << text.out;

        ToolRun as_json = Run({"cache", "CN=W.OU=A.O=T", "--scope", "workstation", "--directory", file, "--json"});
        const json document = as_json.Json();
        EXPECT_EQ(document["result"]["code"], code);
        const json &outcome = document["search_policy"]["outcome"];
        EXPECT_EQ(outcome["cached"], false);
        EXPECT_EQ(outcome["answered"], false);
        EXPECT_EQ(outcome["code"]["code"], code);
        EXPECT_EQ(document["search_policy"]["discovery"].size(), 2u);
        EXPECT_FALSE(document.contains("cache"));

        ToolRun shown = Run({"show-cache", "--scope", "workstation"});
        EXPECT_TRUE(Contains(shown.out, "nothing is cached")) << shown.out;
    }

    // No transfer buffer for any container read: the reader's code, a
    // directory code or a Windows one, is the result.
    WriteWhole(file, R"({ "tree": "T", "objects": [ { "name": "CN=W.OU=A.O=T" } ],
        "faults": [ { "operation": "AllocateTransferBuffer", "code": -150 } ] })");
    ToolRun refused = Run({"cache", "CN=W.OU=A.O=T", "--scope", "workstation", "--directory", file, "--json"});
    const json document = refused.Json();
    const int32_t code = document["result"]["code"];
    EXPECT_NE(code, 0);
    const std::string code_text = std::to_string(code) + " " +
                                  document["result"].value("meaning", document["result"]["name"].get<std::string>());
    EXPECT_EQ(document["search_policy"]["outcome"]["text"],
              std::string(code < 0 ? "the directory did not answer" : "no container could be read") + " (" +
                  code_text + "): nothing cached");
}

TEST_F(ToolTest, ExplainTellsThatTheDirectoryDidNotAnswerTheDiscovery)
{
    const std::string file = Path("silent.json");
    WriteWhole(file, SilentTree(-626));
    ToolRun text = Run(Resolve("CN=W.OU=A.O=T", {"--explain", "--directory", file}));
    for (const char *line : {
             "  directory (QMCacheSearchPolicy).\n",
             "    OU=A.O=T\n      cannot be read (-626 time-out)\n",
             "  The directory did not answer (-626 time-out): nothing cached; the search\n"
             "  ran with the default order and no ceiling, and the next lookup\n",
             "  Search order: the object itself, its groups, its containers (steps 01 02 04 00)\n",
         })
        EXPECT_TRUE(Contains(text.out, line)) << line << "\n" << text.out;
    EXPECT_FALSE(Contains(text.out, "cached what it found")) << text.out;
    ToolRun as_json = Run(Resolve("CN=W.OU=A.O=T", {"--explain", "--json", "--directory", file}));
    const json outcome = as_json.Json()["explain"]["search_policy"]["outcome"];
    EXPECT_EQ(outcome["cached"], false);
    EXPECT_EQ(outcome["code"]["code"], -626);
    EXPECT_EQ(outcome["text"], "the directory did not answer (-626 time-out): nothing cached");

    // --json alone tells it too.
    ToolRun plain_json = Run(Resolve("CN=W.OU=A.O=T", {"--json", "--directory", file}));
    const json policy = plain_json.Json()["search_policy"];
    EXPECT_EQ(policy["source"], "discovered");
    EXPECT_EQ(policy["outcome"]["cached"], false);
    EXPECT_EQ(policy["outcome"]["code"]["name"], "DIRSIM_ERR_TIMEOUT");
}

TEST_F(ToolTest, ContainersThatAnsweredAreNoDirectoryFailure)
{
    // Absent containers answer too (-601): the defaults are cached with no
    // word of a directory that did not answer.
    const std::string file = Path("sparse.json");
    WriteWhole(file, R"({ "tree": "T", "objects": [ { "name": "CN=W.OU=A.O=T" } ] })");
    ToolRun text = Run({"cache", "CN=W.OU=A.O=T", "--scope", "workstation", "--directory", file});
    EXPECT_EQ(text.status, 0) << Shown(text);
    EXPECT_FALSE(Contains(text.out, "answer")) << text.out;
    EXPECT_FALSE(Contains(text.out, "warning")) << text.out;
    ToolRun as_json = Run({"cache", "CN=W.OU=A.O=T", "--scope", "workstation", "--directory", file, "--json"});
    const json outcome = as_json.Json()["search_policy"]["outcome"];
    EXPECT_EQ(outcome["cached"], true);
    EXPECT_EQ(outcome["answered"], true);
    EXPECT_EQ(outcome["text"], nullptr);
    ToolRun lookup = Run(Resolve("CN=W.OU=A.O=T", {"--json", "--directory", file}));
    EXPECT_EQ(lookup.Json()["search_policy"]["source"], "cache");
    EXPECT_FALSE(lookup.Json()["search_policy"].contains("outcome"));
}

} // namespace

namespace {

// The tool takes QM_DIRECTORY as the directory client does, from the
// client itself: a URI whose scheme is written in capitals is a server to
// both, files are files, and a setting the client cannot use is said why.
TEST_F(ToolTest, TheDirectoryIsWhatTheClientSaysItIs)
{
    // Nothing listens on port 1; no other settings (the suite may run over
    // a server of its own).
    SetEnvironment("QM_LDAP_SETTINGS", "");
    SetEnvironment("QM_DIRECTORY", "LDAP://127.0.0.1:1/o=x????x-tree=T");
    ToolRun server = Run({"cache", "CN=W.OU=A.O=T", "--scope", "user", "--json"});
    const json directory = server.Json()["directory"];
    EXPECT_EQ(directory["kind"], "server") << Shown(server);
    EXPECT_EQ(directory["servers"], json({"LDAP://127.0.0.1:1/o=x????x-tree=T"}));
    EXPECT_EQ(directory["files"], json::array());
    EXPECT_EQ(directory["tree"], "T");
    EXPECT_EQ(server.Json()["object_check"]["read"]["name"], "DIRSIM_ERR_SERVER_DOWN") << Shown(server);
    ToolRun check = Run({"directory", "check"});
    EXPECT_EQ(check.status, 1) << Shown(check);
#if defined(_WIN32)
    EXPECT_TRUE(Contains(check.err, "this build has no LDAP store")) << Shown(check);
#else
    EXPECT_TRUE(Contains(check.err, "DIRSIM_ERR_SERVER_DOWN")) << Shown(check);
#endif

    // Files, in the order listed; the tree is the first one's as the
    // client reads it.
    const std::string first = Path("first.json"), second = Path("second.json");
    WriteWhole(first, R"({ "tree": "FIRST", "objects": [ { "name": "CN=W.O=F" } ] })");
    WriteWhole(second, R"({ "tree": "SECOND", "objects": [] })");
    SetEnvironment("QM_DIRECTORY", first + ":" + second);
    ToolRun files = Run({"attr", "CN=W.O=F", "Description", "--json"});
    EXPECT_EQ(files.Json()["directory"]["kind"], "files") << Shown(files);
    EXPECT_EQ(files.Json()["directory"]["files"], json({first, second}));
    EXPECT_EQ(files.Json()["directory"]["tree"], "FIRST");

    // Settings that the client cannot use: its reason.
    WriteWhole(Path("password"), "pw\n");
    SetEnvironment("QM_LDAP_PASSWORD_FILE", Path("password"));
    SetEnvironment("QM_DIRECTORY", "ldap://127.0.0.1:1/o=x????x-tree=T");
    ToolRun refused = Run({"cache", "CN=W.OU=A.O=T", "--scope", "user"});
    EXPECT_TRUE(Contains(refused.out, "the directory client opened no context (-328 ")) << Shown(refused);
    EXPECT_TRUE(Contains(refused.out, ": a password file without a bind DN (QM_LDAP_BIND_DN or bind_dn)"))
        << Shown(refused);
}

// A directory file is whatever the client's loader makes of it: duplicate
// keys and deep nesting get its verdict, before any command reads it.
TEST_F(ToolTest, ADirectoryFileGetsTheLoadersVerdict)
{
    std::string deep = R"({ "tree": "DEEP", "objects": [ { "name": "CN=A.O=D", "attributes": { "N": )";
    for (int i = 0; i < 100000; ++i) deep += "[";
    const std::string cases[] = {
        R"({ "tree": "A", "tree": "B", "objects": [ { "name": "CN=A.O=A" } ] })",
        R"({ "objects": [ { "name": "CN=A.O=A" } ], "tree": "A", "tree": "A" })",
        deep,
    };
    int index = 0;
    for (const std::string &text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        const std::string file = Path("case" + std::to_string(index++) + ".json");
        WriteWhole(file, text);
        ASSERT_NE(DirSimLoadFile(file.c_str()), 0);
        const std::string verdict = DirSimLastError();
        DirSimUnloadAll();
        for (const std::vector<std::string> &arguments :
             {std::vector<std::string>{"attr", "CN=A.O=A", "Description", "--directory", file, "--tree", "A"},
              std::vector<std::string>{"directory", "check", file}}) {
            ToolRun run = Run(arguments);
            EXPECT_EQ(run.status, 1) << Shown(run);
            EXPECT_TRUE(Contains(run.err, "directory file refused: " + verdict)) << verdict << "\n" << Shown(run);
        }
        SetEnvironment("QM_DIRECTORY", file);
        ToolRun listed = Run({"attr", "CN=A.O=A", "Description"});
        EXPECT_TRUE(Contains(listed.err, "directory file refused: " + verdict)) << verdict << "\n" << Shown(listed);
        SetEnvironment("QM_DIRECTORY", "");
    }
}

} // namespace
