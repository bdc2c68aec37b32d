// QMGetPolicyAssociation: the package's policies of a class, as a name list
// in the caller's area.
#include "readers_support.h"

#include "references/readers.h"

namespace {

// Must match the object name that Package() writes; otherwise the read ends in
// DIR_ERR_NO_SUCH_OBJECT, which only the "no such package" case wants.
const QMWCHAR *kPackage = QM_TEXT("CN=Pkg.O=Corp");
// The references spell this class in three cases, so every match against kPolicy2 or kPolicy3 also
// shows that the comparison ignores case.
const QMWCHAR *kClass = QM_TEXT("Search Policy");

// A per_part other than 0 splits the values over several reply parts: five references with
// per_part 1 need five reads of the entry, with 0 they come in as few as fit.
std::string Package(const std::vector<std::string> &references, uint32_t per_part = 0)
{
    // No further objects are added, so the policies that the targets name do not exist in the
    // tree; a target is expected in the list all the same.
    return ObjectWithReferences("CN=Pkg.O=Corp", references, per_part);
}

// Targets are copied as the references hold them, not normalised.
const std::string kPolicy1 = Reference(1, "cn=sp1.o=corp", "Search Policy");
// Flags 3 has bit 0 set beside another bit: the reading must test the bit, not compare the flags
// with 1.
const std::string kPolicy2 = Reference(3, "CN=SP2.O=Corp", "search policy");
// All 32 bits set, which still counts as bit 0 set.
const std::string kPolicy3 = Reference(0xFFFFFFFF, "CN=SP3.O=Corp", "SEARCH POLICY");
// Bit 0 is set here, so the class alone keeps this reference out of the list.
const std::string kOther = Reference(1, "CN=Other.O=Corp", "Container Package");
// The counterpart of kOther: the class matches, but flags 2 leave bit 0 clear, so the flag alone
// keeps it out.
const std::string kBitClear = Reference(2, "CN=Clear.O=Corp", "Search Policy");

// One call and its outcome. A row sets both result and names, since a failure code does not imply
// an empty list: with 122 the names are in the area although the call fails.
struct PolicyCase {
    const char *what;
    std::string document;
    // 0 asks for the first policy only, 1 for each one that fits.
    uint32_t all;
    // Size of the area in bytes, not units; a name takes 2 * (length + 1) of them with its NUL.
    uint32_t size;
    // 0 with at least one name; 2 when nothing matched; 111 when a match did not fit and no name
    // was written; 122 when names were written but no room is left for the closing empty string;
    // otherwise the directory's code.
    int32_t result;
    std::vector<std::string> names;
};

// GoogleTest finds this overload through the namespace of PolicyCase, so it has to stay beside the
// type; a failure then shows the description instead of raw bytes.
void PrintTo(const PolicyCase &c, std::ostream *out) { *out << c.what; }

class PolicyAssociation : public ReaderTest, public ::testing::WithParamInterface<PolicyCase> {};

// The area is zero-filled first: behind the names every byte is zero, and
// nothing is written outside it.
TEST_P(PolicyAssociation, ResultAndList)
{
    const PolicyCase &c = GetParam();
    Load(c.document);
    // Exactly c.size bytes between canaries, so a write of even one unit past an odd or tiny size
    // is noticed.
    GuardedArea area(c.size);
    EXPECT_EQ(c.result, QMGetPolicyAssociation(context(), kPackage, kClass, c.all, area.size(),
                                               area.data()))
        << c.what;
    // Adds up the bytes the expected names take and wants zeroes from there to the end. With no
    // names expected the whole area must be zero, so a name that did not fit may leave no partial
    // copy.
    ExpectNameList(area, c.names);
    ExpectNoBufferOrBlockOpen();
}

// 255 units and the NUL take 512 of 514 bytes; the last 2 hold the closing empty string, so the
// result is 0.
const std::string k255 = NameOfLength(255);
// 256 units and the NUL take all 514 bytes: the name is complete but the list is not closed, hence
// 122.
const std::string k256 = NameOfLength(256);
// 257 units and the NUL need 516 bytes, 2 too many, hence 111 and no name.
const std::string k257 = NameOfLength(257);

// Sizes 56 to 58 come from the names: "CN=SP2.O=Corp" has 13 units, 28 bytes with its NUL, so two
// names take 56 and the closing string needs 2 more. 56 and 57 give 122, 58 gives 0. In 40 bytes
// the first name leaves 12, too few for the second, yet one name written makes the result 0.
// CaseName numbers the cases by position, so a row inserted in the middle renames those behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyAssociation,
    ::testing::Values(
        PolicyCase{"one policy, its target unchanged", Package({kPolicy1}), 0, 514, 0,
                   {"cn=sp1.o=corp"}},
        PolicyCase{"bit 0 clear", Package({kBitClear}), 0, 514, 2, {}},
        PolicyCase{"another class", Package({kOther}), 0, 514, 2, {}},
        PolicyCase{"an absent class", Package({Reference(1, "CN=X.O=Corp", "null")}), 0, 514, 2, {}},
        PolicyCase{"an empty class", Package({Reference(1, "CN=X.O=Corp", "")}), 0, 514, 2, {}},
        PolicyCase{"an absent target", Package({Reference(1, "null", "Search Policy")}), 0, 514, 2,
                   {}},
        PolicyCase{"an empty target", Package({Reference(1, "", "Search Policy")}), 0, 514, 2, {}},
        PolicyCase{"all 0, two policies", Package({kPolicy1, kPolicy2}), 0, 514, 0,
                   {"cn=sp1.o=corp"}},
        PolicyCase{"all 1, three policies among others",
                   Package({kPolicy1, kOther, kPolicy2, kBitClear, kPolicy3}), 1, 514, 0,
                   {"cn=sp1.o=corp", "CN=SP2.O=Corp", "CN=SP3.O=Corp"}},
        PolicyCase{"a policy, then another class last", Package({kPolicy1, kOther}), 1, 514, 0,
                   {"cn=sp1.o=corp"}},
        PolicyCase{"passed-over references, then a policy",
                   Package({kOther, kBitClear, Reference(1, "null", "Search Policy"), kPolicy2}), 0,
                   514, 0, {"CN=SP2.O=Corp"}},
        // The room rules in a name buffer.
        PolicyCase{"255 units in 514 bytes", Package({Reference(1, k255, "Search Policy")}), 0, 514,
                   0, {k255}},
        PolicyCase{"256 units in 514 bytes", Package({Reference(1, k256, "Search Policy")}), 0, 514,
                   122, {k256}},
        PolicyCase{"257 units in 514 bytes", Package({Reference(1, k257, "Search Policy")}), 0, 514,
                   111, {}},
        // All 0 asks for the first policy: one that does not fit ends the
        // reading, and a later, shorter one is not written in its place.
        PolicyCase{"all 0: a first name too long, then one that fits",
                   Package({Reference(1, k257, "Search Policy"), kPolicy2}), 0, 514, 111, {}},
        PolicyCase{"all 0: a first name too long ending its part, then one that fits",
                   Package({Reference(1, k257, "Search Policy"), kPolicy2}, 1), 0, 514, 111, {}},
        PolicyCase{"all 0: a first name too long, then passed-over references",
                   Package({Reference(1, k257, "Search Policy"), kOther, kBitClear}), 0, 514, 111,
                   {}},
        PolicyCase{"all 1: a name too long, then one that fits",
                   Package({Reference(1, k257, "Search Policy"), kPolicy2}), 1, 514, 0,
                   {"CN=SP2.O=Corp"}},
        // A policy that did not fit is not hidden by a later reference of
        // another class: a list that is short of a name must hear of it.
        PolicyCase{"a name too long, then another class",
                   Package({Reference(1, k257, "Search Policy"), kOther}), 0, 514, 111, {}},
        PolicyCase{"another class, then a name too long",
                   Package({kOther, Reference(1, k257, "Search Policy")}), 0, 514, 111, {}},
        // All 1: the second name takes what the first left.
        PolicyCase{"two names filling the area", Package({kPolicy2, kPolicy3}), 1, 56, 122,
                   {"CN=SP2.O=Corp", "CN=SP3.O=Corp"}},
        PolicyCase{"two names and one byte", Package({kPolicy2, kPolicy3}), 1, 57, 122,
                   {"CN=SP2.O=Corp", "CN=SP3.O=Corp"}},
        PolicyCase{"two names and a closing string", Package({kPolicy2, kPolicy3}), 1, 58, 0,
                   {"CN=SP2.O=Corp", "CN=SP3.O=Corp"}},
        PolicyCase{"the second name does not fit", Package({kPolicy2, kPolicy3}), 1, 40, 0,
                   {"CN=SP2.O=Corp"}},
        // An area of 0 bytes receives nothing.
        PolicyCase{"0 bytes, a policy", Package({kPolicy1}), 0, 0, 111, {}},
        PolicyCase{"0 bytes, another class", Package({kOther}), 0, 0, 2, {}},
        PolicyCase{"0 bytes, the attribute without values",
                   ObjectWithPolicy("CN=Pkg.O=Corp", R"({"syntax": 15, "values": []})"), 0, 0, 2,
                   {}},
        // 0 always comes with a name.
        PolicyCase{"the attribute without values",
                   ObjectWithPolicy("CN=Pkg.O=Corp", R"({"syntax": 15, "values": []})"), 0, 514, 2,
                   {}},
        PolicyCase{"no \"DM:Policy\"", TreeWith(R"({"name": "CN=Pkg.O=Corp", "attributes": {}})"), 0,
                   514, DIR_ERR_NO_SUCH_ATTRIBUTE, {}},
        PolicyCase{"no such package", TreeWith(R"({"name": "CN=Other.O=Corp", "attributes": {}})"), 0,
                   514, DIR_ERR_NO_SUCH_OBJECT, {}},
        // Reply parts do not change the answer.
        PolicyCase{"another class ending the first part", Package({kOther, kPolicy1}, 1), 0, 514, 0,
                   {"cn=sp1.o=corp"}},
        PolicyCase{"all 0: one name, whatever the parts", Package({kPolicy1, kPolicy2, kPolicy3}, 1), 0,
                   514, 0, {"cn=sp1.o=corp"}},
        PolicyCase{"all 1: every part's names", Package({kPolicy1, kOther, kPolicy2, kPolicy3}, 1), 1,
                   514, 0, {"cn=sp1.o=corp", "CN=SP2.O=Corp", "CN=SP3.O=Corp"}},
        PolicyCase{"all 1: a name too long ending a part",
                   Package({Reference(1, k257, "Search Policy"), kPolicy1}, 1), 1, 514, 0,
                   {"cn=sp1.o=corp"}}),
    CaseName<PolicyCase>);

