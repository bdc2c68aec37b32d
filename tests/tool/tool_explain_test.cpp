// --explain of the three lookups on the sample directory: where the search
// policy came from, and each place visited, in order, with what it gave.
#include "tool_runner.h"

namespace {

using nlohmann::json;

// Names run from the leaf up to the root, so cutting the first component gives the container
// above: kWorkstation without "CN=WS1." is kLab, and kLab without "OU=Lab." is kEast. The tests
// build the names of packages and policies by putting a "CN=..." in front of these.
const std::string kWorkstation = "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp";
const std::string kLab = "OU=Lab.OU=East.OU=Sales.O=Corp";
const std::string kEast = "OU=East.OU=Sales.O=Corp";

// Exact and case-sensitive. A part may hold newlines, which the text tests use to pin lines that
// must follow one another directly.
bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Builds the command line of a lookup of all workstation policies with --explain. What the caller
// adds in `more` goes after the fixed arguments: {"--json"} gives the document, {} the text.
std::vector<std::string> ResolveAll(const std::string &object, std::vector<std::string> more)
{
    std::vector<std::string> arguments = {"resolve", object, "--package-class", "Workstation Package",
                                          "--policy-class", "Workstation Policy", "--all", "--explain"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// OU=A.O=T cannot be read at all (the server is down for it); O=T above it
// leads to a policy.
const char kFaultyDirectory[] = R"({ "tree": "T", "objects": [
        { "name": "O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=P.O=T", "class": "Workstation Package" } ] } },
        { "name": "OU=A.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=PA.OU=A.O=T", "class": "Workstation Package" } ] } },
        { "name": "CN=P.O=T", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=Pol.O=T", "class": "Workstation Policy" } ] } },
        { "name": "CN=W.OU=A.O=T", "attributes": { "Asset Tag": 1 } } ],
      "faults": [ { "operation": "ReadEntry", "object": "OU=A.O=T", "code": -625 } ] })";

// The places as (kind, name, found) for comparison.
std::vector<std::tuple<std::string, std::string, json>> PlacesOf(const json &explain)
{
    std::vector<std::tuple<std::string, std::string, json>> places;
    // The places stay in the order of the document, so comparing two results checks the order of
    // the search as well. `found` stays json, which keeps an empty array (searched, nothing there)
    // apart from null.
    for (const json &place : explain["places"])
        places.emplace_back(place["kind"], place["name"], place["found"]);
    return places;
}

TEST_F(ToolTest, ExplainTellsTheDiscoveryThenTheCache)
{
    // The order of the two runs matters. This one starts with nothing cached and has to discover
    // the search policy; the second, with the same arguments, can answer from the cache only
    // because this one stored what it found.
    ToolRun discovered = Run(ResolveAll(kWorkstation, {"--json"}));
    ASSERT_EQ(discovered.status, 0) << Shown(discovered);
    const json document = discovered.Json();
    // A reference into `document`, as is `discovery` below, so the document has to stay a named
    // variable for as long as they are used.
    const json &policy = document["explain"]["search_policy"];
    EXPECT_EQ(policy["source"], "discovered");
    EXPECT_EQ(policy["cache_before"]["cached"], false);
    // Code 2 is ERROR_FILE_NOT_FOUND, as the text output spells it: the cache was read and held no
    // entry, which is not the same as a cache that could not be read.
    EXPECT_EQ(policy["cache_before"]["read"]["code"], 2);
    EXPECT_EQ(policy["cache_after"]["cached"], true);
    EXPECT_EQ(policy["order"], json({"groups", "object", "containers", "none"}));
    EXPECT_EQ(policy["ceiling"], "OU=Sales.O=Corp");
    EXPECT_EQ(policy["discovered_ceiling"], "OU=Sales.O=Corp");
    // The value holds one step per byte, lowest byte first: 0x00040102 gives 02, 01, 04, 00, which
    // is groups, object, containers, none, the order checked above.
    EXPECT_EQ(policy["discovered_order_value"], "0x00040102");

    // The containers checked, nearest first: OU=East's container package
    // leads to no search policy, and O=Corp's decides.
    const json &discovery = policy["discovery"];
    // Fatal on a wrong count, because indexing a const json array past its end is undefined. Four
    // containers are checked although the ceiling is OU=Sales: the ceiling limits the search for
    // policies, while the discovery goes on up to O=Corp, where the deciding search policy is.
    ASSERT_EQ(discovery.size(), 4u) << discovery.dump(2);
    EXPECT_EQ(discovery[0]["container"], kLab);
    EXPECT_TRUE(discovery[0]["package"].is_null());
    EXPECT_EQ(discovery[1]["container"], kEast);
    EXPECT_EQ(discovery[1]["package"], "CN=East Container Package." + kEast);
    EXPECT_TRUE(discovery[1]["search_policy"].is_null());
    EXPECT_EQ(discovery[1]["code"]["code"], 2);
    EXPECT_EQ(discovery[2]["container"], "OU=Sales.O=Corp");
    EXPECT_EQ(discovery[3]["container"], "O=Corp");
    EXPECT_EQ(discovery[3]["search_policy"], "CN=Corp Search Policy.O=Corp");
    EXPECT_EQ(discovery[3]["code"]["code"], 0);

    ToolRun cached = Run(ResolveAll(kWorkstation, {"--json"}));
    ASSERT_EQ(cached.status, 0) << Shown(cached);
    const json again = cached.Json();
    EXPECT_EQ(again["explain"]["search_policy"]["source"], "cache");
    // With a cached policy the key is absent altogether, not an empty list.
    EXPECT_FALSE(again["explain"]["search_policy"].contains("discovery"));
    // Whichever way the search policy came, the same places were searched.
    EXPECT_EQ(PlacesOf(again["explain"]), PlacesOf(document["explain"]));
}

