// QMGetAssociatedObject end to end: the search order, the leaf test, the
// groups, the climb and its ceiling, the argument checks and the context.
#include "resolve/resolve.h"
#include "resolve_support.h"

namespace {

constexpr int32_t kNoObject = DIR_ERR_NO_SUCH_OBJECT;
// Traces print step codes as unsigned hexadecimal, so this code, -603, shows up as 0xFFFFFDA5 in
// the expected walks below.
constexpr int32_t kNoAttribute = DIR_ERR_NO_SUCH_ATTRIBUTE;

// One row is one lookup under one stored search policy. A row that fails still states its exact
// code, because the code tells which step ran last and how it ended.
struct OrderCase {
    const char *what;
    const char *object;
    // Read from the lowest byte upwards: 0x00040201 runs 01 (object), then 02 (groups), then 04
    // (containers). Within a byte the lowest of these three bits decides, so a byte runs one step
    // at most.
    uint32_t order;
    // The last container the climb may search, itself included. Empty sets no limit.
    const char *ceiling;
    // 0 and 2 walk the whole order; 1 searches the containers only.
    uint32_t mode;
    // 0 with a policy found, 2 where nothing was found, otherwise the directory's own code from
    // the last step that ran.
    int32_t code;
    // The failing rows hold nullptr here, so it may be read only once the code is known to be 0.
    const char *name; // when the code is 0
};

// GoogleTest finds this operator through the type's namespace and prints the row's description on
// a failure, where it would otherwise dump the bytes of the struct.
std::ostream &operator<<(std::ostream &out, const OrderCase &c) { return out << c.what; }

// The parameter comes in through WithParamInterface because LookupTest already is a test fixture;
// TestWithParam would add a second ::testing::Test base.
class SearchOrderTest : public LookupTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SearchOrderTest, FindsTheFirstPolicyInSearchOrder)
{
    const OrderCase &c = GetParam();
    StandardDirectory().Load();
    // The policy must be stored before the lookup, which reads the order and the ceiling from it.
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, c.order, c.ceiling);

    SingleAnswer answer = LookUpFirst(c.object, c.mode);
    EXPECT_EQ(c.code, answer.code);
    if (c.code == 0) {
        EXPECT_EQ(c.name, answer.name);
    } else {
        EXPECT_TRUE(answer.untouched) << "name out is written on success only";
    }
    // Mode 1 traces one line of its own in place of the step lines, and does so once even for
    // 0x04040404. The line depends on a containers byte being reached, so a mode 1 row without
    // such a byte would fail here and needs its own test.
    if (c.mode == RESOLVE_CONTAINERS_ONLY) {
        EXPECT_EQ(1u, trace_.Count("Resolve in containers only!"));
        EXPECT_EQ(0u, trace_.CountStartingWith("Trying to resolve in "));
    }
    ExpectClosed();
}

