// QMGetScheduledPolicies: the scheduled actions a package refers to, as a
// name list of their normalised names.
#include "readers_support.h"

#include "references/readers.h"

namespace {

const QMWCHAR *kPackage = QM_TEXT("CN=Pkg.O=Corp");

// The actions, each with or without an impersonation value of its own.
const std::string kActions = R"(
    {"name": "CN=A1.O=Corp", "attributes": {"QM:SCHED Impersonation": 1}},
    {"name": "CN=A2.O=Corp", "attributes": {"QM:SCHED Impersonation": 2}},
    {"name": "CN=A3.O=Corp", "attributes": {"QM:SCHED Impersonation": 3}},
    {"name": "CN=LongerActionName.O=Corp", "attributes": {"QM:SCHED Impersonation": 4}},
    {"name": "CN=NoValue.O=Corp", "attributes": {"QM:SCHED Impersonation": {"syntax": 8, "values": []}}},
    {"name": "CN=Unset.O=Corp", "attributes": {"Other": 1}},
    {"name": "CN=Text.O=Corp", "attributes": {"QM:SCHED Impersonation": ["abcdef"]}},
    {"name": "CN=Short.O=Corp", "attributes": {"QM:SCHED Impersonation": ["a"]}})";

// Puts the package and the actions in one directory, so that a case differs just in its
// references. `per_part` is the number of references a reply part carries: 1 spreads three
// references over three parts, which makes the reader go back to the directory in the middle of
// the list.
std::string Package(const std::vector<std::string> &references, uint32_t per_part = 0)
{
    return ObjectWithReferences("CN=Pkg.O=Corp", references, per_part, kActions);
}

// Lower-case targets: the list holds the names as NormalizeName gives them.
const std::string kA1 = Reference(1, "cn=a1.o=corp", "Scheduled Action");
// The class text plays no part in the choice: kA1, kA2 and kA3 carry different ones and are listed
// alike.
const std::string kA2 = Reference(1, "cn=a2.o=corp", "null");
// Bit 0 is set here among all the others, so the reader has to test that bit and not compare the
// whole number with 1.
const std::string kA3 = Reference(0xFFFFFFFF, "cn=a3.o=corp", "Search Policy");
// The name has 26 characters, so with its NUL it takes 54 bytes against the 26 of A1. The room
// cases rest on this difference.
const std::string kLonger = Reference(1, "cn=longeractionname.o=corp", "Scheduled Action");
// 2 has bit 0 clear. The target is the same as that of kA1, so the flag alone keeps it off the
// list.
const std::string kBitClear = Reference(2, "cn=a1.o=corp", "Scheduled Action");
// The object exists but lacks the impersonation attribute, which rules it out; kNoValue below has
// the attribute with no value in it and does qualify.
const std::string kUnset = Reference(1, "cn=unset.o=corp", "Scheduled Action");
// "abcdef" with its NUL is 7 units of 2 bytes, so 14 bytes, over the limit of 4.
const std::string kTextValue = Reference(1, "cn=text.o=corp", "Scheduled Action");
// "a" with its NUL is 4 bytes, exactly the limit. The size decides and not the syntax: text passes
// as well as a number.
const std::string kShortText = Reference(1, "cn=short.o=corp", "Scheduled Action");
const std::string kNoValue = Reference(1, "cn=novalue.o=corp", "Scheduled Action");
const std::string kNoTarget = Reference(1, "null", "Scheduled Action");
const std::string kEmptyTarget = Reference(1, "", "Scheduled Action");

const std::string kA1Name = "CN=A1.O=Corp"; // 26 bytes with its NUL
const std::string kA2Name = "CN=A2.O=Corp";
const std::string kA3Name = "CN=A3.O=Corp";

// One call and its outcome. The names are checked whatever the result is, because a call that
// gives 122 still leaves the names that did fit in the area.
struct ScheduleCase {
    const char *what;
    std::string document;
    // Bytes, not characters. A complete list needs its names with their NULs and 2 more bytes for
    // the closing empty string: 26 + 2 = 28 for A1 alone.
    uint32_t size;
    // 0 for a complete list, 2 when nothing qualified, 122 when a qualifying name or the closing
    // string found no room.
    int32_t result;
    std::vector<std::string> names;
};

// GoogleTest finds this by the type's namespace and prints the description for a failed case
// instead of the raw bytes of the struct.
void PrintTo(const ScheduleCase &c, std::ostream *out) { *out << c.what; }