TEST_F(ToolTest, ExplainListsEveryPlaceInOrder)
{
    // Copied out by value, since the ToolRun is a temporary that is gone at the end of this
    // statement.
    const json explain = Run(ResolveAll(kWorkstation, {"--json"})).Json()["explain"];
    EXPECT_EQ(explain["leaf"], true);
    const std::string lab_policy = "CN=Lab Desktop Policy." + kLab;
    // The Lab policy stands here twice, once through the group and once through the container
    // OU=Lab: places are listed as visited, and a policy that was already found is not dropped
    // from the later one. An empty array marks a place that was searched and gave nothing.
    const std::vector<std::tuple<std::string, std::string, json>> expected = {
        {"group", "CN=Lab Machines." + kLab, json({lab_policy})},
        {"object", kWorkstation, json::array()},
        {"container", kLab, json({lab_policy})},
        {"container", kEast, json::array()},
        {"container", "OU=Sales.O=Corp", json({"CN=Sales Desktop Policy.OU=Sales.O=Corp"})},
    };
    EXPECT_EQ(PlacesOf(explain), expected);
    const json &places = explain["places"];
    // The comparison above does not stop the test when it fails, so the size is asserted before
    // places are picked by index.
    ASSERT_EQ(places.size(), 5u);
    EXPECT_EQ(places[0]["step"], "groups");
    EXPECT_EQ(places[0]["package"], "CN=Lab Workstation Package." + kLab);
    // The object has no "DM:Policy"; OU=East refers to a package of another
    // class; OU=Sales is the ceiling, where the climb ends.
    EXPECT_EQ(places[1]["code"]["code"], -603);
    // Null rather than an empty string: without a "DM:Policy" there is no package to name.
    EXPECT_TRUE(places[1]["package"].is_null());
    EXPECT_EQ(places[3]["code"]["code"], 2);
    EXPECT_EQ(places[4]["ceiling"], true);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(places[i]["ceiling"], false) << i;
    // Steps and places are counted separately. The order has four entries, but "none" is no step,
    // which leaves three; they give five places: one group, the object and three containers.
    EXPECT_EQ(explain["steps"].size(), 3u);
    EXPECT_FALSE(explain["trace"].empty());
}