// Some rows traced. 0x00000005 for WS2: bit 01 is tested before 04, the object step fails, the
// remaining bytes are empty, and so the object step's code is the result although a climb would
// have found a policy. 0x04000000: three empty bytes are passed over and the fourth starts the
// climb. 0x000000F8: none of the three low bits is set, no step runs, and the result is 2. A
// missing container under a ceiling also ends in 2, while a missing top-level leaf keeps the
// directory's code.
const OrderCase kOrderCases[] = {
    {"default order, the object first", kWS1, 0x00040201, "", 0, 0, kWS1Printer},
    {"groups first: G1 yields nothing, G2 a policy", kWS1, 0x00040102, "", 0, 0, kG2Printer},
    {"containers first", kWS1, 0x00020104, "", 0, 0, kSalesPrinter},
    {"a byte 03 runs the object step", kWS1, 0x00000003, "", 0, 0, kWS1Printer},
    {"a byte 06 runs the group step", kWS1, 0x00000006, "", 0, 0, kG2Printer},
    {"a byte 05 runs the object step, not the climb", "CN=WS2.OU=Sales.O=Corp", 0x00000005, "",
     0, kNoAttribute, nullptr},
    {"bytes that select no step run nothing", kWS1, 0x000000F8, "", 0, 2, nullptr},
    {"no step in any byte", kWS1, 0x08080808, "", 0, 2, nullptr},
    {"steps behind an empty byte still run", kWS1, 0x04000000, "", 0, 0, kSalesPrinter},
    {"a failed object step passes to the next byte", "CN=WS2.OU=Sales.O=Corp", 0x00040201, "", 0,
     0, kSalesPrinter},
    {"the object step named twice", "CN=WS2.OU=Sales.O=Corp", 0x00040101, "", 0, 0,
     kSalesPrinter},
    {"the code of the last step that ran", "CN=WS2.OU=Sales.O=Corp", 0x00000201, "", 0,
     kNoAttribute, nullptr},
    {"a byte 07 runs nothing for an object that is not a leaf", "OU=Sales.O=Corp", 0x00000007,
     "", 0, 2, nullptr},
    {"not a leaf: the climb starts at the object itself", "OU=Sales.O=Corp", 0x00040201, "", 0, 0,
     kSalesPrinter},
    {"lower-case cn= is a leaf", "cn=WS1.OU=Sales.O=Corp", 0x00000002, "", 0, 0, kG2Printer},
    {"Cn= is a leaf", "Cn=WS1.OU=Sales.O=Corp", 0x00000001, "", 0, 0, kWS1Printer},
    {"CNX= is not a leaf", "CNX=WS1.OU=Sales.O=Corp", 0x00000201, "", 0, 2, nullptr},
    {"a blank before CN= is not a leaf", " CN=WS1.OU=Sales.O=Corp", 0x00000201, "", 0, 2, nullptr},
    {"a missing container is passed over on the climb", "CN=WS3.OU=East.O=Corp", 0x00000004, "", 0,
     0, kCorpPrinter},
    {"the ceiling stops the climb, compared without case", "CN=WS3.OU=East.O=Corp", 0x00000004,
     "ou=east.o=corp", 0, 2, nullptr},
    {"the ceiling itself is searched", "CN=WS3.OU=East.O=Corp", 0x00000004, "o=CORP", 0, 0,
     kCorpPrinter},
    {"a ceiling equal to the parent that yields", "CN=WS2.OU=Sales.O=Corp", 0x00000004,
     "OU=SALES.O=CORP", 0, 0, kSalesPrinter},
    {"[Root] as ceiling sets no limit", "CN=WS3.OU=East.O=Corp", 0x00000004, "[Root]", 0, 0,
     kCorpPrinter},
    {"a top-level leaf: the climb starts at itself", "CN=WS9", 0x00000004, "", 0, 0,
     "CN=WS9 Printer"},
    {"a top-level leaf that does not exist: one level, its code", "CN=WSX", 0x00000004, "", 0,
     kNoObject, nullptr},
    {"a start container ending in '.' gives 2", "CN=WS1.", 0x00000004, "", 0, 2, nullptr},
    {"an object that does not exist", "CN=WS1.", 0x00000001, "", 0, kNoObject, nullptr},
    {"mode 1 searches the containers only", kWS1, 0x00040201, "", 1, 0, kSalesPrinter},
    {"mode 1 takes a byte with the containers bit among others", kWS1, 0x00000005, "", 1, 0,
     kSalesPrinter},
    {"mode 1 climbs once however many bytes name the containers", "CN=WS3.OU=East.O=Corp",
     0x04040404, "ou=east.o=corp", 1, 2, nullptr},
    {"mode 2 walks the whole order", kWS1, 0x00040201, "", 2, 0, kWS1Printer},
};

// A row added to the table becomes a test of its own. The tests are numbered by position, so
// inserting a row in the middle renumbers those behind it.
INSTANTIATE_TEST_SUITE_P(Orders, SearchOrderTest, ::testing::ValuesIn(kOrderCases));

using AssociatedObjectTest = LookupTest;

