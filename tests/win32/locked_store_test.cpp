// Lookups through the library's exports while another process holds the
// registry store: with a write transaction held, a lookup answers from the
// cached entry within its deadline and a deletion of the entry fails with
// ERROR_LOCK_VIOLATION after the stand-in's wait; a store of the earlier
// layout held exclusively cannot be read, and the lookup then searches as
// it does when the cache cannot be read (default order, no ceiling).
#include <chrono>
#include <string>
#include <thread>

#include "lock_holder.h"
#include "qmtest.h"
#include "win32_test_support.h"

namespace {

// A workstation with a package at itself, its group and each container,
// so the search order and the ceiling decide the answer. No search policy
// in the directory: discovery caches the default.
const char *const kDirectory = R"({
  "tree": "CORP",
  "objects": [
    { "name": "O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PkgTop.O=Corp", "class": "Workstation Package" } ] } },
    { "name": "OU=Sales.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PkgSales.O=Corp", "class": "Workstation Package" } ] } },
    { "name": "CN=WS1.OU=Sales.O=Corp", "attributes": {
        "Group Membership": { "syntax": 1, "values": ["CN=G1.O=Corp"] },
        "DM:Policy": [ { "flags": 1, "target": "CN=PkgWS.O=Corp", "class": "Workstation Package" } ] } },
    { "name": "CN=G1.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PkgG.O=Corp", "class": "Workstation Package" } ] } },
    { "name": "CN=PkgTop.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolTop.O=Corp", "class": "Workstation Policy" } ] } },
    { "name": "CN=PkgSales.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolSales.O=Corp", "class": "Workstation Policy" } ] } },
    { "name": "CN=PkgWS.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolWS.O=Corp", "class": "Workstation Policy" } ] } },
    { "name": "CN=PkgG.O=Corp", "attributes": { "DM:Policy": [
        { "flags": 1, "target": "CN=PolG.O=Corp", "class": "Workstation Policy" } ] } }
  ]
})";

const QMWCHAR *const kTree = QM_TEXT("CORP");
const QMWCHAR *const kObject = QM_TEXT("CN=WS1.OU=Sales.O=Corp");
constexpr uint32_t kScope = 2;
const char *const kKey = "SOFTWARE\\Orvane\\Quillmast\\Search Policy";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLookupDeadline(100); // what the lookup must keep to
constexpr milliseconds kMargin(150);         // for a loaded machine
constexpr milliseconds kLockWait(500);       // the stand-in's documented wait

milliseconds Since(Clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

struct Answer {
    int32_t code;
    std::string name;
    milliseconds took;
};

Answer Lookup()
{
    QMWCHAR name[QM_NAME_UNITS] = {};
    const Clock::time_point start = Clock::now();
    const int32_t code = QMGetAssociatedObject(0, kTree, kScope, kObject, QM_TEXT("Workstation Package"),
                                               QM_TEXT("Workstation Policy"), name);
    return Answer{code, code == 0 ? Narrow(name) : "", Since(start)};
}

class LockedStore : public RegistryTest {
protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        QMWin32SetAnsiCodePage(1252);
        LoadDirectory(kDirectory);
        // Cached: the containers only, up to OU=Sales.
        const BYTE order[4] = {4, 0, 0, 0};
        SetValue(kKey, "Workstation Search Order", REG_DWORD, order, 4);
        SetValue(kKey, "Workstation Context Ceiling", REG_SZ, "OU=Sales.O=Corp", 16);
    }
    void TearDown() override
    {
        ExpectNothingOpen();
        DirSimUnloadAll();
        QMWin32SetAnsiCodePage(0);
        RegistryTest::TearDown();
    }
};

TEST_F(LockedStore, LookupAnswersFromTheCachedEntryWhileAnotherProcessHoldsAWrite)
{
    ASSERT_EQ("CN=PolSales.O=Corp", Lookup().name);
    for (const char *begin : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
        SCOPED_TRACE(begin);
        LockHolder holder(store_, begin);
        ASSERT_TRUE(holder.Held());
        // Several lookups over a few seconds of the hold.
        for (int i = 0; i < 20; ++i) {
            const Answer answer = Lookup();
            EXPECT_EQ(0, answer.code) << i;
            EXPECT_EQ("CN=PolSales.O=Corp", answer.name) << i;
            EXPECT_LT(answer.took, kLookupDeadline + kMargin) << i;
            usleep(100 * 1000);
        }
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(ERROR_LOCK_VIOLATION, QMDeleteSearchPolicy(kScope));
        EXPECT_LT(Since(start), kLockWait + kMargin * 4);
        ASSERT_TRUE(holder.Release());
        EXPECT_EQ("CN=PolSales.O=Corp", Lookup().name);
    }
    EXPECT_EQ(0, QMDeleteSearchPolicy(kScope));
}

TEST_F(LockedStore, LookupOnAStoreOfTheEarlierLayoutHeldExclusivelySearchesWithoutTheCache)
{
    // The same entry in a store with a rollback journal, as the earlier
    // version kept it.
    std::string other = folder_.File("other.sqlite");
    ASSERT_EQ(0, QMWin32SetRegistryPath(other.c_str())); // lets go of the store
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(store_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr));
    sqlite3_close(db);
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    ASSERT_EQ("CN=PolSales.O=Corp", Lookup().name);

    LockHolder holder(store_, "BEGIN EXCLUSIVE");
    ASSERT_TRUE(holder.Held());
    // This thread answers the reads it made before from memory, the
    // holder having committed nothing.
    const Answer remembered = Lookup();
    EXPECT_EQ("CN=PolSales.O=Corp", remembered.name);
    EXPECT_LT(remembered.took, kLookupDeadline + kMargin);
    // Another thread has to read the store: each read and the discovery's
    // write wait for it in vain, and the lookup searches with the default
    // order and no ceiling, finding the policy at the object itself.
    Answer answer{};
    std::thread([&answer] { answer = Lookup(); }).join();
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ("CN=PolWS.O=Corp", answer.name);
    EXPECT_GE(answer.took, 2 * kLockWait - milliseconds(100));
    EXPECT_LT(answer.took, 3 * kLockWait + kMargin * 4);
    EXPECT_EQ(ERROR_LOCK_VIOLATION, QMDeleteSearchPolicy(kScope));
    ASSERT_TRUE(holder.Release());
    EXPECT_EQ("CN=PolSales.O=Corp", Lookup().name);
}

} // namespace