TEST_F(ToolTest, ExplainOfTheFirstPolicyEndsAtTheAnswer)
{
    // Spelled out instead of using ResolveAll, which would add --all. Without it the search ends
    // at the first policy, and the answer is a single "policy", not a list of "policies".
    ToolRun run = Run({"resolve", "CN=Build7.OU=Agents.OU=Build.OU=Engineering.O=Corp", "--package-class",
                       "Workstation Package", "--policy-class", "Workstation Policy", "--explain", "--json"});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const json document = run.Json();
    EXPECT_EQ(document["policy"], "CN=Build Agent Policy.OU=Build.OU=Engineering.O=Corp");
    const json &places = document["explain"]["places"];
    // Containers first (order 210): OU=Agents has no "DM:Policy", OU=Build
    // gives the answer, and nothing after it is searched.
    ASSERT_EQ(places.size(), 2u) << places.dump(2);
    EXPECT_EQ(places[0]["name"], "OU=Agents.OU=Build.OU=Engineering.O=Corp");
    EXPECT_EQ(places[0]["code"]["code"], -603);
    EXPECT_EQ(places[1]["name"], "OU=Build.OU=Engineering.O=Corp");
    // OU=Build is the context ceiling too, so the climb would end here anyway. That the search
    // itself stops shows in this flag and in the missing places for the groups and the object,
    // which come after the containers in this order.
    EXPECT_EQ(places[1]["ends_search"], true);
    EXPECT_EQ(document["explain"]["search_policy"]["ceiling"], "OU=Build.OU=Engineering.O=Corp");
}

TEST_F(ToolTest, ExplainInTextForAnAdministrator)
{
    ToolRun run = Run({"resolve", kWorkstation, "--package-class", "Workstation Package", "--policy-class",
                       "Workstation Policy", "--explain"});
    ASSERT_EQ(run.status, 0) << Shown(run);
    // The final check of this run compares the last 24 characters, which is the length of "result:
    // 0 ERROR_SUCCESS" with its newline. The size is tested first because out.size() - 24 is
    // unsigned and would wrap around on a shorter output.
    const std::string &out = run.out;
    // Each piece is looked for on its own, so the order of the pieces is not checked; only the
    // lines joined within one piece have to be adjacent. They are all std::string because a braced
    // list in a range-for needs a single element type.
    for (const std::string &line : {
             std::string("  CN=Lab Desktop Policy." + kLab + "\n"),
             std::string("  not in the cache (2 ERROR_FILE_NOT_FOUND), so the library looked for it"),
             std::string("      its \"Container Package\" CN=East Container Package." + kEast + "\n"
                         "      leads to no \"Search Policy\" (2 ERROR_FILE_NOT_FOUND)"),
             std::string("      leads to the search policy CN=Corp Search Policy.O=Corp: this one decides\n"),
             std::string("  Search order: its groups, the object itself, its containers (steps 02 01 04 00)\n"),
             std::string("  Context ceiling: OU=Sales.O=Corp (searched; no container above it is)\n"),
             std::string("  Step 1, its groups:\n    1. group CN=Lab Machines." + kLab + "\n"
                         "       package CN=Lab Workstation Package." + kLab + "\n"
                         "       policy CN=Lab Desktop Policy." + kLab + "\n"
                         "       the search ends here: this is the answer\n"),
             std::string("The answer comes from place 1.\n"),
         })
        EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
    // The result line stays the last.
    EXPECT_TRUE(out.size() > 24 && out.compare(out.size() - 24, 24, "result: 0 ERROR_SUCCESS\n") == 0) << out;

    // The same command again: the first run left the search policy in the cache, so the text now
    // tells of a read and not of a discovery.
    ToolRun cached = Run({"resolve", kWorkstation, "--package-class", "Workstation Package", "--policy-class",
                          "Workstation Policy", "--explain"});
    EXPECT_TRUE(Contains(cached.out, "  read from the cache.\n")) << cached.out;
}

TEST_F(ToolTest, ExplainOfNothingFoundGivesEachPlacesReason)
{
    ToolRun run = Run({"resolve", "CN=Carol.OU=Lab.OU=East.OU=Sales.O=Corp", "--scope", "user",
                       "--package-class", "User Package", "--policy-class", "Printer Policy", "--explain"});
    // Status 1 says that the lookup ran and found nothing. The check is not fatal, so the reasons
    // in the text are still compared when the status is wrong.
    EXPECT_EQ(run.status, 1) << Shown(run);
    // Each line is the reason of a different outcome: no group to search, no "DM:Policy" at all, a
    // "DM:Policy" without a package of the class, and a package without a policy of the class. The
    // search goes on after each of them, up to the ceiling.
    for (const char *line : {
             "    the object belongs to no group\n",
             "       refers to no package: it has no \"DM:Policy\" (-603 no such attribute)\n",
             "       refers to no package of the class \"User Package\" (2 ERROR_FILE_NOT_FOUND)\n",
             "       the package names no applicable policy of the class \"Printer Policy\"",
             "       this is the context ceiling: the climb ends here\n",
             "Nothing found. The result is the code of the last step that ran: 2 ERROR_FILE_NOT_FOUND.\n",
         })
        EXPECT_TRUE(Contains(run.out, line)) << line << "\n" << run.out;
}

