// Refused heap and local blocks (the Win32 stand-in's control): the codes
// the readers give, and no block or buffer left behind.
#include "readers_support.h"

#include "references/readers.h"

namespace {

// Loaded into both outputs before a call, so that a call that writes nothing can be told from one
// that writes 0.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// The first `skip` blocks are granted and the next `count` refused; with the default count the
// refusal has no end. So (1, 1) refuses the second block alone.
void RefuseLocalBlocks(uint32_t skip, uint32_t count = QMWIN32_REFUSE_ALL)
{
    QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, skip, count);
}

void RefuseHeapBlocks(uint32_t skip, uint32_t count = QMWIN32_REFUSE_ALL)
{
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, skip, count);
}

// ---------------------------------------------------------------- sizes

std::string Texts(const std::vector<size_t> &sizes)
{
    std::string values;
    // No quotes are added here, so TextOfBytes has to give a whole JSON element.
    for (size_t i = 0; i < sizes.size(); ++i) values += (i ? ", " : "") + TextOfBytes(sizes[i]);
    return TreeWith(R"({"name": "CN=WS1.O=Corp", "attributes": {"Notes": {"syntax": 2, "values": [)" +
                    values + "]}}}");
}

// Counted bytes of `size` bytes as the directory sizes them.
std::string CountedBytesOfSize(size_t size)
{
    // The size covers the header as well, so it must be at least sizeof(DirCountedBytes); a
    // smaller one would wrap around in size_t.
    const size_t data = size - sizeof(DirCountedBytes);
    return TreeWith(R"({"name": "CN=WS1.O=Corp", "attributes": {"Notes": {"syntax": 9, "values": [")" +
                    std::string(2 * data, 'a') + R"("]}}})");
}

using InfoBlocks = ReaderTest;

int32_t Info(DirContext context, uint32_t *count, uint32_t *bytes)
{
    return QMGetAttributeValueInfo(context, QM_TEXT("CN=WS1.O=Corp"), QM_TEXT("Notes"), count, bytes);
}

// 10 + 20 + 5,000 bytes: only the third value takes a heap block.
TEST_F(InfoBlocks, OnlyTheLargeValueTakesAHeapBlock)
{
    Load(Texts({10, 20, 5000}));
    uint32_t count = kUntouched;
    uint32_t bytes = kUntouched;
    // One block is granted and the next refused, so a 0 here limits the call to one heap block.
    // The refusal from the first block on, below, shows that it does need that one.
    RefuseHeapBlocks(1);
    ASSERT_EQ(0, Info(context(), &count, &bytes));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(5030u, bytes);
    ExpectNoBufferOrBlockOpen();

    RefuseHeapBlocks(0);
    // The successful call left 3 and 5030 here; without the reset the checks for untouched outputs
    // would fail.
    count = bytes = kUntouched;
    EXPECT_EQ(8, Info(context(), &count, &bytes));
    // The values of 10 and 20 bytes come before the refused one, yet no partial count or sum of 30
    // is handed out.
    EXPECT_EQ(kUntouched, count);
    EXPECT_EQ(kUntouched, bytes);
    EXPECT_EQ("QMGetAttributeValueInfo exit : 0x8\n", lines().back());
    ExpectNoBufferOrBlockOpen();
}

TEST_F(InfoBlocks, FourKilobytesPassThroughTheStack)
{
    for (const std::string &document : {Texts({4096}), CountedBytesOfSize(4096)}) {
        Load(document);
        RefuseHeapBlocks(0);
        uint32_t count = 0;
        uint32_t bytes = 0;
        EXPECT_EQ(0, Info(context(), &count, &bytes));
        EXPECT_EQ(4096u, bytes);
    }
    // One byte past the limit, header included. Text comes in units of 2 bytes, so the odd size
    // needs counted bytes.
    Load(CountedBytesOfSize(4097));
    RefuseHeapBlocks(0);
    uint32_t count = kUntouched;
    uint32_t bytes = kUntouched;
    EXPECT_EQ(8, Info(context(), &count, &bytes));
    EXPECT_EQ(kUntouched, bytes);
    // A count of 0 refuses nothing, which lifts the refusal: the same call on the same object now
    // succeeds.
    RefuseHeapBlocks(0, 0);
    EXPECT_EQ(0, Info(context(), &count, &bytes));
    EXPECT_EQ(4097u, bytes);
    ExpectNoBufferOrBlockOpen();
}

// Every large value takes its own block, freed before the next is read.
TEST_F(InfoBlocks, EachLargeValueItsOwnBlock)
{
    Load(Texts({5000, 6000, 7000}));
    uint32_t count = 0;
    uint32_t bytes = 0;
    // Two blocks are not enough and three are, so the three values take exactly three: 5000 + 6000
    // + 7000 = 18000 bytes.
    RefuseHeapBlocks(2);
    EXPECT_EQ(8, Info(context(), &count, &bytes));
    RefuseHeapBlocks(3);
    EXPECT_EQ(0, Info(context(), &count, &bytes));
    EXPECT_EQ(18000u, bytes);
    ExpectNoBufferOrBlockOpen();
}

// ----------------------------------------------------------- references

