// QMGetAllAssociatedObjects end to end: every place's first policy in walk
// order, the room bookkeeping, the closing empty string and the codes.
#include "resolve/resolve.h"
#include "resolve_support.h"

namespace {

struct ListCase {
    const char *what;
    const char *object;
    uint32_t order;
    const char *ceiling;
    uint32_t mode;
    int32_t code;
    Names names;
};

std::ostream &operator<<(std::ostream &out, const ListCase &c) { return out << c.what; }

class ListOrderTest : public LookupTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListOrderTest, CollectsFromEveryPlaceInWalkOrder)
{
    const ListCase &c = GetParam();
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, c.order, c.ceiling);

    ListAnswer answer = LookUpAll(c.object, c.mode);
    EXPECT_EQ(c.code, answer.code);
    EXPECT_EQ(c.names, answer.names);
    if (c.code == 0) {
        EXPECT_TRUE(answer.closed);
    }
    EXPECT_EQ(1u, trace_.Count("QMGetAllAssociatedObjects EXIT : " + Hex32(c.code)));
    ExpectClosed();
}

const ListCase kListCases[] = {
    {"every place, in search order", kWS1, 0x00040201, "", 0, 0,
     {kWS1Printer, kG2Printer, kSalesPrinter, kCorpPrinter}},
    {"the ceiling at the parent", kWS1, 0x00040201, "OU=Sales.O=Corp", 0, 0,
     {kWS1Printer, kG2Printer, kSalesPrinter}},
    {"the ceiling at the top, without case", kWS1, 0x00040201, "o=corp", 0, 0,
     {kWS1Printer, kG2Printer, kSalesPrinter, kCorpPrinter}},
    {"containers first", kWS1, 0x00010204, "", 0, 0,
     {kSalesPrinter, kCorpPrinter, kG2Printer, kWS1Printer}},
    {"a step named twice contributes twice", kWS1, 0x00000101, "", 0, 0,
     {kWS1Printer, kWS1Printer}},
    {"the last step fails after a success", "CN=WS9", 0x00000201, "", 0, 0, {"CN=WS9 Printer"}},
    {"the object without groups", "CN=WS2.OU=Sales.O=Corp", 0x00040201, "", 0, 0,
     {kSalesPrinter, kCorpPrinter}},
    {"not a leaf: the climb starts at the object", "OU=Sales.O=Corp", 0x00040201, "", 0, 0,
     {kSalesPrinter, kCorpPrinter}},
    {"mode 1: only the climb", kWS1, 0x00040201, "", 1, 0, {kSalesPrinter, kCorpPrinter}},
    {"mode 1 with the ceiling", kWS1, 0x00000004, "ou=sales.o=corp", 1, 0, {kSalesPrinter}},
    {"no step selected", kWS1, 0x00000008, "", 0, 2, {}},
    {"a start container ending in '.'", "CN=WS1.", 0x00000004, "", 0, 2, {}},
    {"nothing found: the code of the last step", "CN=WSX", 0x00000004, "", 0,
     DIR_ERR_NO_SUCH_OBJECT, {}},
};

INSTANTIATE_TEST_SUITE_P(Orders, ListOrderTest, ::testing::ValuesIn(kListCases));

using AssociatedListTest = LookupTest;

TEST_F(AssociatedListTest, SamePolicyFromTwoPlacesStandsTwiceAndAPackageGivesItsFirst)
{
    DirectoryBuilder directory;
    directory.PoliciesAt("CN=WS1.OU=Sales.O=Corp", {"CN=Shared.O=Corp", "CN=Second.O=Corp"})
        .PolicyAt("OU=Sales.O=Corp", "CN=Shared.O=Corp")
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000401, "");

    ListAnswer answer = LookUpAll("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ((Names{"CN=Shared.O=Corp", "CN=Shared.O=Corp"}), answer.names);
    ExpectClosed();
}

