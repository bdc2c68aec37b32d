// QMGetAllScheduledObjects end to end: every scheduled action of every
// place's package, in walk order, and the codes that differ from the
// association list.
#include "resolve/resolve.h"
#include "resolve_support.h"

namespace {

// Listed in the order the package refers to them, which the expected results rely on. Being built
// at run time, this list must stay above kScheduledCases, whose initializers copy it.
const Names kWS1Actions = {"CN=Backup.O=Corp", "CN=Defrag.O=Corp", "CN=Inventory.O=Corp"};
const char kGroupJob[] = "CN=Group Job.O=Corp";
const char kSalesReport[] = "CN=Sales Report.OU=Sales.O=Corp";
const char kCorpAudit[] = "CN=Corp Audit.O=Corp";

// WS1 with three actions of its own, its second group with one, and one
// on each container above it.
DirectoryBuilder ScheduledDirectory()
{
    DirectoryBuilder directory;
    // G1 exists without "DM:Policy", so the group step has to pass over a group that gives nothing
    // before it reaches G2. The Bare branch has an object at each level but no reference on any of
    // them, which is what leads the WS5 lookup to -603.
    directory.ActionsAt(kWS1, kWS1Actions)
        .Groups(kWS1, {"CN=G1.OU=Groups.O=Corp", "CN=G2.OU=Groups.O=Corp"})
        .Object("CN=G1.OU=Groups.O=Corp")
        .ActionsAt("CN=G2.OU=Groups.O=Corp", {kGroupJob})
        .ActionsAt("OU=Sales.O=Corp", {kSalesReport})
        .ActionsAt("O=Corp", {kCorpAudit})
        .Object("CN=WS5.OU=Bare.O=Bare")
        .Object("OU=Bare.O=Bare")
        .Object("O=Bare");
    return directory;
}

// Concatenates without sorting or removing duplicates, so the order of the parts is the walk order
// that a case expects.
Names Join(std::initializer_list<Names> parts)
{
    Names all;
    for (const Names &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct ScheduledCase {
    const char *what;
    const char *object;
    // One step per byte, lowest byte first: 01 is the object, 02 its groups, 04 its containers.
    // 0x00040201 therefore goes object, groups, containers, and 0x00010204 the reverse.
    uint32_t order;
    // Last container that the climb looks in, itself included; with an empty text the climb goes
    // on to the top.
    const char *ceiling;
    int32_t code;
    Names names;
};

// Lets a failing parameterized test show the case's description instead of its raw bytes.
std::ostream &operator<<(std::ostream &out, const ScheduledCase &c) { return out << c.what; }

class ScheduledOrderTest : public LookupTest,
                           public ::testing::WithParamInterface<ScheduledCase> {};

TEST_P(ScheduledOrderTest, CollectsEveryActionInWalkOrder)
{
    const ScheduledCase &c = GetParam();
    ScheduledDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, c.order, c.ceiling);

    ListAnswer answer = LookUpScheduled(c.object);
    EXPECT_EQ(c.code, answer.code);
    EXPECT_EQ(c.names, answer.names);
    if (c.code == 0) {
        EXPECT_TRUE(answer.closed);
    }
    // Count compares whole lines, so this also checks the code's unsigned hex form: -603 has to
    // appear as 0xFFFFFDA5.
    EXPECT_EQ(1u, trace_.Count("QMGetAllScheduledObjects EXIT : " + Hex32(c.code)));
    // Holds for the failing cases too: their 87, 2 and -603 arise after the context was opened, so
    // one open and one close are still due.
    ExpectClosed();
}

// The lower-case ceiling shows that names are compared without regard to case: Sales is still
// searched and O=Corp is not. "CN=WS1." has 7 characters and passes the argument checks, but
// nothing follows its dot, so the climb has an empty start container. With 0x00000401 the object
// step fails first and the walk goes on, so the container step's 87 is what comes back. In
// 0x000000F0 the only nonzero byte names no step, which gives 2.
const ScheduledCase kScheduledCases[] = {
    {"every place, in search order", kWS1, 0x00040201, "", 0,
     Join({kWS1Actions, {kGroupJob, kSalesReport, kCorpAudit}})},
    {"the ceiling at the parent", kWS1, 0x00040201, "ou=sales.o=corp", 0,
     Join({kWS1Actions, {kGroupJob, kSalesReport}})},
    {"containers first", kWS1, 0x00010204, "", 0,
     Join({{kSalesReport, kCorpAudit, kGroupJob}, kWS1Actions})},
    {"not a leaf: the climb starts at the object", "OU=Sales.O=Corp", 0x00040201, "", 0,
     {kSalesReport, kCorpAudit}},
    {"nothing found: -603 as it came", "CN=WS5.OU=Bare.O=Bare", 0x00040201, "", -603, {}},
    {"a start container ending in '.' gives 87", "CN=WS1.", 0x00000004, "", 87, {}},
    {"87 is the last code after the object step failed", "CN=WS1.", 0x00000401, "", 87, {}},
    {"no step selected", kWS1, 0x000000F0, "", 2, {}},
};

INSTANTIATE_TEST_SUITE_P(Orders, ScheduledOrderTest, ::testing::ValuesIn(kScheduledCases));

using ScheduledListTest = LookupTest;

// The object step comes first here, so the traced room is still the whole 4096 bytes.
TEST_F(ScheduledListTest, TracesTheWalkAndTheRoomBeforeTheObjectStep)
{
    ScheduledDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");

    EXPECT_EQ(0, LookUpScheduled(kWS1, 4096).code);
    const std::vector<std::string> expected = {
        std::string("Full Object DN : ") + kWS1,
        std::string(kWS1) + " is a leaf node",
        "Checking in Common Name",
        "temp buffer size : 4096",
        "Trying to resolve in groups",
        "Group : CN=G1.OU=Groups.O=Corp",
        "Group : CN=G2.OU=Groups.O=Corp",
        "Trying to resolve in containers",
        "Checking ... OU=Sales.O=Corp",
        "Checking ... O=Corp",
        "QMGetAllScheduledObjects EXIT : 0x0",
    };
    EXPECT_EQ(expected, trace_.Walk());
}

TEST_F(ScheduledListTest, RoomTracedBeforeTheObjectStepIsTheRoomLeft)
{
    ScheduledDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000104, "");

    ListAnswer answer = LookUpScheduled(kWS1, 1000);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(Join({{kSalesReport, kCorpAudit}, kWS1Actions}), answer.names);
    // The two container names take 64 and 42 bytes, each character and closing zero counting 2, so
    // 1000 - 106 = 894 must be traced.
    EXPECT_EQ(1u, trace_.Count("temp buffer size : " +
                               std::to_string(1000 - ListBytes({kSalesReport, kCorpAudit}))));
}

// The order selects the object step, but for a container the walk skips it, and neither of its
// lines may appear.
TEST_F(ScheduledListTest, ObjectThatIsNotALeafTracesNoObjectStep)
{
    ScheduledDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");

    EXPECT_EQ(0, LookUpScheduled("OU=Sales.O=Corp").code);
    EXPECT_EQ(0u, trace_.Count("Checking in Common Name"));
    EXPECT_EQ(0u, trace_.CountStartingWith("temp buffer size"));
}

TEST_F(ScheduledListTest, RoomWithExactlyTwoBytesToSpareIsEnough)
{
    ScheduledDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000001, "");