using PolicyAssociationReading = ReaderTest;

// With the all flag 0 the first name written ends the reading.
TEST_F(PolicyAssociationReading, AllZeroStopsAtTheFirstName)
{
    // The match is the second value and ends the first part, so a reading that went on would need
    // a second ReadEntry. Load resets the counters after opening the context; the counts below
    // belong to the one call.
    Load(Package({kOther, kPolicy1, kPolicy2, kPolicy3}, 2));
    QMWCHAR area[QM_NAME_UNITS];
    ASSERT_EQ(0, QMGetPolicyAssociation(context(), kPackage, kClass, 0, sizeof area, area));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_READ_ENTRY));
    EXPECT_EQ(2u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
    EXPECT_EQ(1u, TraceCount("Found Policy : cn=sp1.o=corp\n"));
}

TEST_F(PolicyAssociationReading, TracesEntryAndEachName)
{
    Load(Package({kPolicy1, kOther, kPolicy2}));
    QMWCHAR area[QM_NAME_UNITS];
    ASSERT_EQ(0, QMGetPolicyAssociation(context(), kPackage, kClass, 1, sizeof area, area));
    // The whole trace is compared, so an extra line fails too: kOther leaves no line, and success
    // writes no exit line.
    const std::vector<std::string> expected = {
        "QMGetPolicyAssociation : entered\n",
        "\tPackage      : CN=Pkg.O=Corp\n",
        "\tPolicy Class : Search Policy\n",
        "Found Policy : cn=sp1.o=corp\n",
        "Found Policy : CN=SP2.O=Corp\n",
    };
    EXPECT_EQ(expected, lines());
}