TEST_F(AssociatedListTest, NothingFoundWithMinus603Gives2)
{
    DirectoryBuilder directory;
    directory.Object("CN=WS5.OU=Bare.O=Bare").Object("OU=Bare.O=Bare").Object("O=Bare").Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");

    ListAnswer answer = LookUpAll("CN=WS5.OU=Bare.O=Bare");
    EXPECT_EQ(2, answer.code);
    EXPECT_TRUE(answer.names.empty());
    EXPECT_EQ(1u, trace_.Count("QMGetAllAssociatedObjects EXIT : 0x2"));
    ExpectClosed();

    // The climb alone (mode 1) is mapped the same way.
    DirSimResetCounters();
    trace_.Clear();
    answer = LookUpAll("CN=WS5.OU=Bare.O=Bare", RESOLVE_CONTAINERS_ONLY);
    EXPECT_EQ(2, answer.code);
    EXPECT_EQ(1u, trace_.Count("Checking ... O=Bare"));
    EXPECT_EQ(1u, trace_.Count("QMGetAllAssociatedObjects EXIT : 0x2"));
    ExpectClosed();
}

TEST_F(AssociatedListTest, RoomWithExactlyTwoBytesToSpareIsEnough)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "OU=Sales.O=Corp");
    const Names all = {kWS1Printer, kG2Printer, kSalesPrinter};

    ListAnswer answer = LookUpAll(kWS1, 0, ListBytes(all) + 2);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(all, answer.names);
    EXPECT_TRUE(answer.closed);

    for (uint32_t spare : {1u, 0u}) {
        SCOPED_TRACE(spare);
        answer = LookUpAll(kWS1, 0, ListBytes(all) + spare);
        EXPECT_EQ(122, answer.code);
        EXPECT_EQ(all, answer.names);
        EXPECT_EQ(1u, trace_.Count("QMGetAllAssociatedObjects EXIT : 0x7A"));
        trace_.Clear();
    }
    ExpectNothingOpen();
}

TEST_F(AssociatedListTest, ContainersOnlyListIsClosedByTheReadsThemselves)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    const Names climb = {kSalesPrinter, kCorpPrinter};

    ListAnswer answer = LookUpAll(kWS1, RESOLVE_CONTAINERS_ONLY, ListBytes(climb) + 2);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(climb, answer.names);
    EXPECT_TRUE(answer.closed);
    const std::vector<std::string> expected = {
        std::string("Full Object DN : ") + kWS1,
        std::string(kWS1) + " is a leaf node",
        "Resolve in containers only!",
        "Checking ... OU=Sales.O=Corp",
        "Checking ... O=Corp",
        "QMGetAllAssociatedObjects EXIT : 0x0",
    };
    EXPECT_EQ(expected, trace_.Walk());
    ExpectClosed();
}

TEST_F(AssociatedListTest, TracesTheWalkWithoutStepFailures)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");

    EXPECT_EQ(0, LookUpAll(kWS1).code);
    const std::vector<std::string> expected = {
        std::string("Full Object DN : ") + kWS1,
        std::string(kWS1) + " is a leaf node",
        "Checking in Common Name",
        "Trying to resolve in groups",
        "Group : CN=G1.OU=Groups.O=Corp",
        "Group : CN=G2.OU=Groups.O=Corp",
        "Trying to resolve in containers",
        "Checking ... OU=Sales.O=Corp",
        "Checking ... O=Corp",
        "QMGetAllAssociatedObjects EXIT : 0x0",
    };
    EXPECT_EQ(expected, trace_.Walk());
}

// Mode 1 without a containers byte searches no place: nothing found, not
// the 0 of the search-policy read with the buffer never written.
TEST_F(AssociatedListTest, ContainersOnlyWithoutAContainersByteFindsNothing)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000201, "");

    ListAnswer answer = LookUpAll(kWS1, RESOLVE_CONTAINERS_ONLY);
    EXPECT_EQ(2, answer.code);
    EXPECT_TRUE(answer.untouched);
    EXPECT_EQ(1u, trace_.Count("QMGetAllAssociatedObjects EXIT : 0x2"));
    ExpectClosed();
}