    // The three names take 34 + 34 + 40 = 108 bytes; the 2 more hold the zero unit that closes the
    // list.
    ListAnswer answer = LookUpScheduled(kWS1, ListBytes(kWS1Actions) + 2);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kWS1Actions, answer.names);
    EXPECT_TRUE(answer.closed);

    // At 108 bytes every name still fits and is written; only the closing unit does not, and that
    // alone turns the result into 122.
    answer = LookUpScheduled(kWS1, ListBytes(kWS1Actions));
    EXPECT_EQ(122, answer.code);
    EXPECT_EQ(kWS1Actions, answer.names);
    ExpectNothingOpen();
}

// A 122 in the group step after nothing was found there must not become 2:
// the walk would go on, write the container's actions over the group's and
// bring the list back with 0.
TEST_F(ScheduledListTest, GroupThatFillsTheRoomEndsTheWalkWith122)
{
    const std::string group_job = "CN=Group Job With A Long Name.O=Corp";
    DirectoryBuilder directory;
    directory.Groups(kWS1, {"CN=G1.O=Corp", "CN=G2.O=Corp"})
        .Object("CN=G1.O=Corp")
        .ActionsAt("CN=G2.O=Corp", {group_job})
        .ActionsAt("OU=Sales.O=Corp", {"CN=S.O=Corp"})
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000402, "OU=Sales.O=Corp");

    // The room is exactly the 74 bytes of the group's name, so it is written but the list can't be
    // closed. The container's 24-byte name would fit, so a walk that went on would succeed and
    // hide the 122.
    ListAnswer answer = LookUpScheduled(kWS1, ListBytes({group_job}));
    ExpectEndedWith122(answer, {group_job}, "Trying to resolve in containers");
}