class ScheduledPolicies : public ReaderTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduledPolicies, ResultAndList)
{
    const ScheduleCase &c = GetParam();
    Load(c.document);
    // The area is exactly as large as the case says, so that sizes such as 25 or 27 put the reader
    // right at its limit.
    GuardedArea area(c.size);
    EXPECT_EQ(c.result, QMGetScheduledPolicies(context(), kPackage, area.size(), area.data()))
        << c.what;
    ExpectNameList(area, c.names);
    ExpectNoBufferOrBlockOpen();
}

// 514 bytes hold any list built here, so those cases test what qualifies and the smaller sizes
// test the room. With 40 bytes the longer name (54) is left out and A1 (26) still goes in, but the
// result stays 122. With 60, A1 leaves 34: too few for the longer name, enough for A2. With 82
// both fit exactly, 54 + 26 + 2. With 0 bytes the references are still judged, since the result is
// 2 and not 122 when none qualifies.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduledPolicies,
    ::testing::Values(
        ScheduleCase{"three actions of any class", Package({kA1, kA2, kA3}), 514, 0,
                     {kA1Name, kA2Name, kA3Name}},
        ScheduleCase{"bit 0 clear", Package({kBitClear}), 514, 2, {}},
        ScheduleCase{"bit 0 clear among actions", Package({kA1, kBitClear, kA2}), 514, 0,
                     {kA1Name, kA2Name}},
        ScheduleCase{"an absent target", Package({kNoTarget}), 514, 2, {}},
        ScheduleCase{"an empty target", Package({kEmptyTarget}), 514, 2, {}},
        ScheduleCase{"no impersonation value", Package({kUnset}), 514, 2, {}},
        ScheduleCase{"no impersonation value, then an action", Package({kUnset, kA2}), 514, 0,
                     {kA2Name}},
        ScheduleCase{"the impersonation attribute without values", Package({kNoValue}), 514, 0,
                     {"CN=NoValue.O=Corp"}},
        ScheduleCase{"an impersonation value of 4 bytes", Package({kShortText}), 514, 0,
                     {"CN=Short.O=Corp"}},
        // An impersonation value longer than 4 bytes does not qualify: no
        // larger area would ever list it.
        ScheduleCase{"an impersonation value of 14 bytes", Package({kTextValue}), 514, 2, {}},
        ScheduleCase{"an action, then one with a long value", Package({kA1, kTextValue}), 514, 0,
                     {kA1Name}},
        ScheduleCase{"a long value, then an action", Package({kTextValue, kA1}), 514, 0, {kA1Name}},
        ScheduleCase{"a target that is no object", Package({Reference(1, "CN=Gone.O=Corp", "x")}),
                     514, 2, {}},
        ScheduleCase{"the attribute without values",
                     ObjectWithPolicy("CN=Pkg.O=Corp", R"({"syntax": 15, "values": []})", kActions),
                     514, 2, {}},
        ScheduleCase{"no \"DM:Policy\"", TreeWith(kActions + R"(, {"name": "CN=Pkg.O=Corp", "attributes": {}})"),
                     514, 2, {}},
        ScheduleCase{"no such package", TreeWith(kActions), 514, 2, {}},
        // The room rules.
        ScheduleCase{"a name filling the area", Package({kA1}), 26, 122, {kA1Name}},
        ScheduleCase{"a name and one byte", Package({kA1}), 27, 122, {kA1Name}},
        ScheduleCase{"a name and a closing string", Package({kA1}), 28, 0, {kA1Name}},
        ScheduleCase{"two names filling the area", Package({kA1, kA2}), 52, 122, {kA1Name, kA2Name}},
        ScheduleCase{"a name that does not fit", Package({kA1}), 25, 122, {}},
        ScheduleCase{"0 bytes", Package({kA1}), 0, 122, {}},
        ScheduleCase{"0 bytes, nothing qualifies", Package({kBitClear}), 0, 2, {}},
        // Once a name was left out for want of room, the list is incomplete
        // whatever fits after it.
        ScheduleCase{"a name too long, then one that fits", Package({kLonger, kA1}), 40, 122,
                     {kA1Name}},
        ScheduleCase{"a name that fits, one too long, one that fits", Package({kA1, kLonger, kA2}), 60,
                     122, {kA1Name, kA2Name}},
        ScheduleCase{"a name too long, then nothing qualifies", Package({kLonger, kBitClear}), 40, 122,
                     {}},
        ScheduleCase{"every name fits", Package({kLonger, kA1}), 82, 0,
                     {"CN=LongerActionName.O=Corp", kA1Name}},
        // Reply parts do not change the answer.
        ScheduleCase{"bit 0 clear ending the first part", Package({kBitClear, kA1, kA2}, 1), 514, 0,
                     {kA1Name, kA2Name}},
        ScheduleCase{"one action per part", Package({kA1, kA2, kA3}, 1), 514, 0,
                     {kA1Name, kA2Name, kA3Name}},
        ScheduleCase{"a long value ending a part", Package({kA1, kTextValue, kA2}, 2), 514, 0,
                     {kA1Name, kA2Name}}),
    CaseName<ScheduleCase>);