// A name that does not fit the room left would be missing from a list
// reported as complete if the object's 111 were passed over and the
// container's shorter name made the result 0.
TEST_F(AssociatedListTest, NameThatDoesNotFitEndsTheWalkWith122)
{
    const std::string long_name = NameOfLength(120), short_name = "CN=Short.O=Corp";
    DirectoryBuilder directory;
    directory.PolicyAt("CN=WS1.OU=Sales.O=Corp", long_name)
        .PolicyAt("OU=Sales.O=Corp", short_name)
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000401, "");

    ListAnswer answer = LookUpAll("CN=WS1.OU=Sales.O=Corp", 0, 100);
    ExpectEndedWith122(answer, {}, "Trying to resolve in containers");

    // With room for both, both.
    answer = LookUpAll("CN=WS1.OU=Sales.O=Corp", 0, ListBytes({long_name, short_name}) + 2);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ((Names{long_name, short_name}), answer.names);
}

// A package whose first policy of the class has a name longer than any
// name buffer, then a short one: with room for the short name only, the
// place's first policy does not fit, the walk ends with 122 and the list
// holds the names of the places before, never the short name in place of
// the first. With room for the long name, the long name is listed.
TEST_F(AssociatedListTest, FirstPolicyThatDoesNotFitIsNeverReplacedByALaterOne)
{
    const std::string before = "CN=Before.O=Corp", first = NameOfLength(300),
                      later = "CN=Later.O=Corp", above = "CN=Above.O=Corp";
    DirectoryBuilder directory;
    directory.PolicyAt("CN=WS1.OU=Sales.O=Corp", before)
        .PoliciesAt("OU=Sales.O=Corp", {first, later})
        .PolicyAt("O=Corp", above)
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000401, "");

    struct Row {
        uint32_t size;
        int32_t code;
        Names names;
    };
    const uint32_t whole = ListBytes({before, first, above}) + 2;
    for (const Row &row : {Row{ListBytes({before, later, above}) + 2, 122, {before}},
                           Row{ListBytes({before, later}), 122, {before}},
                           Row{ListBytes({before, first}) - 2, 122, {before}},
                           Row{whole, 0, {before, first, above}}}) {
        DirSimResetCounters();
        trace_.Clear();
        ListAnswer answer = LookUpAll("CN=WS1.OU=Sales.O=Corp", 0, row.size);
        EXPECT_EQ(row.code, answer.code) << row.size;
        EXPECT_EQ(row.names, answer.names) << row.size;
        if (row.code == 122) {
            EXPECT_EQ(0u, trace_.CountStartingWith("Checking ... O=Corp")) << row.size;
            // The package is read once: the place's answer is its first read.
            EXPECT_EQ(1u, trace_.Count(std::string("\tPackage      : ") + "CN=Package 2.O=Packages"))
                << row.size;
        }
        ExpectClosed();
    }
}

// The policy read gives the code of the package's last reference: a name
// that did not fit, followed by a reference of another class, reads as 2.
// The place still had a policy for the list, which would lack it.
TEST_F(AssociatedListTest, NameThatDoesNotFitBehindAnotherReferenceEndsTheWalkWith122)
{
    const std::string long_name = NameOfLength(120), short_name = "CN=Short.O=Corp";
    DirectoryBuilder directory;
    const std::string package = directory.PackageAt("CN=WS1.OU=Sales.O=Corp");
    directory.Reference(package, 1, long_name, kPolicyClass)
        .Reference(package, 1, "CN=Other.O=Corp", "Other Policy")
        .PolicyAt("OU=Sales.O=Corp", short_name)
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000401, "");

    ListAnswer answer = LookUpAll("CN=WS1.OU=Sales.O=Corp", 0, 100);
    ExpectEndedWith122(answer, {}, "Trying to resolve in containers");

    // A package without a policy of the class is still nothing found.
    DirectoryBuilder other;
    other.Reference(other.PackageAt("CN=WS1.OU=Sales.O=Corp"), 1, "CN=Other.O=Corp", "Other Policy")
        .PolicyAt("OU=Sales.O=Corp", short_name)
        .Load();
    answer = LookUpAll("CN=WS1.OU=Sales.O=Corp", 0, 100);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ((Names{short_name}), answer.names);
}

