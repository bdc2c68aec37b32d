// A store that the process cannot write, or cannot read back: the lookups
// search with the search policy that their discovery found, for that call
// alone, never with the default order and no ceiling (which would take WS1
// of the sample to CN=Corp Desktop Policy.O=Corp, above its ceiling
// OU=Sales.O=Corp). QMCacheSearchPolicy still returns the registry's code
// and nothing is cached. And a store of another user that this process may
// only read is read.
#include "searchpolicy_support.h"

#if !defined(_WIN32)

#include <grp.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "value_calls.h"

namespace {

const QMWCHAR *const kTree = QM_TEXT("CORP");
const QMWCHAR *const kWS1 = QM_TEXT("CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp");
// O=Corp's search policy as WS1's discovery finds it: groups, the object,
// the containers, up to OU=Sales.O=Corp.
constexpr uint32_t kDiscoveredOrder = 0x00040102u;
const char *const kDiscoveredCeiling = "OU=Sales.O=Corp";
const std::vector<std::string> kWithinTheCeiling = {
    "CN=Lab Desktop Policy.OU=Lab.OU=East.OU=Sales.O=Corp", // its group
    "CN=Lab Desktop Policy.OU=Lab.OU=East.OU=Sales.O=Corp", // OU=Lab
    "CN=Sales Desktop Policy.OU=Sales.O=Corp"};
const std::string kAboveTheCeiling = "CN=Corp Desktop Policy.O=Corp";

void LoadSample()
{
    std::ifstream file(QM_EXAMPLES_DIR "/corp.json");
    std::stringstream text;
    text << file.rdbuf();
    LoadDirectory(text.str());
}

struct Lookups {
    int32_t first_code = -1;
    std::string first;
    int32_t list_code = -1;
    std::vector<std::string> list;
};

Lookups LookUpWS1()
{
    Lookups found;
    QMWCHAR name[QM_NAME_UNITS] = {};
    found.first_code = QMGetAssociatedObject(0, kTree, 2, kWS1, QM_TEXT("Workstation Package"),
                                             QM_TEXT("Workstation Policy"), name);
    if (found.first_code == 0) found.first = Narrow(name);
    std::vector<uint8_t> area(4096);
    found.list_code = QMGetAllAssociatedObjects(0, kTree, 2, kWS1, QM_TEXT("Workstation Package"),
                                                QM_TEXT("Workstation Policy"),
                                                static_cast<uint32_t>(area.size()), area.data());
    if (found.list_code == 0) found.list = NameListOf(area.data(), area.size());
    return found;
}

std::string Text(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names) text += name + "; ";
    return text;
}

// The registry's answers of a store that holds a good entry the process
// cannot read, and that refuses the discovery's write: to the open of the
// cache's key and to the creation of it.
struct Cause {
    const char *what;
    int32_t open_code;
    int32_t create_code;
};
const Cause kCauses[] = {
    {"another user's file, opened for writing", ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED},
    {"a read-only file system", ERROR_REGISTRY_IO_FAILED, ERROR_ACCESS_DENIED},
    {"a full file system", ERROR_REGISTRY_IO_FAILED, ERROR_CANTWRITE},
};

using UnreadableStore = SearchPolicyTest;

TEST_F(UnreadableStore, LookupsSearchWithTheDiscoveredPolicyNotBeyondItsCeiling)
{
    LoadSample();
    ASSERT_EQ(0, QMCacheSearchPolicy(kTree, 2, kWS1));
    const RawValue order_before = ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value);
    const RawValue ceiling_before = ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value);
    ASSERT_EQ(OrderBytes(kDiscoveredOrder), order_before.bytes);
    ASSERT_EQ(CeilingBytes(kDiscoveredCeiling), ceiling_before.bytes);

    for (const Cause &cause : kCauses) {
        SCOPED_TRACE(cause.what);
        RefuseRegistryCalls(cause.open_code, cause.create_code);
        const Lookups found = LookUpWS1();
        const int32_t cached = QMCacheSearchPolicy(kTree, 2, kWS1);
        RefuseRegistryCalls(0, 0);

        EXPECT_EQ(0, found.first_code);
        EXPECT_EQ(kWithinTheCeiling[0], found.first);
        EXPECT_EQ(0, found.list_code);
        EXPECT_EQ(kWithinTheCeiling, found.list) << Text(found.list);
        EXPECT_EQ(found.list.end(), std::find(found.list.begin(), found.list.end(), kAboveTheCeiling));
        // The export's code and the cache are as they were.
        EXPECT_EQ(cause.create_code, cached);
        EXPECT_EQ(order_before.bytes, ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.order_value).bytes);
        EXPECT_EQ(ceiling_before.bytes,
                  ReadRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value).bytes);
    }
}