using ScheduledPoliciesReading = ReaderTest;

TEST_F(ScheduledPoliciesReading, TracesEntryAndEachName)
{
    Load(Package({kA1, kBitClear, kA2}));
    QMWCHAR area[QM_NAME_UNITS];
    ASSERT_EQ(0, QMGetScheduledPolicies(context(), kPackage, sizeof area, area));
    EXPECT_EQ("QMGetScheduledPolicies : entered\n", lines().front());
    // kBitClear points at A1 too, so a count of 1 also shows that a reference which does not
    // qualify leaves no such line.
    EXPECT_EQ(1u, TraceCount("Found Scheduled Action : CN=A1.O=Corp\n"));
    EXPECT_EQ(1u, TraceCount("Found Scheduled Action : CN=A2.O=Corp\n"));
    // A complete list ends without an exit line; that line belongs to calls that listed nothing.
    for (const std::string &line : lines())
        EXPECT_EQ(std::string::npos, line.find("QMGetScheduledPolicies exit")) << line;
}

TEST_F(ScheduledPoliciesReading, TracesTheReadErrorAndTheExit)
{
    Load(Package({kA1}));
    AddFault(R"({"operation": "ReadEntry", "object": "CN=Pkg.O=Corp", "code": -700})");
    QMWCHAR area[QM_NAME_UNITS];
    ASSERT_EQ(2, QMGetScheduledPolicies(context(), kPackage, sizeof area, area));
    // The trace keeps the directory's own code, as 32 bits: -700 is 0xFFFFFD44. The caller gets 2
    // instead.
    EXPECT_TRUE(Traced("QMGetScheduledPolicies:DSRead Error : 0xFFFFFD44\n"));
    EXPECT_EQ("QMGetScheduledPolicies exit : 0x2\n", lines().back());
}

// A name found but the list short of one: 122 without the exit trace.
TEST_F(ScheduledPoliciesReading, NoExitTraceOnceANameWasListed)
{
    Load(Package({kLonger, kA1}));
    // Too small for the longer name with its 54 bytes, but enough for A1 and the closing string,
    // 28. A name is therefore listed although the result is 122.
    GuardedArea area(40);
    ASSERT_EQ(122, QMGetScheduledPolicies(context(), kPackage, area.size(), area.data()));
    for (const std::string &line : lines())
        EXPECT_EQ(std::string::npos, line.find("QMGetScheduledPolicies exit")) << line;
}

// Each action's name is normalised afresh: one that NormalizeName does not
// give back is not listed under the previous action's name.
TEST_F(ScheduledPoliciesReading, ANameThatDoesNotNormaliseIsNotListed)
{
    Load(Package({kA1, kA2}));
    AddFault(R"({"operation": "NormalizeName", "object": "CN=A2.O=Corp", "code": -610})");
    QMWCHAR area[QM_NAME_UNITS];
    // A name that cannot be normalised drops its action and the list still counts as complete,
    // unlike a name left out for want of room, which gives 122.
    ASSERT_EQ(0, QMGetScheduledPolicies(context(), kPackage, sizeof area, area));
    EXPECT_EQ(std::vector<std::string>{kA1Name}, NameListOf(area, sizeof area));
}

// Each qualifying action is read with buffers of its own, while the
// package's stay allocated; all four are gone afterwards.
TEST_F(ScheduledPoliciesReading, EachActionReadWithItsOwnBuffers)
{
    Load(Package({kA1, kA2, kBitClear}));
    QMWCHAR area[QM_NAME_UNITS];
    ASSERT_EQ(0, QMGetScheduledPolicies(context(), kPackage, sizeof area, area));
    // Two buffers for the package and two for each of A1 and A2. The reference with bit 0 clear
    // adds none, so the flag is tested before the action is read.
    EXPECT_EQ(6u, DirSimCallCount(DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER));
    EXPECT_EQ(6u, DirSimCallCount(DIR_ORDINAL_RELEASE_TRANSFER_BUFFER));
    // One call for each listed action and none for the package or for the reference that was
    // turned down.
    EXPECT_EQ(2u, DirSimCallCount(DIR_ORDINAL_NORMALIZE_NAME));
}