// A 122 in the group step after nothing was found there must not become 2:
// the walk would go on and write the next place's name over the group's.
TEST_F(AssociatedListTest, GroupThatFillsTheRoomEndsTheWalkWith122)
{
    const std::string group_policy = "CN=Group Printer With A Long Name.O=Corp";
    DirectoryBuilder directory;
    directory.Groups("CN=WS1.OU=Sales.O=Corp", {"CN=G1.O=Corp", "CN=G2.O=Corp"})
        .Object("CN=G1.O=Corp")
        .PolicyAt("CN=G2.O=Corp", group_policy)
        .PolicyAt("OU=Sales.O=Corp", "CN=Short.O=Corp")
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000402, "OU=Sales.O=Corp");

    ListAnswer answer = LookUpAll("CN=WS1.OU=Sales.O=Corp", 0, ListBytes({group_policy}));
    ExpectEndedWith122(answer, {group_policy}, "Trying to resolve in containers");
}

// A group whose name does not fit (111) after an earlier group was found
// must not be passed over for a later, shorter one that makes the group
// step succeed.
TEST_F(AssociatedListTest, GroupNameThatDoesNotFitAfterAnEarlierGroupEndsTheWalk)
{
    DirectoryBuilder directory;
    directory.Groups("CN=WS1.OU=Sales.O=Corp", {"CN=G1.O=Corp", "CN=G2.O=Corp", "CN=G3.O=Corp"})
        .PolicyAt("CN=G1.O=Corp", "CN=A.O=Corp")
        .PolicyAt("CN=G2.O=Corp", NameOfLength(100))
        .PolicyAt("CN=G3.O=Corp", "CN=C.O=Corp")
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000002, "");

    ListAnswer answer = LookUpAll("CN=WS1.OU=Sales.O=Corp", 0, 64);
    ExpectEndedWith122(answer, {"CN=A.O=Corp"}, "Group : CN=G3.O=Corp");
}

// A level of the climb whose name leaves no room for the closing empty
// string must not give way to the level above, which would write its own
// name over it and bring the list back with 0.
TEST_F(AssociatedListTest, LevelThatFillsTheRoomEndsTheClimbWith122)
{
    const std::string level_policy = "CN=Sales Printer.O=Corp", top_policy = "CN=Top.O=Corp";
    DirectoryBuilder directory;
    directory.PolicyAt("OU=Sales.O=Corp", level_policy).PolicyAt("O=Corp", top_policy).Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000004, "");

    ListAnswer answer = LookUpAll("CN=WS2.OU=Sales.O=Corp", 0, ListBytes({level_policy}));
    ExpectEndedWith122(answer, {level_policy}, "Checking ... O=Corp");

    // Mode 1 climbs the same way.
    DirSimResetCounters();
    trace_.Clear();
    answer = LookUpAll("CN=WS2.OU=Sales.O=Corp", RESOLVE_CONTAINERS_ONLY, ListBytes({level_policy}));
    ExpectEndedWith122(answer, {level_policy}, "Checking ... O=Corp");
}

// A package without references is no success that appends nothing: the
// list would come back with 0 and nothing in it.
TEST_F(AssociatedListTest, PackageWithoutReferencesContributesNothing)
{
    DirectoryBuilder directory;
    directory.EmptyReferences(directory.PackageAt("CN=WS1.OU=Sales.O=Corp")).Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000001, "");

    ListAnswer answer = LookUpAll("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(2, answer.code);
    EXPECT_TRUE(answer.names.empty());
    ExpectClosed();
}