TEST_F(PolicyAssociationReading, TracesTheReadErrorAndTheExit)
{
    Load(Package({kPolicy1}));
    // Added after Load, so that loading and opening the context run without the fault; TearDown
    // clears it.
    AddFault(R"({"operation": "ReadEntry", "code": -603})");
    QMWCHAR area[QM_NAME_UNITS];
    ASSERT_EQ(-603, QMGetPolicyAssociation(context(), kPackage, kClass, 0, sizeof area, area));
    // The code is shown as unsigned 32-bit hex: -603 is 0x100000000 - 0x25B = 0xFFFFFDA5.
    EXPECT_TRUE(Traced("QMGetPolicyAssociation:DSRead Error : 0xFFFFFDA5\n"));
    EXPECT_EQ("QMGetPolicyAssociation exit : 0xFFFFFDA5\n", lines().back());
}

TEST_F(PolicyAssociationReading, TracesTheExitOfARoomFailure)
{
    Load(Package({Reference(1, k256, "Search Policy")}));
    QMWCHAR area[QM_NAME_UNITS];
    ASSERT_EQ(122, QMGetPolicyAssociation(context(), kPackage, kClass, 0, sizeof area, area));
    // 122 is 0x7A; the exit line is written although the name itself was stored.
    EXPECT_EQ("QMGetPolicyAssociation exit : 0x7A\n", lines().back());
}