TEST_F(AssociatedObjectTest, TracesEachStepAndItsFailureInOrder)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");

    // WS2 has neither a policy nor a group list of its own, so two steps fail before the climb
    // succeeds at its parent.
    SingleAnswer answer = LookUpFirst("CN=WS2.OU=Sales.O=Corp");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kSalesPrinter, answer.name);
    // The failure line of a step comes before the next step's opening line. The climb starts at
    // the parent because the object is a leaf.
    const std::vector<std::string> expected = {
        "Full Object DN : CN=WS2.OU=Sales.O=Corp",
        "CN=WS2.OU=Sales.O=Corp is a leaf node",
        "Trying to resolve in common name",
        "Failed resolving common name : 0xFFFFFDA5",
        "Trying to resolve in groups",
        "Failed resolving groups : 0xFFFFFDA5",
        "Trying to resolve in containers",
        "Checking ... OU=Sales.O=Corp",
        std::string("Found Object : ") + kSalesPrinter,
    };
    EXPECT_EQ(expected, trace_.Walk());
    ExpectClosed();
}

TEST_F(AssociatedObjectTest, TracesGroupsAndEveryLevelOfTheClimb)
{
    StandardDirectory().Load();
    // Byte 02 comes first, then 04; the object step is not named. The ceiling differs from the
    // container's name in case only.
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000402, "o=corp");

    SingleAnswer answer = LookUpFirst("CN=WS3.OU=East.O=Corp");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kCorpPrinter, answer.name);
    // OU=East does not exist, yet it gets its checking line and no failure line. O=Corp equals the
    // ceiling and is still searched, since the ceiling ends the climb after its own level.
    const std::vector<std::string> expected = {
        "Full Object DN : CN=WS3.OU=East.O=Corp",
        "CN=WS3.OU=East.O=Corp is a leaf node",
        "Trying to resolve in groups",
        "Failed resolving groups : 0xFFFFFDA5",
        "Trying to resolve in containers",
        "Checking ... OU=East.O=Corp",
        "Checking ... O=Corp",
        std::string("Found Object : ") + kCorpPrinter,
    };
    EXPECT_EQ(expected, trace_.Walk());
}

TEST_F(AssociatedObjectTest, ObjectThatIsNotALeafSkipsObjectAndGroupStepsWithoutTrace)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");

    EXPECT_EQ(0, LookUpFirst("OU=Sales.O=Corp").code);
    // Bytes 01 and 02 are passed over silently: no leaf line, no step line, no failure line. The
    // first container checked is the object itself, not its parent.
    const std::vector<std::string> expected = {
        "Full Object DN : OU=Sales.O=Corp",
        "Trying to resolve in containers",
        "Checking ... OU=Sales.O=Corp",
        std::string("Found Object : ") + kSalesPrinter,
    };
    EXPECT_EQ(expected, trace_.Walk());
}

TEST_F(AssociatedObjectTest, ContainersOnlyTracesItsOwnLineAndNoStepLine)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");

    SingleAnswer answer = LookUpFirst(kWS1, RESOLVE_CONTAINERS_ONLY);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kSalesPrinter, answer.name);
    // The leaf test still runs in mode 1, because it decides where the climb starts: at the parent
    // for WS1.
    const std::vector<std::string> expected = {
        std::string("Full Object DN : ") + kWS1,
        std::string(kWS1) + " is a leaf node",
        "Resolve in containers only!",
        "Checking ... OU=Sales.O=Corp",
        std::string("Found Object : ") + kSalesPrinter,
    };
    EXPECT_EQ(expected, trace_.Walk());
    ExpectClosed();
}

// Mode 1 without a containers byte searches no place: nothing found, not
// the 0 of the search-policy read with nothing written.
TEST_F(AssociatedObjectTest, ContainersOnlyWithoutAContainersByteFindsNothing)
{
    StandardDirectory().Load();
    // Neither 01 nor 02 has the containers bit, so mode 1 passes over both bytes.
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000201, "");

    SingleAnswer answer = LookUpFirst(kWS1, RESOLVE_CONTAINERS_ONLY);
    EXPECT_EQ(2, answer.code);
    EXPECT_TRUE(answer.untouched);
    EXPECT_EQ(0u, trace_.Count("Resolve in containers only!"));
    EXPECT_EQ(0u, trace_.Count("Checking ... OU=Sales.O=Corp"));
    ExpectClosed();
}