TEST_F(ToolTest, ExplainOfAContainerStartsTheClimbAtItself)
{
    ToolRun run = Run({"resolve", kEast, "--scope", "user", "--package-class", "User Package",
                       "--policy-class", "User Policy", "--explain", "--json"});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const json explain = run.Json()["explain"];
    // A container is no leaf, and that is what makes the search leave out a step. The step is not
    // silently missing: it is reported in "passed_over" with its reason.
    EXPECT_EQ(explain["leaf"], false);
    ASSERT_EQ(explain["passed_over"].size(), 1u);
    EXPECT_TRUE(Contains(explain["passed_over"][0].get<std::string>(), "is not a leaf object"));
    // The climb begins at OU=East itself, not at its parent, and the first policy is already
    // there, so this one place is the whole search.
    ASSERT_EQ(explain["places"].size(), 1u);
    EXPECT_EQ(explain["places"][0]["kind"], "container");
    EXPECT_EQ(explain["places"][0]["name"], kEast);
}

TEST_F(ToolTest, ExplainOfScheduledActionsCountsThePassedOver)
{
    // A schedule lookup takes a package class but no policy class; what its places find are
    // scheduled actions.
    ToolRun run = Run({"schedule", "CN=Desk3.OU=Helpdesk.OU=Support.O=Corp", "--package-class",
                       "Workstation Package", "--explain", "--json"});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const json explain = run.Json()["explain"];
    EXPECT_EQ(explain["search_policy"]["ceiling"], "OU=Support.O=Corp");
    const json &places = explain["places"];
    ASSERT_EQ(places.size(), 4u) << places.dump(2);
    // The container places come last here: Helpdesk, which holds the object, and then OU=Support,
    // the ceiling.
    const json &helpdesk = places[2];
    EXPECT_EQ(helpdesk["name"], "OU=Helpdesk.OU=Support.O=Corp");
    EXPECT_EQ(helpdesk["found"], json({"CN=Helpdesk Patch Run.OU=Helpdesk.OU=Support.O=Corp",
                                       "CN=Helpdesk Reboot.OU=Helpdesk.OU=Support.O=Corp"}));
    // The policy (no impersonation) and the audit (a text too long for 4
    // bytes) are passed over; flag bit 0 clear is not even examined.
    EXPECT_EQ(helpdesk["actions_passed_over"], 2);
    EXPECT_EQ(places[3]["ceiling"], true);
}

TEST_F(ToolTest, ExplainWithTraceStillSendsTheTraceLines)
{
    // The variable has to be set before the run, since the tool takes its environment at the
    // start, and the file is read after the run has ended, when its last lines are written.
    const std::string trace = Path("trace.txt");
    SetEnvironment("QM_TRACE_FILE", trace);
    ToolRun run = Run(ResolveAll(kWorkstation, {"--trace", "--json"}));
    ASSERT_EQ(run.status, 0) << Shown(run);
    const std::string lines = ReadWhole(trace);
    EXPECT_TRUE(Contains(lines, "QMCacheSearchPolicy called!\n")) << lines;
    EXPECT_TRUE(Contains(lines, "Checking ... OU=Sales.O=Corp\n")) << lines;
    EXPECT_TRUE(Contains(lines, "QMGetAllAssociatedObjects EXIT : 0x0\n")) << lines;
    // The JSON document carries the same lines.
    const json document = run.Json();
    // The file ends each line with a newline, while the array holds one line per element without
    // it. The last element has to be the exit line, so the trace in the document is complete to
    // its end.
    EXPECT_EQ(document["explain"]["trace"].back(), "QMGetAllAssociatedObjects EXIT : 0x0");
}