using FaultCase = ListFaultCase;

class PolicyAssociationFaults : public ReaderTest,
                                public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PolicyAssociationFaults, GiveTheirCodes)
{
    const FaultCase &c = GetParam();
    Load(Package(c.references, c.per_part));
    AddFault(c.rule);
    GuardedArea area(QM_NAME_BYTES);
    // The all flag is 1 so that the reading goes on past a fault: with 0 the first name would end
    // it, and a fault on a later value would never be met.
    EXPECT_EQ(c.result, QMGetPolicyAssociation(context(), kPackage, kClass, 1, area.size(),
                                               area.data()))
        << c.rule;
    ExpectNameList(area, c.names);
    ExpectNoBufferOrBlockOpen();
}

// A name written outweighs any fault: a failed second ReadEntry gives -705 after kOther but 0
// after kPolicy1. "skip" lets that many calls through first, "count" limits how many fail, and
// "value" picks a value counted from 0: value 1 of three policies drops the middle one and keeps
// its neighbours.
INSTANTIATE_TEST_SUITE_P(
    Operations, PolicyAssociationFaults,
    ::testing::Values(
        FaultCase{R"({"operation": "AllocateTransferBuffer", "code": -700})", {kPolicy1}, 0, -700, {}},
        FaultCase{R"({"operation": "AllocateTransferBuffer", "skip": 1, "code": -701})", {kPolicy1}, 0,
                  -701, {}},
        FaultCase{R"({"operation": "ReadEntry", "code": -704})", {kPolicy1}, 0, -704, {}},
        FaultCase{R"({"operation": "ReadEntry", "skip": 1, "code": -705})", {kOther, kPolicy1}, 1, -705,
                  {}},
        FaultCase{R"({"operation": "ReadEntry", "skip": 1, "code": -705})", {kPolicy1, kPolicy2}, 1, 0,
                  {"cn=sp1.o=corp"}},
        FaultCase{R"({"operation": "NextReplyAttribute", "code": -707})", {kPolicy1}, 0, -707, {}},
        FaultCase{R"({"operation": "NextReplyAttribute", "count": 1, "code": -707})",
                  {kPolicy1, kPolicy2}, 1, 0, {"CN=SP2.O=Corp"}},
        FaultCase{R"({"operation": "NextValueSize", "code": -708})", {kPolicy1}, 0, -708, {}},
        FaultCase{R"({"operation": "NextReplyValue", "code": -709})", {kPolicy1}, 0, -709, {}},
        FaultCase{R"({"operation": "NextReplyValue", "value": 1, "code": -709})",
                  {kPolicy1, kPolicy2, kPolicy3}, 0, 0, {"cn=sp1.o=corp", "CN=SP3.O=Corp"}},
        FaultCase{R"({"operation": "NextReplyValue", "value": 1, "code": -709})", {kOther, kPolicy1}, 0,
                  -709, {}}),
    CaseName<FaultCase>);

} // namespace