TEST_F(AssociatedObjectTest, EmptyGroupListVisitsItsEmptyFirstName)
{
    DirectoryBuilder directory = StandardDirectory();
    // This gives WS2 a group list without values, which differs from having no list: the read
    // succeeds, and the step ends with 2 instead of the missing attribute's code.
    directory.Groups("CN=WS2.OU=Sales.O=Corp", {}).Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000002, "");

    EXPECT_EQ(2, LookUpFirst("CN=WS2.OU=Sales.O=Corp").code);
    // The name after the colon is empty. The walk visits the first name before it tests for the
    // end of the list.
    EXPECT_EQ(1u, trace_.Count("Group : "));
    EXPECT_EQ(1u, trace_.Count("Failed resolving groups : 0x2"));
    ExpectClosed();
}

TEST_F(AssociatedObjectTest, GroupsOfGroupsAreNotFollowed)
{
    DirectoryBuilder directory;
    // WS1 belongs to G1 and G1 to G2, with the policy at G2 alone. Following the second link would
    // return CN=Deep.O=Corp.
    directory.Groups("CN=WS1.O=Corp", {"CN=G1.O=Corp"})
        .Groups("CN=G1.O=Corp", {"CN=G2.O=Corp"})
        .PolicyAt("CN=G2.O=Corp", "CN=Deep.O=Corp")
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000002, "");

    // The code comes from G1, the one group visited, which has no package.
    EXPECT_EQ(kNoAttribute, LookUpFirst("CN=WS1.O=Corp").code);
    ExpectClosed();
}

// A group list larger than the first block: the reader says 122, and the
// list is read again, whole, into a block 32,768 bytes larger each time.
TEST_F(AssociatedObjectTest, GroupListLargerThanTheBlockIsReadAgainInALargerBlock)
{
    struct Case {
        size_t groups;
        size_t reads;
    };
    // At two bytes a character plus an end mark, a name of 90 takes 182 bytes: 100 names need
    // 18,200, 250 need 45,500 and 400 need 72,800. These totals fit in one, two and three times
    // 32,768 bytes, hence one, two and three reads.
    for (Case c : {Case{100, 1}, Case{250, 2}, Case{400, 3}}) {
        SCOPED_TRACE(c.groups);
        // The rounds share one fixture, so calls and trace lines of the round before would
        // otherwise be added to this round's counts.
        DirSimResetCounters();
        trace_.Clear();
        std::vector<std::string> groups;
        // Numbers from 1000 keep four digits in every round, so the names differ while their
        // length stays at 90.
        for (size_t i = 0; i < c.groups; ++i)
            groups.push_back(NameOfLength(90, "." + std::to_string(1000 + i) + ".OU=Groups.O=Corp"));
        DirectoryBuilder directory;
        // The policy sits at the last group, so a list cut short at the end of a block would make
        // the lookup fail.
        directory.Groups("CN=WS1.O=Corp", groups).PolicyAt(groups.back(), "CN=Last Group.O=Corp");
        directory.Load();
        SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000002, "");

        SingleAnswer answer = LookUpFirst("CN=WS1.O=Corp");
        EXPECT_EQ(0, answer.code);
        EXPECT_EQ("CN=Last Group.O=Corp", answer.name);
        EXPECT_EQ(c.reads, trace_.Count("QMGetAttributeValue for Group Membership: entered"));
        // One line per group, whatever the number of reads: groups are visited after the list has
        // been read whole, not once per attempt.
        EXPECT_EQ(c.groups, trace_.CountStartingWith("Group : "));
        ExpectClosed();
    }
}