// A place whose "DM:Policy" holds no value has no package: nothing found,
// not a policy read of an empty package name, whose code would then stand
// as the result.
TEST_F(AssociatedListTest, PlaceWithoutReferencesIsNothingFound)
{
    DirectoryBuilder directory;
    directory.EmptyReferences("CN=WS1.OU=Sales.O=Corp").Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000001, "");

    ListAnswer answer = LookUpAll("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(2, answer.code);
    EXPECT_TRUE(answer.untouched);
    ExpectClosed();
}

TEST_F(AssociatedListTest, PolicyNamesOf255And256Characters)
{
    const std::string name255 = NameOfLength(255), name256 = NameOfLength(256);
    DirectoryBuilder directory;
    directory.PolicyAt("CN=WS1.OU=Sales.O=Corp", name255).PolicyAt("OU=Sales.O=Corp", name256).Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000401, "OU=Sales.O=Corp");

    ListAnswer answer = LookUpAll("CN=WS1.OU=Sales.O=Corp", 0, ListBytes({name255, name256}) + 2);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ((Names{name255, name256}), answer.names);
    ExpectClosed();
}

TEST_F(AssociatedListTest, ArgumentChecks)
{
    StandardDirectory().Load();
    const QmString ws1 = Wide(kWS1), package = Wide(kPackageClass), policy = Wide(kPolicyClass);
    GuardedArea buffer(64);
    // A size of 0 comes first, before any pointer is looked at.
    EXPECT_EQ(122, QMGetAllAssociatedObjects(0, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr));
    const LookupCall valid = {kTree, ws1.c_str(), package.c_str(), policy.c_str(), buffer.data()};
    ExpectArgumentChecks(valid, true, buffer, [&](const LookupCall &c) {
        return QMGetAllAssociatedObjects(0, c.tree, SEARCH_SCOPE_WORKSTATION, c.object, c.package,
                                         c.policy, buffer.size(), c.output);
    });
}

TEST_F(AssociatedListTest, NoContextGives8WithoutExitLine)
{
    StandardDirectory().Load();
    RefuseContexts();

    ListAnswer answer = LookUpAll(kWS1);
    ExpectNoContextTaken(answer.code, answer.untouched);
}

// The list steps on their own: room goes down by the names appended, and
// the write position is left to the caller.
TEST_F(AssociatedListTest, StepsLowerTheRoomByTheNamesTheyAppend)
{
    StandardDirectory().Load();
    TestContext context(kTree);
    const QmString package = Wide(kPackageClass), policy = Wide(kPolicyClass);
    GuardedArea area(512);

    uint32_t room = area.size();
    EXPECT_EQ(0, QMGetPoliciesFromContainers(context.get(), QM_TEXT("OU=Sales.O=Corp"),
                                             QM_TEXT(""), package.c_str(), policy.c_str(), &room,
                                             area.data()));
    const Names climb = {kSalesPrinter, kCorpPrinter};
    EXPECT_EQ(area.size() - ListBytes(climb), room);
    EXPECT_EQ(climb, NameListOf(area.data(), area.size()));

    const uint32_t used = area.size() - room;
    EXPECT_EQ(0, QMGetPoliciesFromGroups(context.get(), Wide(kWS1).c_str(), package.c_str(),
                                         policy.c_str(), &room, area.data() + used));
    EXPECT_EQ(area.size() - ListBytes({kSalesPrinter, kCorpPrinter, kG2Printer}), room);

    const uint32_t before = room;
    EXPECT_EQ(DIR_ERR_NO_SUCH_ATTRIBUTE,
              QMGetPoliciesFromObject(context.get(), QM_TEXT("CN=WS2.OU=Sales.O=Corp"),
                                      package.c_str(), policy.c_str(), &room,
                                      area.data() + area.size() - room));
    EXPECT_EQ(before, room);
    EXPECT_EQ((Names{kSalesPrinter, kCorpPrinter, kG2Printer}), NameListOf(area.data(), area.size()));
    EXPECT_TRUE(area.CanariesIntact());
}

} // namespace
