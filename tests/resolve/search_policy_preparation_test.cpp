// The search policy of a lookup: read from the cache; discovered once, in a
// context of its own, when the cache cannot be read; and the walk's default
// when neither works.
#include "resolve_support.h"

namespace {

// The directory (the standard one by default), with a search policy on
// OU=Sales.O=Corp that searches the containers only, up to the object's
// parent.
DirectoryBuilder DirectoryWithSearchPolicy(DirectoryBuilder directory = StandardDirectory())
{
    directory.Reference("OU=Sales.O=Corp", 1, "CN=Policy Package.O=Corp", "Container Package")
        .Reference("CN=Policy Package.O=Corp", 1, "CN=Search.O=Corp", "Search Policy")
        .Attribute("CN=Search.O=Corp", "DM:Search Order", "[\"2\"]")
        .Attribute("CN=Search.O=Corp", "DM:Search Type", "1");
    return directory;
}

// Open contexts seen at chosen trace lines.
struct ContextsSeen {
    int64_t at_discovery = -1; // while the discovery climbs
    int64_t at_walk = -1;      // once the walk has begun
};

void WatchContexts(const std::string &line, void *user)
{
    ContextsSeen *seen = static_cast<ContextsSeen *>(user);
    if (line.rfind("Checking OU=Sales.O=Corp for a container package", 0) == 0)
        seen->at_discovery = DirSimOpenContexts();
    if (line.rfind("Full Object DN : ", 0) == 0) seen->at_walk = DirSimOpenContexts();
}

using SearchPolicyPreparationTest = LookupTest;

// Each export, run on WS1 in the workstation scope: 0 and the first name.
struct ExportRun {
    const char *name;
    std::pair<int32_t, std::string> (*run)(const std::string &object);
};

const ExportRun kExports[] = {
    {"QMGetAssociatedObject",
     [](const std::string &object) {
         SingleAnswer answer = LookUpFirst(object);
         return std::make_pair(answer.code, answer.name);
     }},
    {"QMGetAllAssociatedObjects",
     [](const std::string &object) {
         ListAnswer answer = LookUpAll(object);
         return std::make_pair(answer.code, answer.names.empty() ? "" : answer.names.front());
     }},
};

TEST_F(SearchPolicyPreparationTest, UnreadableCacheIsDiscoveredOnceInASecondContext)
{
    for (const ExportRun &run : kExports) {
        SCOPED_TRACE(run.name);
        DeleteCachedSearchPolicies();
        DirectoryWithSearchPolicy().Load();
        trace_.Clear();
        ContextsSeen seen;
        trace_.OnLine(WatchContexts, &seen);

        // The cached policy, once discovered, searches the containers only.
        auto [code, first] = run.run(kWS1);
        trace_.OnLine(nullptr, nullptr);
        EXPECT_EQ(0, code);
        EXPECT_EQ(kSalesPrinter, first);

        EXPECT_EQ(1u, trace_.Count("QMCacheSearchPolicy called!"));
        EXPECT_EQ(2, seen.at_discovery) << "the lookup's context stays open meanwhile";
        EXPECT_EQ(1, seen.at_walk) << "the discovery's context is closed before the walk";
        EXPECT_EQ(int64_t{SEARCH_STEP_CONTAINERS}, CachedOrder(SEARCH_SCOPE_WORKSTATION));
        ExpectClosed(2);
    }
}

TEST_F(SearchPolicyPreparationTest, ScheduledListDiscoversTheSameWay)
{
    DirectoryBuilder actions;
    actions.ActionsAt(kWS1, {"CN=Own Job.O=Corp"})
        .ActionsAt("OU=Sales.O=Corp", {"CN=Job.O=Corp"})
        .ActionsAt("O=Corp", {"CN=Top Job.O=Corp"});
    DirectoryWithSearchPolicy(actions).Load();

    ListAnswer answer = LookUpScheduled(kWS1);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ((std::vector<std::string>{"CN=Job.O=Corp"}), answer.names);
    EXPECT_EQ(1u, trace_.Count("QMCacheSearchPolicy called!"));
    ExpectClosed(2);
}

TEST_F(SearchPolicyPreparationTest, ReadableCacheIsNotDiscovered)
{
    DirectoryWithSearchPolicy().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, SEARCH_ORDER_DEFAULT, "");

    SingleAnswer answer = LookUpFirst(kWS1);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kWS1Printer, answer.name);
    EXPECT_EQ(0u, trace_.Count("QMCacheSearchPolicy called!"));
    EXPECT_EQ(int64_t{SEARCH_ORDER_DEFAULT}, CachedOrder(SEARCH_SCOPE_WORKSTATION));
    ExpectClosed(1);
}

TEST_F(SearchPolicyPreparationTest, ScopeChoosesTheCacheEntry)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_USER, SEARCH_STEP_CONTAINERS, "");
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, SEARCH_STEP_OBJECT, "");

    EXPECT_EQ(kSalesPrinter, LookUpFirst(kWS1, 0, SEARCH_SCOPE_USER).name);
    EXPECT_EQ(kWS1Printer, LookUpFirst(kWS1, 0, SEARCH_SCOPE_WORKSTATION).name);
    // Any other scope reads the workstation entry.
    EXPECT_EQ(kWS1Printer, LookUpFirst(kWS1, 0, 7).name);
    EXPECT_EQ(0u, trace_.Count("QMCacheSearchPolicy called!"));
    ExpectClosed(3);
}

TEST_F(SearchPolicyPreparationTest, DiscoveryWithoutASearchPolicyCachesTheDefault)
{
    StandardDirectory().Load();

    EXPECT_EQ(kWS1Printer, LookUpFirst(kWS1).name);
    EXPECT_EQ(int64_t{SEARCH_ORDER_DEFAULT}, CachedOrder(SEARCH_SCOPE_WORKSTATION));
    ExpectClosed(2);

    // The next lookup reads the cache.
    DirSimResetCounters();
    trace_.Clear();
    EXPECT_EQ(kWS1Printer, LookUpFirst(kWS1).name);
    EXPECT_EQ(0u, trace_.Count("QMCacheSearchPolicy called!"));
    ExpectClosed(1);
}

#if !defined(_WIN32)
// A registry that cannot be written: the discovery runs and caches nothing,
// the second read fails too, and the walk runs with what the discovery found
// (the containers only, up to OU=Sales), not with the default order and no
// ceiling, which would add the object, its group and O=Corp above the
// ceiling.
TEST_F(SearchPolicyPreparationTest, CacheThatCannotBeWrittenWalksWithTheDiscoveredPolicy)
{
    DirectoryWithSearchPolicy().Load();
    EXPECT_NE(0, QMWin32SetRegistryPath("/proc/qm-resolve-no-such-folder/registry.sqlite"));

    ListAnswer answer = LookUpAll(kWS1);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ((std::vector<std::string>{kSalesPrinter}), answer.names);
    EXPECT_EQ(1u, trace_.Count("QMCacheSearchPolicy called!"));
    EXPECT_EQ(-1, CachedOrder(SEARCH_SCOPE_WORKSTATION));
    ExpectClosed(2);
}
#endif

} // namespace