TEST_F(AssociatedObjectTest, PolicyNameOf255IsReturnedAnd256FailsThatPlace)
{
    const std::string name255 = NameOfLength(255), name256 = NameOfLength(256);
    DirectoryBuilder directory;
    directory.PolicyAt("CN=A.O=Corp", name255)
        .PolicyAt("CN=B.OU=Sales.O=Corp", name256)
        .PolicyAt("OU=Sales.O=Corp", kSalesPrinter)
        .Load();
    // Object first, then containers. A has its policy on the object, while B has to fall back on
    // OU=Sales.
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000401, "");

    SingleAnswer answer = LookUpFirst("CN=A.O=Corp");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(name255, answer.name);

    // ExpectClosed counts from the last reset and expects one context by default, so each lookup
    // checked on its own needs a fresh count.
    DirSimResetCounters();
    trace_.Clear();
    answer = LookUpFirst("CN=B.OU=Sales.O=Corp");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kSalesPrinter, answer.name);
    // 0x7A is 122, the code for a buffer that is too small. A name of 256 characters leaves no
    // room for the end mark, where 255 just fits.
    EXPECT_EQ(1u, trace_.Count("Failed resolving common name : 0x7A"));
    ExpectClosed();

    // Alone, the place that failed gives its code.
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000001, "");
    DirSimResetCounters();
    EXPECT_EQ(122, LookUpFirst("CN=B.OU=Sales.O=Corp").code);
    ExpectClosed();
}

// A place whose first policy has a name that no name buffer holds yields
// nothing, even when a later policy of its package would fit: the walk goes
// on to the next place.
TEST_F(AssociatedObjectTest, PlaceWhoseFirstPolicyDoesNotFitYieldsNothing)
{
    DirectoryBuilder directory;
    // The order of the list matters: the name of 300 characters comes first and ends the search of
    // this place before CN=Later is considered.
    directory.PoliciesAt("CN=WS1.OU=Sales.O=Corp", {NameOfLength(300), "CN=Later.O=Corp"})
        .PolicyAt("OU=Sales.O=Corp", kSalesPrinter)
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000401, "");

    SingleAnswer answer = LookUpFirst("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kSalesPrinter, answer.name);
    // 0x6F is 111, not the 122 of a name with 256 characters: the two lengths fail in different
    // ways, though both send the walk on to the next place.
    EXPECT_EQ(1u, trace_.Count("Failed resolving common name : 0x6F"));
    ExpectClosed();
}

TEST_F(AssociatedObjectTest, ObjectNamesOf256AreLookedUpAnd257Refused)
{
    // The limit for object names is one higher than for policy names: 256 characters pass here,
    // while a policy name ends at 255.
    const std::string name256 = NameOfLength(256), name257 = NameOfLength(257);
    DirectoryBuilder directory;
    directory.PolicyAt(name256, "CN=Long.O=Corp").Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000001, "");

    SingleAnswer answer = LookUpFirst(name256);
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ("CN=Long.O=Corp", answer.name);
    ExpectClosed();

    // Refused before a context is opened: the working copy holds 256.
    DirSimResetCounters();
    answer = LookUpFirst(name257);
    EXPECT_EQ(87, answer.code);
    EXPECT_TRUE(answer.untouched);
    // No context may have been opened at all, so the expected count is 0.
    ExpectClosed(0);
}

TEST_F(AssociatedObjectTest, NameOutHoldsTheNameAsTheDirectoryStoresIt)
{
    DirectoryBuilder directory;
    // The reference spells the name in lower case and the object's own entry does not. The answer
    // has to follow the entry.
    directory.PolicyAt("CN=WS1.O=Corp", "cn=printer.o=corp").Object("CN=Printer.O=Corp").Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000001, "");

    EXPECT_EQ("CN=Printer.O=Corp", LookUpFirst("CN=WS1.O=Corp").name);
}

