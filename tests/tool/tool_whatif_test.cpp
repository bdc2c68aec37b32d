// What-if lookups (--search-order, --ceiling): the answer follows the given
// order and ceiling, the output says that it is a what-if, and the
// registry store is left byte for byte as it was.
#include "tool_runner.h"

#include <sys/stat.h>

#include <sstream>

namespace {

using nlohmann::json;

// CN=WS.OU=B.OU=A.O=Small is in the group CN=G.O=Small; the object, the
// group and each container up to O=Small lead to a policy and an action of
// their own. O=Small's search policy: object, groups, containers, no ceiling.
const std::string kDirectory = QM_TEST_DATA_DIR "/whatif_small.json";
const std::string kObject = "CN=WS.OU=B.OU=A.O=Small";
// These five names stand in the order a search by object, groups and containers reaches them, so
// kWs, kG, kB, kA, kTop is what a plain run lists with --all.
const std::string kWs = "CN=WS Policy.OU=B.OU=A.O=Small";
const std::string kG = "CN=G Policy.O=Small";
const std::string kB = "CN=B Policy.OU=B.OU=A.O=Small";
const std::string kA = "CN=A Policy.OU=A.O=Small";
const std::string kTop = "CN=Top Policy.O=Small";

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The first list is taken by value, so the caller's options or the shared report command stay
// unchanged; the additions go after them.
std::vector<std::string> With(std::vector<std::string> arguments, const std::vector<std::string> &more)
{
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// Runs with the same object, directory and classes differ just in what is passed here. Without
// --all the output is read with First(), with --all it is read with Listed().
std::vector<std::string> Resolve(std::vector<std::string> more = {})
{
    std::vector<std::string> arguments = {"resolve", kObject, "--directory", kDirectory,
                                          "--package-class", "Workstation Package",
                                          "--policy-class", "Workstation Policy"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// Takes no policy class, unlike Resolve(). The output is a numbered list without any --all, so
// Listed() reads it directly.
std::vector<std::string> Schedule(std::vector<std::string> more = {})
{
    std::vector<std::string> arguments = {"schedule", kObject, "--directory", kDirectory,
                                          "--package-class", "Workstation Package"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// The names a list command printed, in order.
std::vector<std::string> Listed(const ToolRun &run)
{
    std::vector<std::string> names;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t close = line.find("] ");
        // An entry starts with two spaces and a bracket, and the name begins two characters past
        // the closing one: "  [1] CN=A" gives "CN=A". Other lines, such as the what-if line, are
        // passed over.
        if (line.rfind("  [", 0) == 0 && close != std::string::npos) names.push_back(line.substr(close + 2));
    }
    return names;
}

// The first policy of a resolve without --all.
std::string First(const ToolRun &run)
{
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("  CN=", 0) == 0) return line.substr(2);
    // No expected name is empty, so a run that printed no policy fails the comparison and needs no
    // check of its own.
    return "";
}

// Turns expected policies into the actions at the same places: "CN=WS Policy.OU=B.OU=A.O=Small"
// becomes "CN=WS Job.OU=B.OU=A.O=Small". Every name passed must contain " Policy.", since
// replace() throws when find() gives npos.
std::vector<std::string> Jobs(std::vector<std::string> places)
{
    for (std::string &place : places) place.replace(place.find(" Policy."), 8, " Job.");
    return places;
}

// The store and SQLite's two files beside it: whether each exists, and its
// whole content.
struct StoreFiles {
    // Index 0 is the store itself, 1 the write-ahead log and 2 its shared-memory index; the tests
    // pick them by these positions.
    std::vector<std::pair<bool, std::string>> files;
    bool operator==(const StoreFiles &other) const { return files == other.files; }
};

// The tests share one pattern: a plain run or a cache command fills the store, Files() records it,
// what-if runs follow, and Files() must compare equal afterwards. The record has to come after the
// filling run, because that run writes the store.
class WhatIfTest : public ToolTest {
protected:
    std::string Store() const { return environment_.at("QM_REGISTRY"); }
    StoreFiles Files() const
    {
        StoreFiles state;
        for (const char *suffix : {"", "-wal", "-shm"}) {
            const std::string path = Store() + suffix;
            struct stat info;
            const bool exists = stat(path.c_str(), &info) == 0;
            // Existence is kept beside the content, so a missing file and an empty one, both with
            // the content "", still compare as different.
            state.files.emplace_back(exists, exists ? ReadWhole(path) : "");
        }
        return state;
    }
    // The private folders of what-if runs go to the test's own folder.
    void SetUp() override
    {
        ToolTest::SetUp();
        SetEnvironment("TMPDIR", folder_);
    }
    // Only the store's files are left in the test's folder.
    void ExpectNoCopyLeft()
    {
        // grep succeeds when a name matches, and the pipeline ends with grep's status, so a result
        // other than 0 means that no entry has "what-if" in its name. The -A makes ls show names
        // starting with a dot as well.
        std::string command = "ls -A '" + folder_ + "' | grep -c what-if > /dev/null";
        EXPECT_NE(std::system(command.c_str()), 0) << "a private copy was left in " << folder_;
    }
};

TEST_F(WhatIfTest, ResolveFollowsTheGivenOrderAndLeavesTheStoreAsItWas)
{
    // The plain run discovers and caches object, groups, containers.
    ToolRun plain = Run(Resolve());
    ASSERT_EQ(plain.status, 0) << Shown(plain);
    EXPECT_EQ(First(plain), kWs);
    EXPECT_FALSE(Contains(plain.out, "what-if")) << Shown(plain);
    const StoreFiles before = Files();
    // Without this check a store that was never made would compare equal to itself and the later
    // comparisons would prove nothing.
    ASSERT_TRUE(before.files[0].first);
    const std::string cached = Run({"show-cache", "--scope", "workstation"}).out;

    // Digit 0 stands for the object, 1 for its groups and 2 for the containers. So "210" gives B,
    // A and Top, then G, then WS, while "20" leaves the group out. A repeated digit searches that
    // place again: "0000" lists the object's policy four times.
    struct Case {
        std::string digits;
        std::string first;
        std::vector<std::string> all;
    } cases[] = {
        {"210", kB, {kB, kA, kTop, kG, kWs}},
        {"1", kG, {kG}},
        {"20", kB, {kB, kA, kTop, kWs}},
        {"0000", kWs, {kWs, kWs, kWs, kWs}},
    };
    for (const Case &one : cases) {
        ToolRun first = Run(Resolve({"--search-order", one.digits}));
        EXPECT_EQ(first.status, 0) << Shown(first);
        EXPECT_EQ(First(first), one.first) << one.digits << "\n" << Shown(first);
        // The newline in front requires the notice to begin a line of its own, after some other
        // output.
        EXPECT_TRUE(Contains(first.out, "\nwhat-if: workstation scope searched with the order ")) << Shown(first);
        EXPECT_TRUE(Contains(first.out, "(" + one.digits + ", given)")) << Shown(first);
        // A second run is needed because the numbered list comes with --all, while First() reads
        // the form printed without it.
        ToolRun all = Run(Resolve({"--all", "--search-order", one.digits}));
        EXPECT_EQ(Listed(all), one.all) << one.digits << "\n" << Shown(all);
        EXPECT_TRUE(Files() == before) << "the store changed in the what-if run with " << one.digits;
    }
    ExpectNoCopyLeft();

    // The cached entry is the one discovered, and a plain run answers as before.
    EXPECT_EQ(Run({"show-cache", "--scope", "workstation"}).out, cached);
    // Had a what-if order reached the cache, this list would follow the last digits tried, "0000",
    // and hold kWs four times.
    ToolRun again = Run(Resolve({"--all"}));
    EXPECT_EQ(Listed(again), (std::vector<std::string>{kWs, kG, kB, kA, kTop})) << Shown(again);
}

TEST_F(WhatIfTest, CeilingStopsTheClimb)
{
    // Caches the order 012 with no ceiling. The cases below that give just a ceiling take their
    // order from this entry.
    ASSERT_EQ(Run(Resolve()).status, 0);
    const StoreFiles before = Files();
    // The ceiling container itself is still searched: with OU=A.O=Small the climb takes B and A
    // and leaves out Top. The object and its group are not cut off, so kG stays although it lies
    // in O=Small. Names match without regard to case, and [Root] means no ceiling.
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> places;
    } cases[] = {
        {{"--ceiling", "OU=A.O=Small"}, {kWs, kG, kB, kA}},
        {{"--ceiling", "ou=b.ou=a.o=small"}, {kWs, kG, kB}},
        {{"--ceiling", "[Root]"}, {kWs, kG, kB, kA, kTop}},
        {{"--ceiling", "[root]"}, {kWs, kG, kB, kA, kTop}},
        {{"--search-order", "2", "--ceiling", "OU=B.OU=A.O=Small"}, {kB}},
    };
    for (const Case &one : cases) {
        ToolRun all = Run(Resolve(With(one.options, {"--all"})));
        EXPECT_EQ(all.status, 0) << Shown(all);
        EXPECT_EQ(Listed(all), one.places) << Shown(all);
        EXPECT_TRUE(Contains(all.out, "what-if: ")) << Shown(all);
        // In every case the ceiling's value is the last option, which is what back() relies on; a
        // new case must keep --ceiling at the end.
        const bool no_limit = one.options.back() == "[Root]" || one.options.back() == "[root]";
        // Comparing the two flags checks both directions: the phrase must appear for the root and
        // must be absent for a real container.
        EXPECT_EQ(no_limit, Contains(all.out, " and no ceiling (given)")) << Shown(all);
        ToolRun scheduled = Run(Schedule(one.options));
        EXPECT_EQ(scheduled.status, 0) << Shown(scheduled);
        // The actions must be found at the same places and in the same order as the policies, so
        // one expected list serves both commands.
        EXPECT_EQ(Listed(scheduled), Jobs(one.places)) << Shown(scheduled);
        EXPECT_TRUE(Contains(scheduled.out, "what-if: ")) << Shown(scheduled);
        EXPECT_TRUE(Files() == before) << "the store changed in " << all.out;
    }
    ExpectNoCopyLeft();
}

TEST_F(WhatIfTest, ScheduleFollowsTheGivenOrder)
{
    ToolRun plain = Run(Schedule());
    ASSERT_EQ(plain.status, 0) << Shown(plain);
    EXPECT_EQ(Listed(plain), Jobs({kWs, kG, kB, kA, kTop}));
    const StoreFiles before = Files();
    // 102 swaps the first two places of the cached 012: the group's action moves ahead of the
    // object's and the containers keep their positions.
    ToolRun what_if = Run(Schedule({"--search-order", "102"}));
    EXPECT_EQ(what_if.status, 0) << Shown(what_if);
    EXPECT_EQ(Listed(what_if), Jobs({kG, kWs, kB, kA, kTop})) << Shown(what_if);
    // The two halves come from different sources in one run: the order from the option, the
    // ceiling from the entry the plain run cached.
    EXPECT_TRUE(Contains(what_if.out, "what-if: workstation scope searched with the order groups, object, "
                                      "containers (102, given) and no ceiling (as cached)"))
        << Shown(what_if);
    EXPECT_TRUE(Files() == before);
    EXPECT_EQ(Listed(Run(Schedule())), Listed(plain));
}

TEST_F(WhatIfTest, JsonSaysWhatIfAndWhatWasUsed)
{
    ASSERT_EQ(Run(Resolve()).status, 0);
    const StoreFiles before = Files();
    ToolRun run = Run(Resolve({"--json", "--search-order", "21"}));
    ASSERT_EQ(run.status, 0) << Shown(run);
    const json document = run.Json();
    EXPECT_EQ(document["policy"], kB);
    // what_if, and scope below, are references into document, so document must stay alive and
    // unchanged while they are read.
    const json &what_if = document["what_if"];
    EXPECT_EQ(what_if["what_if"], true) << document;
    EXPECT_EQ(what_if["cache_written"], false);
    EXPECT_EQ(what_if["search_order_option"], "21");
    EXPECT_TRUE(what_if["ceiling_option"].is_null());
    // Stops the test before element 0 is read from an empty list. One entry is expected, as the
    // lookup concerns the workstation scope alone.
    ASSERT_EQ(what_if["scopes"].size(), 1u) << document;
    const json &scope = what_if["scopes"][0];
    EXPECT_EQ(scope["scope"], "workstation");
    EXPECT_EQ(scope["search_order"]["digits"], "21");
    // The steps have four places whatever the number of digits; "21" fills two and the others read
    // "none".
    EXPECT_EQ(scope["search_order"]["steps"], json::array({"containers", "groups", "none", "none"}));
    EXPECT_EQ(scope["search_order"]["from"], "option");
    EXPECT_EQ(scope["ceiling"]["name"], "[Root]");
    EXPECT_EQ(scope["ceiling"]["from"], "cache");

    // The reverse of the run above: now the ceiling is the option and the order 012 comes from the
    // cache.
    ToolRun scheduled = Run(Schedule({"--json", "--ceiling", "OU=A.O=Small"}));
    ASSERT_EQ(scheduled.status, 0) << Shown(scheduled);
    const json schedule_document = scheduled.Json();
    const json &schedule_scope = schedule_document["what_if"]["scopes"][0];
    EXPECT_EQ(schedule_scope["ceiling"]["name"], "OU=A.O=Small");
    EXPECT_EQ(schedule_scope["ceiling"]["from"], "option");
    EXPECT_EQ(schedule_scope["search_order"]["digits"], "012");
    EXPECT_EQ(schedule_scope["search_order"]["from"], "cache");
    EXPECT_TRUE(Files() == before);

    // A plain run has no such member.
    EXPECT_FALSE(Run(Resolve({"--json"})).Json().contains("what_if"));
}

TEST_F(WhatIfTest, NothingCachedForTheScope)
{
    // No store at all: none is made, and the part not given is the one the
    // lookup would discover.
    ToolRun no_store = Run(Resolve({"--all", "--ceiling", "OU=A.O=Small"}));
    EXPECT_EQ(no_store.status, 0) << Shown(no_store);
    EXPECT_EQ(Listed(no_store), (std::vector<std::string>{kWs, kG, kB, kA})) << Shown(no_store);
    EXPECT_TRUE(Contains(no_store.out, "(012, as discovered)")) << Shown(no_store);
    // Taken after the what-if run, so it shows whether that run made the store or one of its side
    // files.
    const StoreFiles none = Files();
    for (const auto &file : none.files) EXPECT_FALSE(file.first) << "a store was made";

    // A store with the user scope's entry only: the workstation scope's
    // what-if discovers into the copy; the store keeps its bytes.
    ASSERT_EQ(Run({"cache", "CN=Someone.O=Small", "--scope", "user", "--directory", kDirectory}).status, 0);
    const StoreFiles before = Files();
    const std::string cached = Run({"show-cache"}).out;
    // Confirms the starting point: one scope has no entry yet. The same text must come back at the
    // end, which shows that neither what-if run stored what it discovered.
    ASSERT_TRUE(Contains(cached, "nothing is cached")) << cached;
    ToolRun what_if = Run(Resolve({"--search-order", "2"}));
    EXPECT_EQ(First(what_if), kB) << Shown(what_if);
    EXPECT_TRUE(Contains(what_if.out, "(2, given) and no ceiling (as discovered)")) << Shown(what_if);
    // The order 10 has no container step, so the ceiling has nothing to cut and the list is the
    // group's action, then the object's.
    ToolRun scheduled = Run(Schedule({"--search-order", "10", "--ceiling", "OU=B.OU=A.O=Small"}));
    EXPECT_EQ(Listed(scheduled), Jobs({kG, kWs})) << Shown(scheduled);
    EXPECT_TRUE(Files() == before);
    EXPECT_EQ(Run({"show-cache"}).out, cached);
    ExpectNoCopyLeft();
}

TEST_F(WhatIfTest, TheOtherScopesEntryIsAsCached)
{
    // The user scope's entry (object, groups, containers, no ceiling) is
    // read from the copy as it is, beside the workstation scope's what-if.
    ASSERT_EQ(Run(Resolve()).status, 0);
    ASSERT_EQ(Run({"cache", "CN=Someone.O=Small", "--scope", "user", "--directory", kDirectory}).status, 0);
    const StoreFiles before = Files();
    // The option must act on the scope named by --scope. The user entry holds 012, so a list
    // without kWs and kG shows that the given 2 replaced it.
    ToolRun user = Run(Resolve({"--scope", "user", "--search-order", "2", "--all"}));
    EXPECT_EQ(Listed(user), (std::vector<std::string>{kB, kA, kTop})) << Shown(user);
    EXPECT_TRUE(Contains(user.out, "what-if: user scope ")) << Shown(user);
    EXPECT_TRUE(Files() == before);
    EXPECT_EQ(Listed(Run(Resolve({"--scope", "user", "--all"}))),
              (std::vector<std::string>{kWs, kG, kB, kA, kTop}));
}

TEST_F(WhatIfTest, BadDigitsAndCeilingsAreRefused)
{
    ASSERT_EQ(Run(Resolve()).status, 0);
    const StoreFiles before = Files();
    // The limits are tested one step outside: five digits where four are allowed, and "OU=" plus
    // 254 letters, which is 257 characters. The 129 two-byte characters pass the limit on
    // characters and fail the one on bytes, so they reach the other message.
    struct Case {
        std::vector<std::string> options;
        std::string message;
        std::map<std::string, std::string> environment;
    } cases[] = {
        {{"--search-order", ""}, "--search-order takes one to four digits", {}},
        {{"--search-order", "3"}, "not \"3\"", {}},
        {{"--search-order", "01x"}, "not \"01x\"", {}},
        {{"--search-order", "0x01"}, "not \"0x01\"", {}},
        {{"--search-order", "01201"}, "not 5 digits", {}},
        {{"--search-order", "-1"}, "not \"-1\"", {}},
        {{"--ceiling", ""}, "--ceiling needs a name", {}},
        {{"--ceiling", "OU=" + std::string(254, 'x')}, "--ceiling is at most 256 characters", {}},
        // 129 characters of two bytes each in code page 932: 258 bytes.
        {{"--ceiling", [] {
              std::string text;
              for (int i = 0; i < 129; ++i) text += "\xE3\x81\x82"; // U+3042
              return text;
          }()},
         "--ceiling needs 258 bytes in the ANSI code page; the cache holds at most 256",
         {{"QM_ACP", "932"}}},
        // U+3042 is not in code page 1252.
        {{"--ceiling", "OU=\xE3\x81\x82.O=Small"}, "cannot hold", {}},
        {{"--ceiling", "OU=\xFF"}, "--ceiling", {}},
    };
    for (const Case &one : cases) {
        for (const auto &setting : one.environment) SetEnvironment(setting.first, setting.second);
        // Both commands must refuse the same options in the same way: status 2, the message on the
        // error stream and nothing on the output.
        for (const auto &run : {Run(Resolve(one.options)), Run(Schedule(one.options))}) {
            EXPECT_EQ(run.status, 2) << Shown(run);
            EXPECT_TRUE(Contains(run.err, one.message)) << Shown(run);
            EXPECT_TRUE(run.out.empty()) << Shown(run);
        }
        // Removes the case's setting again; otherwise code page 932 would still apply to the next
        // case, which expects that U+3042 cannot be held.
        for (const auto &setting : one.environment) environment_.erase(setting.first);
    }
    // 256 characters fit (a ceiling that is no container of the object:
    // answered, with the warning's 3).
    ToolRun longest = Run(Resolve({"--ceiling", "OU=" + std::string(253, 'x')}));
    EXPECT_EQ(longest.status, 3) << Shown(longest);
    EXPECT_TRUE(Files() == before);
    ExpectNoCopyLeft();
}

TEST_F(WhatIfTest, StoreThatMayNotBeWrittenIsCopiedWithoutLeavingFiles)
{
    ASSERT_EQ(Run(Resolve()).status, 0);
    ASSERT_EQ(chmod(Store().c_str(), 0444), 0);
    const StoreFiles before = Files();
    // The log must be absent at the start, so that a log created beside the store by the copying
    // would show up as a difference.
    ASSERT_FALSE(before.files[1].first);
    ToolRun what_if = Run(Resolve({"--search-order", "2"}));
    EXPECT_EQ(First(what_if), kB) << Shown(what_if);
    EXPECT_TRUE(Files() == before) << "the store's files changed";
    ASSERT_EQ(chmod(Store().c_str(), 0644), 0);
}

TEST_F(WhatIfTest, StoreHeldOpenByAnotherProgramKeepsItsFiles)
{
    // The store's log and index stand beside it while another program has
    // it open; the what-if run copies it without changing any of the three.
    ASSERT_EQ(Run(Resolve()).status, 0);
    const std::string holder = Path("hold.sh");
    // exec lets sqlite3 take over the shell's process, so the number saved in holder.pid is that
    // of sqlite3 itself and the later kill reaches it. The sleep keeps the store open for about
    // three seconds.
    WriteWhole(holder, "exec sqlite3 '" + Store() + "' 'PRAGMA journal_mode' '.shell sleep 3' > /dev/null 2>&1\n");
    if (std::system("command -v sqlite3 > /dev/null") != 0) GTEST_SKIP() << "no sqlite3 program";
    std::string start = "sh '" + holder + "' & echo $! > '" + Path("holder.pid") + "'";
    ASSERT_EQ(std::system(start.c_str()), 0);
    // Wait for the holder's log and index.
    for (int i = 0; i < 200 && !Files().files[2].first; ++i) usleep(10000);
    // The wait before this ends after 200 rounds of 10 ms, about two seconds, even if no index
    // appeared; that outcome is dealt with further down.
    const StoreFiles before = Files();
    ToolRun what_if = Run(Resolve({"--search-order", "2"}));
    EXPECT_EQ(First(what_if), kB) << Shown(what_if);
    // Must be read before the holder is stopped, since the end of the holder can itself change or
    // remove the log and index.
    const StoreFiles after = Files();
    std::string stop = "kill $(cat '" + Path("holder.pid") + "') 2>/dev/null; wait";
    (void)std::system(stop.c_str());
    // The skip comes after the kill, so leaving the test here does not leave the holder running.
    if (!before.files[2].first) GTEST_SKIP() << "the holder did not open the store in time";
    EXPECT_TRUE(after == before);
}

} // namespace

namespace {

TEST_F(WhatIfTest, ReportFollowsTheGivenOrderAndLeavesTheStoreAsItWas)
{
    const std::vector<std::string> report = {"report", kObject, "--directory", kDirectory};
    ToolRun plain = Run(With(report, {"--json"}));
    ASSERT_EQ(plain.status, 0) << Shown(plain);
    const StoreFiles before = Files();
    ASSERT_TRUE(before.files[0].first);

    // With containers first, B is the nearest one holding a policy, so it must replace the
    // object's own policy as the first.
    ToolRun what_if = Run(With(report, {"--json", "--search-order", "20"}));
    ASSERT_EQ(what_if.status, 0) << Shown(what_if);
    const json document = what_if.Json();
    EXPECT_EQ(document["what_if"]["what_if"], true) << what_if.out;
    EXPECT_EQ(document["what_if"]["cache_written"], false) << what_if.out;
    const json &workstation = document["subjects"][0];
    // Stays null when the report has no entry for the class; the assertion after the loop ends the
    // test before the pointer is used. It points into document.
    const json *policies = nullptr;
    for (const json &entry : workstation["classes"])
        if (entry["policy_class"] == "Workstation Policy") policies = &entry;
    ASSERT_NE(policies, nullptr) << what_if.out;
    EXPECT_EQ((*policies)["first"]["policy"], kB) << what_if.out;
    EXPECT_TRUE(Files() == before) << "the store changed in the what-if report";

    // The text says so in lines that fit the terminal.
    ToolRun text = Run(With(report, {"--ceiling", "OU=A.O=Small"}));
    ASSERT_EQ(text.status, 0) << Shown(text);
    EXPECT_TRUE(Contains(text.out, "\nwhat-if: workstation scope searched with the order ")) << Shown(text);
    std::istringstream lines(text.out);
    // size() counts bytes, so a character outside ASCII would count more than once towards the 80.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_TRUE(Files() == before) << "the store changed in the what-if report";
    ExpectNoCopyLeft();

    // A comparison does not accept a what-if option: the command ends with 2, the status that bad
    // options give.
    ToolRun compare = Run(With(report, {"--compare", kDirectory, "--search-order", "20"}));
    EXPECT_EQ(compare.status, 2) << Shown(compare);
}

} // namespace