// A directory that answers no container leaves nothing found: then, and
// only then, the default order and no ceiling.
TEST_F(UnreadableStore, DiscoveryTheDirectoryDidNotAnswerLeavesTheDefault)
{
    LoadSample();
    ASSERT_EQ(0, DirSimAddFault(R"({ "operation": "ReadEntry", "code": -625 })")) << DirSimLastError();
    RefuseRegistryCalls(ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED);
    uint32_t order = 0;
    QMWCHAR ceiling[QM_NAME_UNITS] = {};
    EXPECT_NE(0, QMReadSearchPolicy(2, &order, ceiling));
    const Lookups found = LookUpWS1();
    RefuseRegistryCalls(0, 0);
    DirSimClearFaults();
    EXPECT_NE(0, found.list_code);
    EXPECT_FALSE(KeyExists(kWorkstationEntry.key_path));
}

// Run as another user (nobody) in a child: the store is root's, 0644, in a
// folder that user may not write.
int AsAnotherUser(const std::string &store, int (*work)())
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(90);
        if (QMWin32SetRegistryPath(store.c_str()) != 0) _exit(91);
        _exit(work());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int LookUpWithinTheCeiling()
{
    const Lookups found = LookUpWS1();
    if (found.list != kWithinTheCeiling) {
        std::fprintf(stderr, "another user's lookup found: %s\n", Text(found.list).c_str());
        return 1;
    }
    return found.first == kWithinTheCeiling[0] ? 0 : 2;
}

int ReadTheEntry()
{
    uint32_t order = 0;
    QMWCHAR ceiling[QM_NAME_UNITS] = {};
    const int32_t read = QMReadSearchPolicy(2, &order, ceiling);
    if (read != 0 || order != kDiscoveredOrder || Narrow(ceiling) != kDiscoveredCeiling) {
        std::fprintf(stderr, "another user read: %d, order 0x%08X, ceiling %s\n", read, order,
                     Narrow(ceiling).c_str());
        return 3;
    }
    // Writing is refused, and nothing changes.
    if (QMWriteSearchPolicy(2, 0x00040201u, QM_TEXT("O=Corp")) == 0) return 4;
    return LookUpWithinTheCeiling();
}

// Prepares the store as root, then lets go of it (so that no log or index
// of this process stands beside it) and opens it up to other users.
void HandOver(const std::string &folder, const std::string &store)
{
    ASSERT_EQ(0, QMWin32SetRegistryPath((folder + "/elsewhere.sqlite").c_str()));
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    ASSERT_EQ(0, chmod(store.c_str(), 0644));
}

TEST_F(UnreadableStore, AnotherUsersStoreWithAnEntryIsRead)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    LoadSample();
    ASSERT_EQ(0, QMCacheSearchPolicy(kTree, 2, kWS1));
    HandOver(folder_, store_);
    EXPECT_EQ(0, AsAnotherUser(store_, ReadTheEntry));
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
}

TEST_F(UnreadableStore, AnotherUsersStoreWithoutAnEntryStillKeepsTheCeiling)
{
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    LoadSample();
    ASSERT_EQ(0, QMCacheSearchPolicy(kTree, 2, kWS1));
    ASSERT_EQ(0, QMDeleteSearchPolicy(2));
    HandOver(folder_, store_);
    EXPECT_EQ(0, AsAnotherUser(store_, LookUpWithinTheCeiling));
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    EXPECT_FALSE(KeyExists(kWorkstationEntry.key_path));
}

} // namespace

#endif