TEST_F(ScheduledListTest, GroupStepEndingWith122AfterAFindEndsTheWalk)
{
    DirectoryBuilder directory;
    directory.Groups(kWS1, {"CN=G1.O=Corp", "CN=G2.O=Corp"})
        .ActionsAt("CN=G1.O=Corp", {"CN=A.O=Corp"})
        .ActionsAt("CN=G2.O=Corp", {NameOfLength(100)})
        .ActionsAt("OU=Sales.O=Corp", {"CN=S.O=Corp"})
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000402, "");

    // A's name takes 24 of the 64 bytes, and the 202 bytes of G2's action don't fit in the 40
    // left. The container's action would, so the check that its step is never reached matters even
    // after a successful find.
    ListAnswer answer = LookUpScheduled(kWS1, 64);
    ExpectEndedWith122(answer, {"CN=A.O=Corp"}, "Trying to resolve in containers");
}

// A level of the climb that gives 122 must not give way to the level above,
// which would write its actions over the level's and return 0.
TEST_F(ScheduledListTest, LevelThatFillsTheRoomEndsTheClimbWith122)
{
    const std::string level_job = "CN=Sales Job.O=Corp";
    DirectoryBuilder directory;
    directory.ActionsAt("OU=Sales.O=Corp", {level_job}).ActionsAt("O=Corp", {"CN=T.O=Corp"}).Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000004, "");

    // The 40 bytes hold the Sales name without its closing unit, while the 24-byte name on O=Corp
    // would fit with one. WS2 needs no object of its own, because only the container step is
    // selected.
    ListAnswer answer = LookUpScheduled("CN=WS2.OU=Sales.O=Corp", ListBytes({level_job}));
    ExpectEndedWith122(answer, {level_job}, "Checking ... O=Corp");
}

TEST_F(ScheduledListTest, ArgumentChecks)
{
    ScheduledDirectory().Load();
    const QmString ws1 = Wide(kWS1), package = Wide(kPackageClass);
    GuardedArea buffer(64);
    // A size of 0 is tested before the pointers: with all of them null as well, the answer is 122
    // and not 87.
    EXPECT_EQ(122, QMGetAllScheduledObjects(nullptr, 0, nullptr, nullptr, 0, nullptr));
    // The policy member stays null because this export has no such argument; the false below
    // leaves out its cases.
    const LookupCall valid = {kTree, ws1.c_str(), package.c_str(), nullptr, buffer.data()};
    ExpectArgumentChecks(valid, false, buffer, [&](const LookupCall &c) {
        return QMGetAllScheduledObjects(c.tree, SEARCH_SCOPE_WORKSTATION, c.object, c.package,
                                        buffer.size(), c.output);
    });
}

TEST_F(ScheduledListTest, NoContextGives8WithoutExitLine)
{
    ScheduledDirectory().Load();
    RefuseContexts();

    // The -328 from opening the context isn't passed on; the caller gets 8.
    ListAnswer answer = LookUpScheduled(kWS1);
    ExpectNoContextTaken(answer.code, answer.untouched);
}

// Calls the climb directly, since the export derives the container from the object name. Names of
// 0 and 1 characters must be refused before anything is written.
TEST_F(ScheduledListTest, ClimbRefusesShortContainerNamesWith87)
{
    ScheduledDirectory().Load();
    TestContext context(kTree);
    const QmString package = Wide(kPackageClass);
    GuardedArea area(128);
    for (const QMWCHAR *container : {QM_TEXT(""), QM_TEXT("O")}) {
        uint32_t room = area.size();
        EXPECT_EQ(87, QMGetScheduledFromContainers(context.get(), container, QM_TEXT(""),
                                                   package.c_str(), &room, area.data()));
        // The room is passed by pointer and lowered as names are written, so a refusal has to
        // leave it at the full 128.
        EXPECT_EQ(area.size(), room);
    }
    EXPECT_TRUE(area.AllBytesAre(0xEE));
}

} // namespace