// A failed conversion must not return 0 with name out never written.
TEST_F(AssociatedObjectTest, NameThatCannotBeConvertedIsHandedOnAsStored)
{
    DirectoryBuilder directory;
    directory.PolicyAt("CN=WS1.O=Corp", "cn=printer.o=corp").Object("CN=Printer.O=Corp").Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000001, "");
    // The fault hits the conversion alone; the policy has already been found by then. The lookup
    // falls back on the spelling in the reference.
    ASSERT_EQ(0, DirSimAddFault("{ \"operation\": \"NormalizeName\", \"object\": "
                                "\"CN=Printer.O=Corp\", \"code\": -610 }"));

    SingleAnswer answer = LookUpFirst("CN=WS1.O=Corp");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ("cn=printer.o=corp", answer.name);
    ExpectClosed();
}

// A place whose package holds no reference has found nothing; as first
// described the lookup took it for a success with an empty name.
TEST_F(AssociatedObjectTest, PackageWithoutReferencesIsNothingFound)
{
    DirectoryBuilder directory;
    // PackageAt hands back the package's name, so the empty reference list lands on the package
    // and not on WS1.
    directory.EmptyReferences(directory.PackageAt("CN=WS1.OU=Sales.O=Corp"))
        .PolicyAt("OU=Sales.O=Corp", kSalesPrinter)
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000401, "");

    SingleAnswer answer = LookUpFirst("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kSalesPrinter, answer.name);
    EXPECT_EQ(1u, trace_.Count("Failed resolving common name : 0x2"));

    // With the object step alone there is no later place to hide its code, so the 2 reaches the
    // caller and name out stays unwritten.
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000001, "");
    answer = LookUpFirst("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(2, answer.code);
    EXPECT_TRUE(answer.untouched);
}

TEST_F(AssociatedObjectTest, PlaceWithoutReferencesIsNothingFound)
{
    DirectoryBuilder directory;
    // Here the empty list is on the object itself, one stage earlier than in the test before. The
    // policy at OU=Sales must stay unfound, as the order has no containers byte.
    directory.EmptyReferences("CN=WS1.OU=Sales.O=Corp")
        .PolicyAt("OU=Sales.O=Corp", kSalesPrinter)
        .Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000001, "");

    SingleAnswer answer = LookUpFirst("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(2, answer.code);
    EXPECT_TRUE(answer.untouched);
    ExpectClosed();
}

TEST_F(AssociatedObjectTest, ClassesAreComparedWithoutCase)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000001, "");

    SingleAnswer answer = LookUpFirst(kWS1, 0, SEARCH_SCOPE_WORKSTATION, "WORKSTATION package",
                                      "printer POLICY");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kWS1Printer, answer.name);
    // The package class matches and the policy class does not, which is nothing found rather than
    // a directory error.
    EXPECT_EQ(2, LookUpFirst(kWS1, 0, SEARCH_SCOPE_WORKSTATION, kPackageClass, "Other Policy").code);
}

TEST_F(AssociatedObjectTest, ArgumentChecksComeBeforeAnyContext)
{
    StandardDirectory().Load();
    // The call below keeps bare pointers into these strings, so they need names that outlive it;
    // temporaries would be gone by the time the checks run.
    const QmString ws1 = Wide(kWS1), package = Wide(kPackageClass), policy = Wide(kPolicyClass);
    GuardedArea name_out(QM_NAME_BYTES);
    const LookupCall valid = {kTree, ws1.c_str(), package.c_str(), policy.c_str(), name_out.data()};
    // The lambda turns the common argument set into this export's own parameter order, with mode
    // and scope fixed at valid values.
    ExpectArgumentChecks(valid, true, name_out, [](const LookupCall &c) {
        return QMGetAssociatedObject(0, c.tree, SEARCH_SCOPE_WORKSTATION, c.object, c.package,
                                     c.policy, static_cast<QMWCHAR *>(c.output));
    });
}

TEST_F(AssociatedObjectTest, NoContextGives8AndClosesNothing)
{
    StandardDirectory().Load();
    RefuseContexts();

    SingleAnswer answer = LookUpFirst(kWS1);
    ExpectNoContextTaken(answer.code, answer.untouched);
}