TEST_F(ToolTest, ExplainWhenTheCacheCannotBeWritten)
{
    // A store that cannot be created: the discovery runs, nothing is
    // cached, and the search runs with what the discovery found (groups,
    // object, containers up to OU=Sales), never above that ceiling.
    WriteWhole(Path("a-file"), "not a folder");
    // A path below a plain file cannot be opened or created whatever the permissions are, so this
    // fails for root as well, which a read-only folder would not.
    SetEnvironment("QM_REGISTRY", Path("a-file/registry.sqlite"));
    ToolRun run = Run(ResolveAll(kWorkstation, {}));
    // A cache that cannot be written costs the next run its shortcut, not this run its answer: the
    // status is still 0.
    ASSERT_EQ(run.status, 0) << Shown(run);
    EXPECT_TRUE(Contains(run.out, "  It could not be cached (the registry answered")) << run.out;
    EXPECT_TRUE(Contains(run.out, "  Search order: its groups, the object itself, its containers")) << run.out;
    EXPECT_TRUE(Contains(run.out, "  Context ceiling: OU=Sales.O=Corp")) << run.out;
    EXPECT_TRUE(Contains(run.out, "container OU=Sales.O=Corp")) << run.out;
    // The discovery does go up to O=Corp, but the search may not list it as a place, since it lies
    // above the ceiling.
    EXPECT_FALSE(Contains(run.out, "container O=Corp\n")) << run.out;
}

TEST_F(ToolTest, ExplainOfPlacesThatCannotBeRead)
{
    // OU=A cannot be read at all: the discovery passes over it, and so does
    // the climb, which finds the policy of O=T above it.
    const std::string file = Path("faulty.json");
    WriteWhole(file, kFaultyDirectory);
    ToolRun run = Run({"resolve", "CN=W.OU=A.O=T", "--package-class", "Workstation Package",
                       "--policy-class", "Workstation Policy", "--all", "--explain", "--json",
                       "--directory", file});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const json document = run.Json();
    EXPECT_EQ(document["policies"], json({"CN=Pol.O=T"}));
    const json &explain = document["explain"];
    const json &discovery = explain["search_policy"]["discovery"];
    ASSERT_EQ(discovery.size(), 2u) << discovery.dump(2);
    EXPECT_EQ(discovery[0]["container"], "OU=A.O=T");
    // The read error is recorded with its container and the discovery moves on to the next one up;
    // it does not end the run.
    EXPECT_EQ(discovery[0]["code"]["code"], -625);
    EXPECT_EQ(discovery[1]["container"], "O=T");
    // O=T can be read but refers to no container package, so no search policy is found anywhere.
    // The order and ceiling below are therefore those used without one: the object before its
    // groups, and a climb up to [Root].
    EXPECT_EQ(discovery[1]["code"]["code"], 2);
    EXPECT_EQ(explain["search_policy"]["order"], json({"object", "groups", "containers", "none"}));
    EXPECT_EQ(explain["search_policy"]["ceiling"], "[Root]");

    // The object without "Group Membership" searches no group.
    ASSERT_EQ(explain["steps"].size(), 3u);
    // Step 1 is the groups, second in this order. It stays in the list with a note although it
    // adds no place, so three steps give three places: the object, OU=A and O=T.
    EXPECT_TRUE(Contains(explain["steps"][1]["note"].get<std::string>(), "\"Group Membership\" cannot be read"))
        << explain["steps"].dump(2);
    const json &places = explain["places"];
    ASSERT_EQ(places.size(), 3u) << places.dump(2);
    EXPECT_EQ(places[0]["kind"], "object");
    EXPECT_EQ(places[1]["name"], "OU=A.O=T");
    EXPECT_EQ(places[1]["package_code"]["code"], -625);
    EXPECT_EQ(places[1]["summary"], json({"cannot be read (-625 server down)"}));
    EXPECT_EQ(places[2]["name"], "O=T");
    // With [Root] as the ceiling no container is marked as the ceiling; the climb ends because O=T
    // has nothing above it.
    EXPECT_EQ(places[2]["top"], true);
    EXPECT_EQ(places[2]["found"], json({"CN=Pol.O=T"}));
}