const std::string kPlaceAndPackages = ObjectWithPolicy(
    "CN=Pkg.O=Corp",
    ReferenceList({Reference(1, "cn=a1.o=corp", "Container Package"),
                   Reference(1, "cn=a2.o=corp", "Container Package"),
                   Reference(1, "cn=a3.o=corp", "Container Package")}),
    R"({"name": "CN=A1.O=Corp", "attributes": {"QM:SCHED Impersonation": 1}},
       {"name": "CN=A2.O=Corp", "attributes": {"QM:SCHED Impersonation": 2}},
       {"name": "CN=A3.O=Corp", "attributes": {"QM:SCHED Impersonation": 3}})");

const QMWCHAR *kPackage = QM_TEXT("CN=Pkg.O=Corp");

using ReferenceBlocks = ReaderTest;

// Exhausted memory is no question of room: 8, not 122, in both readers,
// and the reading ends at the refused block.
TEST_F(ReferenceBlocks, PackageReaderGivesEight)
{
    Load(kPlaceAndPackages);
    RefuseLocalBlocks(0);
    GuardedArea out(QM_NAME_BYTES);
    EXPECT_EQ(8, QMGetPackageAssociation(context(), kPackage, QM_TEXT("Container Package"),
                                         out.wide()));
    EXPECT_EQ(0, out.wide()[0]);
    EXPECT_EQ("QMGetPackageAssociation exit : 0x8\n", lines().back());
    // The block is asked for before the value is fetched, so a refusal of the first one leaves no
    // value read.
    EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
    ExpectNoBufferOrBlockOpen();
}

TEST_F(ReferenceBlocks, PackageReaderStopsAtTheRefusedBlock)
{
    Load(ObjectWithPolicy("CN=Pkg.O=Corp",
                          ReferenceList({Reference(1, "CN=X.O=Corp", "Other"),
                                         Reference(1, "CN=Y.O=Corp", "Other"),
                                         Reference(1, "CN=Z.O=Corp", "Container Package")})));
    // The block for X is granted, the one for Y refused, and one for Z would be granted again. A
    // reader that passed over Y would find the matching Z and give 0, hiding the shortage.
    RefuseLocalBlocks(1, 1);
    QMWCHAR out[QM_NAME_UNITS];
    EXPECT_EQ(8, QMGetPackageAssociation(context(), kPackage, QM_TEXT("Container Package"), out));
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
    ExpectNoBufferOrBlockOpen();
}

TEST_F(ReferenceBlocks, PackageFoundBeforeTheRefusalStands)
{
    Load(kPlaceAndPackages);
    // The first reference already has the class asked for, so the reader has its answer from the
    // one block it is granted.
    RefuseLocalBlocks(1);
    QMWCHAR out[QM_NAME_UNITS];
    EXPECT_EQ(0, QMGetPackageAssociation(context(), kPackage, QM_TEXT("Container Package"), out));
    EXPECT_EQ("CN=A1.O=Corp", Narrow(out));
    ExpectNoBufferOrBlockOpen();
}

TEST_F(ReferenceBlocks, PolicyReaderGivesEight)
{
    Load(kPlaceAndPackages);
    GuardedArea area(QM_NAME_BYTES);
    RefuseLocalBlocks(0);
    EXPECT_EQ(8, QMGetPolicyAssociation(context(), kPackage, QM_TEXT("Container Package"), 1,
                                        area.size(), area.data()));
    // A refusal before the first name leaves zeros throughout, which read as an empty list.
    EXPECT_TRUE(area.AllBytesAre(0));
    EXPECT_EQ("QMGetPolicyAssociation exit : 0x8\n", lines().back());
    ExpectNoBufferOrBlockOpen();

    // After a name: the list stands.
    RefuseLocalBlocks(1);
    EXPECT_EQ(0, QMGetPolicyAssociation(context(), kPackage, QM_TEXT("Container Package"), 1,
                                        area.size(), area.data()));
    // This reader lists the name as the reference stores it, in lower case; the package and
    // schedule readers give CN=A1.O=Corp for the same reference.
    EXPECT_EQ(std::vector<std::string>{"cn=a1.o=corp"}, NameListOf(area.data(), area.size()));
    EXPECT_TRUE(area.CanariesIntact());
    ExpectNoBufferOrBlockOpen();
}

TEST_F(ReferenceBlocks, ScheduleReaderGivesEightWhenNothingWasListed)
{
    Load(kPlaceAndPackages);
    GuardedArea area(QM_NAME_BYTES);
    RefuseLocalBlocks(0);
    EXPECT_EQ(8, QMGetScheduledPolicies(context(), kPackage, area.size(), area.data()));
    EXPECT_TRUE(area.AllBytesAre(0));
    EXPECT_EQ("QMGetScheduledPolicies exit : 0x8\n", lines().back());
    ExpectNoBufferOrBlockOpen();

    // The one block granted goes to the package's first reference. A1 is still listed, so reading
    // its impersonation value gets by without a local block. The refusal at the second reference
    // then ends the list with 0, since a name already stands in it.
    RefuseLocalBlocks(1);
    EXPECT_EQ(0, QMGetScheduledPolicies(context(), kPackage, area.size(), area.data()));
    EXPECT_EQ(std::vector<std::string>{"CN=A1.O=Corp"}, NameListOf(area.data(), area.size()));
    EXPECT_TRUE(area.CanariesIntact());
    ExpectNoBufferOrBlockOpen();
}

} // namespace