// The set-up writes three settings; then the object step and each level of
// the climb set the name context to "[Root]" before they read. Those writes
// may fail: the lookup goes on all the same.
TEST_F(AssociatedObjectTest, EveryStepSetsTheNameContextAndIgnoresItsResult)
{
    StandardDirectory().Load();
    // Object and containers only, so that the sum of writes below has no share from the group
    // step.
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000401, "");
    // The skip lets the three set-up writes through, so the fault first strikes at the object
    // step.
    ASSERT_EQ(0, DirSimAddFault(
                     "{ \"operation\": \"WriteContextSetting\", \"skip\": 3, \"code\": -302 }"));

    SingleAnswer answer = LookUpFirst("CN=WS3.OU=East.O=Corp");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(kCorpPrinter, answer.name);
    // Three writes from the set-up, one from the object step, and two from the climb, for OU=East
    // and O=Corp.
    EXPECT_EQ(3u + 1u + 2u, DirSimCallCount(DIR_ORDINAL_WRITE_CONTEXT_SETTING));
    ExpectClosed();
}

TEST_F(AssociatedObjectTest, DirectoryFailureOfTheLastStepIsTheResult)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000004, "");
    // The climb passes the missing OU=East and fails at O=Corp, the top. With no level and no byte
    // left, -632 goes to the caller unchanged.
    ASSERT_EQ(0, DirSimAddFault(
                     "{ \"operation\": \"ReadEntry\", \"object\": \"O=Corp\", \"code\": -632 }"));

    EXPECT_EQ(-632, LookUpFirst("CN=WS3.OU=East.O=Corp").code);
    ExpectClosed();
}

// The steps on their own, in a context of the test's: the found area
// holds the policy on 0.
TEST_F(AssociatedObjectTest, StepsFillTheFoundArea)
{
    StandardDirectory().Load();
    TestContext context(kTree);
    const QmString package = Wide(kPackageClass), policy = Wide(kPolicyClass);
    // One area serves all the steps, so a name in it counts only directly after a step that
    // returned 0.
    GuardedArea found(QM_NAME_BYTES);

    // The temporary strings live until the end of the full expression, which covers the call.
    EXPECT_EQ(0, QMGetPolicyFromObject(context.get(), Wide(kWS1).c_str(), package.c_str(),
                                       policy.c_str(), found.wide()));
    EXPECT_EQ(kWS1Printer, Narrow(found.wide()));
    EXPECT_EQ(2, QMGetPolicyFromObject(context.get(), QM_TEXT("CN"), package.c_str(),
                                       policy.c_str(), found.wide()));

    // G1 yields nothing and the step goes on to G2, all within one call.
    EXPECT_EQ(0, QMGetPolicyFromGroups(context.get(), Wide(kWS1).c_str(), package.c_str(),
                                       policy.c_str(), found.wide()));
    EXPECT_EQ(kG2Printer, Narrow(found.wide()));

    // The start container is searched first. It does not exist, so the policy comes from the next
    // level, O=Corp.
    EXPECT_EQ(0, QMGetPolicyFromContainers(context.get(), QM_TEXT("OU=East.O=Corp"),
                                           QM_TEXT(""), package.c_str(), policy.c_str(),
                                           found.wide()));
    EXPECT_EQ(kCorpPrinter, Narrow(found.wide()));
    // The same start with itself as ceiling: the one permitted level yields nothing, and the climb
    // ends before O=Corp.
    EXPECT_EQ(2, QMGetPolicyFromContainers(context.get(), QM_TEXT("OU=East.O=Corp"),
                                           QM_TEXT("OU=EAST.O=CORP"), package.c_str(),
                                           policy.c_str(), found.wide()));
    EXPECT_EQ(2, QMGetPolicyFromContainers(context.get(), QM_TEXT("O"), QM_TEXT(""),
                                           package.c_str(), policy.c_str(), found.wide()));
    // Checked last, so that it covers the writes of every step above.
    EXPECT_TRUE(found.CanariesIntact());
}

} // namespace