// The same commands through a tool whose library words every trace text
// differently: the explanation, text and JSON, is the same to the letter,
// since it is built from the library's events; only the trace lines that
// it carries differ.
TEST_F(ToolTest, ExplainDoesNotDependOnTheTraceTexts)
{
    const std::string faulty = Path("faulty.json");
    WriteWhole(faulty, kFaultyDirectory);
    // The list mixes text and JSON, both scopes, a container as the object, scheduled actions, a
    // size given with --size, the directory with a read error, and the cache command.
    const std::vector<std::vector<std::string>> commands = {
        ResolveAll(kWorkstation, {}),
        ResolveAll(kWorkstation, {"--json"}),
        ResolveAll(kWorkstation, {"--json", "--size", "80"}),
        {"resolve", kWorkstation, "--package-class", "Workstation Package", "--policy-class",
         "Workstation Policy", "--explain", "--json"},
        {"resolve", kWorkstation, "--package-class", "Workstation Package", "--policy-class",
         "Printer Policy", "--containers-only", "--explain", "--json"},
        {"resolve", "CN=Erin.OU=Helpdesk.OU=Support.O=Corp", "--package-class", "User Package",
         "--policy-class", "User Policy", "--scope", "user", "--explain", "--json"},
        {"resolve", kEast, "--package-class", "User Package", "--policy-class", "User Policy",
         "--explain"},
        {"schedule", kWorkstation, "--package-class", "Workstation Package", "--explain", "--json"},
        {"resolve", "CN=W.OU=A.O=T", "--package-class", "Workstation Package", "--policy-class",
         "Workstation Policy", "--all", "--explain", "--json", "--directory", faulty},
        {"cache", "CN=Build7.OU=Agents.OU=Build.OU=Engineering.O=Corp", "--json"},
        {"cache", "CN=W.OU=A.O=T", "--json", "--directory", faulty},
    };
    for (size_t i = 0; i < commands.size(); ++i) {
        // Adds the index of the command to each failure below, whose own messages do not say which
        // command ran.
        SCOPED_TRACE(i);
        // Each command twice on a cache of its own: discovered, then read.
        std::vector<ToolRun> runs;
        for (const char *program : {QM_TOOL_PROGRAM, QM_REWORDED_TOOL_PROGRAM}) {
            UseProgram(program);
            // runs.size() is 0 for the first program and 2 for the second, so command 3 uses "0-3"
            // and then "2-3". Neither program can read what the other one cached.
            SetEnvironment("QM_REGISTRY", Path(std::to_string(runs.size()) + "-" + std::to_string(i)));
            runs.push_back(Run(commands[i]));
            runs.push_back(Run(commands[i]));
        }
        // The runs lie as plain discovered, plain cached, reworded discovered, reworded cached.
        // Adding 2 pairs the same stage of both programs.
        for (size_t r = 0; r < 2; ++r) {
            const ToolRun &plain = runs[r], &reworded = runs[r + 2];
            ASSERT_EQ(plain.status, reworded.status) << Shown(plain) << Shown(reworded);
            EXPECT_EQ(plain.err, reworded.err);
            // Output that does not begin with a brace is text and is compared whole, as it carries
            // no trace lines to set aside.
            if (plain.out.empty() || plain.out[0] != '{') {
                EXPECT_EQ(plain.out, reworded.out);
                EXPECT_TRUE(Contains(plain.out, "How the library searched") ||
                            commands[i][0] == "cache") << plain.out;
                continue;
            }
            json plain_document = plain.Json(), reworded_document = reworded.Json();
            if (plain_document.contains("explain")) {
                // A copy, because the trace is erased from the document further down. Each line
                // must begin with the marker: rfind with position 0 matches at the start only.
                const json lines = reworded_document["explain"]["trace"];
                ASSERT_FALSE(lines.empty());
                for (const json &line : lines)
                    EXPECT_EQ(line.get<std::string>().rfind("(reworded) ", 0), 0u) << line;
                // Shows that the two libraries really do word their traces differently. If they
                // did not, the equal documents below would prove nothing.
                EXPECT_NE(plain_document["explain"]["trace"], lines);
                plain_document["explain"].erase("trace");
                reworded_document["explain"].erase("trace");
            }
            // Compared as indented text and not as json values, so that a failure shows the lines
            // that differ.
            EXPECT_EQ(plain_document.dump(2), reworded_document.dump(2));
        }
    }
}

} // namespace