using FaultCase = ListFaultCase;

class ScheduledPoliciesFaults : public ReaderTest,
                                public ::testing::WithParamInterface<FaultCase> {};

// A directory code never reaches the caller.
TEST_P(ScheduledPoliciesFaults, GiveTheirCodes)
{
    const FaultCase &c = GetParam();
    // The part size matters to the rule that skips one ReadEntry of the package: it needs a second
    // part, or there would be no second read to fail.
    Load(Package(c.references, c.per_part));
    AddFault(c.rule);
    GuardedArea area(QM_NAME_BYTES);
    EXPECT_EQ(c.result, QMGetScheduledPolicies(context(), kPackage, area.size(), area.data()))
        << c.rule;
    // Checked along with the code, because a fault that comes after a listed name gives 0 and
    // keeps that name.
    ExpectNameList(area, c.names);
    ExpectNoBufferOrBlockOpen();
}

// `skip` counts the calls that pass before the fault. Allocations 0 and 1 are the package's and
// their failure gives 8; 2 and 3 belong to the first action. With skip 3, A1 loses its second
// buffer and is passed over, and A2 is still listed. A fault in the package's second part, after
// A1 was listed, ends the list with 0. The rule with "value": 0 spoils just the first reference,
// and the reader goes on to the next. The other faults give 2 when no name was listed.
INSTANTIATE_TEST_SUITE_P(
    Operations, ScheduledPoliciesFaults,
    ::testing::Values(
        // The package's own buffers: exhausted memory.
        FaultCase{R"({"operation": "AllocateTransferBuffer", "code": -150})", {kA1}, 0, 8, {}},
        FaultCase{R"({"operation": "AllocateTransferBuffer", "skip": 1, "count": 1, "code": -150})",
                  {kA1}, 0, 8, {}},
        // The buffers of an action's impersonation read: that action is
        // passed over.
        FaultCase{R"({"operation": "AllocateTransferBuffer", "skip": 2, "count": 1, "code": -150})",
                  {kA1}, 0, 2, {}},
        FaultCase{R"({"operation": "AllocateTransferBuffer", "skip": 3, "count": 1, "code": -150})",
                  {kA1, kA2}, 0, 0, {kA2Name}},
        FaultCase{R"({"operation": "ReadEntry", "object": "CN=Pkg.O=Corp", "code": -704})", {kA1}, 0, 2,
                  {}},
        FaultCase{R"({"operation": "ReadEntry", "object": "CN=Pkg.O=Corp", "skip": 1, "code": -705})",
                  {kA1, kA2}, 1, 0, {kA1Name}},
        FaultCase{R"({"operation": "ReadEntry", "object": "CN=A1.O=Corp", "code": -706})", {kA1, kA2},
                  0, 0, {kA2Name}},
        FaultCase{R"({"operation": "ReadEntry", "object": "CN=A2.O=Corp", "code": -706})", {kA1, kA2},
                  0, 0, {kA1Name}},
        FaultCase{R"({"operation": "NextReplyAttribute", "object": "CN=Pkg.O=Corp", "code": -707})",
                  {kA1}, 0, 2, {}},
        FaultCase{R"({"operation": "NextValueSize", "object": "CN=Pkg.O=Corp", "code": -708})", {kA1},
                  0, 2, {}},
        FaultCase{R"({"operation": "NextReplyValue", "object": "CN=Pkg.O=Corp", "code": -709})", {kA1},
                  0, 2, {}},
        FaultCase{R"({"operation": "NextReplyValue", "object": "CN=Pkg.O=Corp", "value": 0, "code": -709})",
                  {kA1, kA2}, 0, 0, {kA2Name}},
        FaultCase{R"({"operation": "NextReplyValue", "object": "CN=A1.O=Corp", "code": -709})", {kA1},
                  0, 2, {}},
        FaultCase{R"({"operation": "NormalizeName", "code": -610})", {kA1}, 0, 2, {}}),
    CaseName<FaultCase>);

} // namespace
