// The pieces of the walk on their own: names, search-order bytes, the group
// block's growth, the code of a refused block and the measure of a list.
#include "resolve/walk.h"
#include "resolve/walk_groups.h"
#include "resolve/walk_lists.h"
#include "resolve_support.h"

namespace {

TEST(WalkNames, LeafTestLooksAtTheFirstThreeCharactersOnly)
{
    struct Case {
        const QMWCHAR *name;
        bool leaf;
    };
    const Case cases[] = {
        {QM_TEXT("CN=WS1.O=Corp"), true},   {QM_TEXT("cn=WS1.O=Corp"), true},
        {QM_TEXT("Cn=WS1.O=Corp"), true},   {QM_TEXT("cN=x"), true},
        {QM_TEXT("CN="), true},             {QM_TEXT("OU=Sales.O=Corp"), false},
        {QM_TEXT("CNX=WS1.O=Corp"), false}, {QM_TEXT(" CN=WS1.O=Corp"), false},
        {QM_TEXT("CN"), false},             {QM_TEXT("C=N"), false},
    };
    for (const Case &c : cases) EXPECT_EQ(c.leaf, QMIsLeafName(c.name)) << Narrow(c.name);
}

TEST(WalkNames, ParentIsTheTextAfterTheFirstDot)
{
    EXPECT_EQ("OU=Sales.O=Corp", Narrow(QMParentName(QM_TEXT("CN=WS1.OU=Sales.O=Corp"))));
    EXPECT_EQ("O=Corp", Narrow(QMParentName(QM_TEXT("OU=Sales.O=Corp"))));
    EXPECT_EQ(nullptr, QMParentName(QM_TEXT("O=Corp")));
    const QMWCHAR *trailing = QMParentName(QM_TEXT("CN=WS1."));
    ASSERT_NE(nullptr, trailing);
    EXPECT_EQ(0, trailing[0]);
    // No escape is honoured.
    EXPECT_EQ("b.O=Corp", Narrow(QMParentName(QM_TEXT("CN=a\\.b.O=Corp"))));
}

TEST(WalkNames, StartContainer)
{
    struct Case {
        const char *object;
        const char *start;
    };
    const Case cases[] = {
        {"CN=WS1.OU=Sales.O=Corp", "OU=Sales.O=Corp"},
        {"CN=WS1", "CN=WS1"},
        {"CN=WS1.", ""},
        {"OU=Sales.O=Corp", "OU=Sales.O=Corp"},
    };
    for (const Case &c : cases) {
        QMSearchPlan plan;
        qm_wcscpy(plan.working_copy, Wide(c.object).c_str());
        plan.leaf = QMIsLeafName(plan.working_copy);
        EXPECT_EQ(c.start, Narrow(QMStartContainer(&plan))) << c.object;
    }
}

TEST(WalkNames, ObjectNameCheck)
{
    EXPECT_EQ(2, QMCheckObjectName(QM_TEXT("")));
    EXPECT_EQ(2, QMCheckObjectName(QM_TEXT("CN")));
    EXPECT_EQ(0, QMCheckObjectName(QM_TEXT("CN=")));
    EXPECT_EQ(0, QMCheckObjectName(Wide(NameOfLength(256)).c_str()));
    EXPECT_EQ(87, QMCheckObjectName(Wide(NameOfLength(257)).c_str()));
    EXPECT_EQ(87, QMCheckObjectName(Wide(NameOfLength(5000)).c_str()));
}

TEST(WalkSteps, ByteSelectsTheStepOfItsLowestSetBit)
{
    struct Case {
        uint32_t step_byte;
        uint32_t step;
    };
    const Case cases[] = {
        {0x00, 0},
        {0x01, SEARCH_STEP_OBJECT},
        {0x02, SEARCH_STEP_GROUPS},
        {0x03, SEARCH_STEP_OBJECT},
        {0x04, SEARCH_STEP_CONTAINERS},
        {0x05, SEARCH_STEP_OBJECT},
        {0x06, SEARCH_STEP_GROUPS},
        {0x07, SEARCH_STEP_OBJECT},
        {0x08, 0},
        {0x0C, SEARCH_STEP_CONTAINERS},
        {0xF8, 0},
        {0xFE, SEARCH_STEP_GROUPS},
        {0xFF, SEARCH_STEP_OBJECT},
    };
    for (const Case &c : cases) EXPECT_EQ(c.step, QMStepOfByte(c.step_byte)) << c.step_byte;
}

// Growing without bound, the 32-bit size would wrap round to a small one.
// The group step then fails with 8, the code it hands on.
TEST(WalkGroupBlock, GrowsBy32768UntilTheSizeWouldWrap)
{
    uint32_t size = QM_GROUP_BLOCK_STEP;
    ASSERT_EQ(0, QMGrowGroupBlock(&size));
    EXPECT_EQ(0x10000u, size);

    size = 0xFFFF0000u;
    ASSERT_EQ(0, QMGrowGroupBlock(&size));
    EXPECT_EQ(0xFFFF8000u, size);
    EXPECT_EQ(8, QMGrowGroupBlock(&size));
    EXPECT_EQ(0xFFFF8000u, size);
}

// HeapAlloc need not set the last error; a refused block must not then give
// 0, a success, to a step that found nothing.
TEST(WalkGroupBlock, RefusedBlockCodeIsTheLastErrorOr8)
{
    SetLastError(0);
    EXPECT_EQ(8, QMRefusedBlockCode());
    SetLastError(1450);
    EXPECT_EQ(1450, QMRefusedBlockCode());
}

// A name list laid out from units, measured within the room.
uint32_t MeasureUnits(const std::vector<uint16_t> &units, uint32_t room)
{
    std::vector<uint8_t> bytes(units.size() * 2);
    std::memcpy(bytes.data(), units.data(), bytes.size());
    return QMNameListBytes(bytes.data(), room);
}

TEST(WalkNameList, MeasuresTheNamesBeforeTheEmptyString)
{
    EXPECT_EQ(0u, MeasureUnits({0, 0}, 4));
    EXPECT_EQ(4u, MeasureUnits({'a', 0, 0}, 6));
    EXPECT_EQ(10u, MeasureUnits({'a', 0, 'b', 'c', 0, 0, 'd', 0}, 16));
    // Names that end within the room count; a cut one does not.
    EXPECT_EQ(4u, MeasureUnits({'a', 0}, 4));
    EXPECT_EQ(4u, MeasureUnits({'a', 0, 'b', 'c'}, 8));
    EXPECT_EQ(4u, MeasureUnits({'a', 0, 'b'}, 5));
    EXPECT_EQ(0u, MeasureUnits({'a', 0}, 3));
    EXPECT_EQ(0u, MeasureUnits({'a'}, 1));
}

TEST(WalkNameList, TakingWrittenNamesMovesToTheirEmptyString)
{
    std::vector<uint16_t> units = {'a', 'b', 0, 'c', 0, 0, 0};
    QMWalkOutput output = {.write_position = reinterpret_cast<uint8_t *>(units.data()), .room = 14};
    EXPECT_EQ(0, QMTakeWrittenNames(&output));
    EXPECT_EQ(reinterpret_cast<uint8_t *>(units.data()) + 10, output.write_position);
    EXPECT_EQ(4u, output.room);
    // Nothing written: nothing found, nothing moved.
    EXPECT_EQ(2, QMTakeWrittenNames(&output));
    EXPECT_EQ(4u, output.room);
}

TEST(WalkNameList, FinishClosesAFoundList)
{
    uint8_t area[6] = {1, 2, 3, 4, 5, 6};
    QMWalkOutput found = {nullptr, area + 2, 4, true};
    EXPECT_EQ(0, QMFinishNameList(&found, DIR_ERR_NO_SUCH_ATTRIBUTE));
    EXPECT_EQ(0, area[2]);
    EXPECT_EQ(0, area[3]);
    EXPECT_EQ(5, area[4]);

    QMWalkOutput no_room = {nullptr, area + 5, 1, true};
    EXPECT_EQ(122, QMFinishNameList(&no_room, 0));
    EXPECT_EQ(6, area[5]);
    EXPECT_EQ(122, QMFinishNameList(&found, 122));

    QMWalkOutput nothing = {nullptr, area, 6, false};
    EXPECT_EQ(-603, QMFinishNameList(&nothing, -603));
    EXPECT_EQ(1, area[0]);
}

} // namespace
