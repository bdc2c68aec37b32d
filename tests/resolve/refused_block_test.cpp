// Group blocks that the process heap refuses (the Win32 stand-in's control,
// Linux only): the group step fails with the last error, the walk goes on,
// and no block is left open.
#include "resolve_support.h"

namespace {

using RefusedBlockTest = LookupTest;

TEST_F(RefusedBlockTest, RefusedGroupBlockFailsTheGroupStepOnly)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000402, "OU=Sales.O=Corp");
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 1);

    SingleAnswer answer = LookUpFirst(kWS1);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kSalesPrinter, answer.name);
    EXPECT_EQ(1u, trace_.Count("Failed resolving groups : 0x8"));
    EXPECT_EQ(0u, trace_.CountStartingWith("Group : "));
    ExpectClosed();
}

TEST_F(RefusedBlockTest, RefusedGroupBlockAloneGivesItsCode)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000002, "");

    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 1);
    EXPECT_EQ(8, LookUpFirst(kWS1).code);
    ExpectClosed();

    // The list exports report the block's code as the group step's too.
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 1);
    DirSimResetCounters();
    ListAnswer answer = LookUpAll(kWS1);
    EXPECT_EQ(8, answer.code);
    EXPECT_TRUE(answer.names.empty());
    ExpectClosed();

    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 1);
    DirSimResetCounters();
    answer = LookUpScheduled(kWS1);
    EXPECT_EQ(8, answer.code);
    ExpectClosed();
}

// The block refused when it has to grow: the first one was given and freed.
TEST_F(RefusedBlockTest, RefusedLargerBlockFreesTheFirstAndFails)
{
    std::vector<std::string> groups;
    for (int i = 0; i < 250; ++i)
        groups.push_back(NameOfLength(90, "." + std::to_string(1000 + i) + ".OU=Groups.O=Corp"));
    DirectoryBuilder directory;
    directory.Groups("CN=WS1.O=Corp", groups).PolicyAt(groups.back(), "CN=Last.O=Corp").Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000002, "");
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 1, 1);

    EXPECT_EQ(8, LookUpFirst("CN=WS1.O=Corp").code);
    EXPECT_EQ(1u, trace_.Count("QMGetAttributeValue for Group Membership: entered"));
    ExpectClosed();
}

TEST_F(RefusedBlockTest, EveryBlockRefusedLeavesNothingOpenOnAnyExport)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, QMWIN32_REFUSE_ALL);
    QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, QMWIN32_REFUSE_ALL);

    LookUpFirst(kWS1);
    LookUpAll(kWS1);
    LookUpScheduled(kWS1);
    ExpectClosed(3);
}

// Refusing the n-th local block, n = 1, 2, ..., until a lookup takes no
// more: every run closes its context and frees what it took.
TEST_F(RefusedBlockTest, LocalBlockRefusedAtEachPointLeavesNothingOpen)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    for (uint32_t skip = 0; skip < 64; ++skip) {
        SCOPED_TRACE(skip);
        DirSimResetCounters();
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, skip, 1);
        LookUpFirst(kWS1);
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, skip, 1);
        LookUpAll(kWS1);
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, skip, 1);
        LookUpScheduled(kWS1);
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
        ExpectClosed(3);
    }
}

} // namespace
