// QMGetAttributeValue: argument checks, single and packed reads, the room
// rules, reads over several reply parts, and values that fail to read.
#include <cstring>
#include <string>
#include <vector>

#include "attribute_support.h"

namespace {

// With two bytes per unit and a closing NUL, the lengths fix the packed sizes: 21 * 2 = 42 bytes
// for this name, then 62 and 22. PackedGroupNamesStandBackToBack uses these sums as offsets, so a
// changed length must be changed there too.
const std::string kName20 = NameOfLength(20, 'a');
const std::string kName30 = NameOfLength(30, 'b');
const std::string kName10 = NameOfLength(10, 'c');

// 120 names of 300 units: more than one transfer buffer holds, so the
// directory splits them over reply parts of its own accord.
std::string ManyValues()
{
    std::string values;
    for (int i = 0; i < 120; ++i) {
        // 3 units for "CN=", 4 digits and 293 filler units make 300. Counting from 1000 to 1119
        // keeps the number at four digits, so all names have the same length, and it makes each
        // name different.
        std::string name = "CN=" + std::to_string(1000 + i) + std::string(293, 'm');
        values += (i ? "," : "") + JsonText(name);
    }
    return values;
}

// The three values of "Text" differ in length, so a wrong offset shows in a packed read. "Split"
// carries its own limit of one value per part, while "Five" has none and follows
// DirSimSetMaxValuesPerPart.
std::string Directory()
{
    return R"({ "tree": "T", "objects": [
      { "name": "CN=Groups.O=T", "attributes": {
          "Group Membership": { "syntax": 1, "values": [)" +
           JsonText(kName20) + "," + JsonText(kName30) + "," + JsonText(kName10) + R"(] } } },
      { "name": "CN=Values.O=T", "attributes": {
          "Text": ["ABC", "DEFGH", "IJ"],
          "Numbers": [7, 8, 9],
          "Blob": { "syntax": 9, "values": ["a1b2", "c3d4e5"] },
          "Empty Text": { "syntax": 2, "values": [] },
          "Empty Blob": { "syntax": 9, "values": [] },
          "Reference": [ { "flags": 1, "target": "CN=P.O=T", "class": "C" } ],
          "Split": { "syntax": 2, "values": ["LongerFirst", "Two"], "values_per_part": 1 },
          "Five": ["v1", "v2", "v3", "v4", "v5"],
          "Many": { "syntax": 1, "values": [)" + ManyValues() + R"(] } } }
    ] })";
}

const QMWCHAR kValues[] = QM_TEXT("CN=Values.O=T");

// Every test starts from a freshly loaded directory with no limit on values per part, and ends
// with a check that it left no directory resource open.
class AttributeValueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DirSimSetMaxValuesPerPart(0);
        LoadDirectory(Directory());
        // Taken after the directory is loaded, so the comparison in TearDown covers only what the
        // test itself opens.
        before_ = OpenResources::Now();
    }
    void TearDown() override
    {
        // Faults and the part limit belong to the simulator, not to the fixture object, so without
        // this they would carry over into the next test.
        DirSimClearFaults();
        DirSimSetMaxValuesPerPart(0);
        ExpectNothingLeftOpen(before_);
    }

    // Performs one read in a context of its own and checks the bytes around the area. The counters
    // are reset after the context is opened, so the counts a test looks at afterwards belong to
    // this read and not to the opening.
    int32_t Read(const QMWCHAR *object, const std::string &attribute, bool packed,
                 GuardedArea &area)
    {
        TestContext context(QM_TEXT("T"));
        DirSimResetCounters();
        QmString name = Wide(attribute);
        int32_t result = QMGetAttributeValue(context.get(), object, name.c_str(),
                                             packed ? 1u : 0u, area.size(), area.data());
        EXPECT_TRUE(area.CanariesIntact()) << attribute;
        return result;
    }

    OpenResources before_;
};

TEST_F(AttributeValueTest, ArgumentChecksFailBeforeTheDirectory)
{
    // Each row spoils one argument, except the last, which combines a null buffer with an empty
    // object name.
    struct Case {
        const char *what;
        const QMWCHAR *object;
        const QMWCHAR *attribute;
        bool null_buffer;
    };
    const Case cases[] = {
        {"null object", nullptr, QM_TEXT("Text"), false},
        {"null attribute", kValues, nullptr, false},
        {"null buffer", kValues, QM_TEXT("Text"), true},
        {"empty object", QM_TEXT(""), QM_TEXT("Text"), false},
        {"empty attribute", kValues, QM_TEXT(""), false},
        {"null buffer and empty object", QM_TEXT(""), QM_TEXT("Text"), true},
    };
    TestContext context(QM_TEXT("T"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fill other than zero tells an untouched area from one that was zero-filled before the
        // arguments were refused.
        GuardedArea area(16, 0xEE);
        DirSimResetCounters();
        int32_t result = QMGetAttributeValue(context.get(), c.object, c.attribute, 1, area.size(),
                                             c.null_buffer ? nullptr : area.data());
        // 87 is the Windows code ERROR_INVALID_PARAMETER.
        EXPECT_EQ(87, result);
        EXPECT_EQ(0u, AllDirectoryCalls());
        EXPECT_TRUE(area.AllBytesAre(0xEE)) << "the area is not touched";
        EXPECT_TRUE(area.CanariesIntact());
    }
}

TEST_F(AttributeValueTest, AttributeWithoutValuesLeavesTheAreaZero)
{
    for (const char *attribute : {"Empty Text", "Empty Blob"})
        for (bool packed : {false, true})
            for (uint32_t size : {4u, 64u}) {
                SCOPED_TRACE(std::string(attribute) + (packed ? " packed " : " single ") +
                             std::to_string(size));
                // The area starts as 0xFF, so the zeroes found below must have been written by the
                // read.
                GuardedArea area(size, 0xFF);
                EXPECT_EQ(0, Read(kValues, attribute, packed, area));
                EXPECT_TRUE(area.AllBytesAre(0));
                // With no value in the reply, the reader does not even ask for a size.
                EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_NEXT_VALUE_SIZE));
            }
}

TEST_F(AttributeValueTest, SizeZeroIsAcceptedAndHoldsNoValue)
{
    // An empty area is no error in itself: the read succeeds as long as there is no value to place
    // in it.
    GuardedArea empty(0);
    EXPECT_EQ(0, Read(kValues, "Empty Text", true, empty));
    for (const char *attribute : {"Text", "Numbers", "Blob", "Reference"})
        for (bool packed : {false, true}) {
            SCOPED_TRACE(attribute);
            GuardedArea area(0);
            EXPECT_EQ(122, Read(kValues, attribute, packed, area));
            // The size test comes before the read, so a value without room is never fetched.
            EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
        }
}

// The room test compares the size that the directory reports with the room
// left: a value of exactly that size is read, one byte less gives 122. In a
// packed read the room is then used up, and a second value gets 122.
TEST_F(AttributeValueTest, ValueOfTheRoomsSizeIsReadOneByteLessIsNot)
{
    // more_values says whether the attribute has values after the first, which is what makes a
    // packed read run out of room.
    struct Case {
        const char *attribute;
        uint32_t value_size;
        bool more_values;
    };
    // Sizes include the ending NUL. "ABC" takes 4 units, so 8 bytes. The reference takes its
    // structure plus 9 units for "CN=P.O=T" and 2 units for "C", at two bytes each.
    const Case cases[] = {
        {"Text", 8, true},
        {"Numbers", 4, true},
        {"Blob", static_cast<uint32_t>(sizeof(DirCountedBytes) + 2), true},
        {"Reference", static_cast<uint32_t>(sizeof(DirPolicyReference) + 2 * 9 + 2 * 2), false},
    };
    for (const Case &c : cases)
        for (bool packed : {false, true}) {
            SCOPED_TRACE(std::string(c.attribute) + (packed ? " packed" : " single"));
            GuardedArea fits(c.value_size);
            // A single read stops after the first value and gives 0. A packed read goes on, finds
            // no room for the second value and gives 122, with the first value still in the area.
            EXPECT_EQ(packed && c.more_values ? 122 : 0, Read(kValues, c.attribute, packed, fits));
            EXPECT_FALSE(fits.AllBytesAre(0)) << "the value was written";
            EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));

            GuardedArea too_small(c.value_size - 1, 0xFF);
            EXPECT_EQ(122, Read(kValues, c.attribute, packed, too_small));
            // The area is zero-filled although no value fits, so old contents do not survive a
            // 122.
            EXPECT_TRUE(too_small.AllBytesAre(0));
            EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
        }
}

TEST_F(AttributeValueTest, SingleReadTakesTheFirstValueOnly)
{
    GuardedArea text(64);
    EXPECT_EQ(0, Read(kValues, "Text", false, text));
    EXPECT_EQ("ABC", WideAt(text.data(), text.size()));
    // "ABC" and its NUL end at byte 8.
    EXPECT_TRUE(text.AllBytesAre(0, 8));
    // The values behind the first are neither size-tested nor read.
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_NEXT_VALUE_SIZE));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));

    // Four bytes are exactly one number, so this read also has no room to spare.
    GuardedArea number(4, 0xFF);
    EXPECT_EQ(0, Read(kValues, "Numbers", false, number));
    EXPECT_EQ(7u, NumberAt(number.data()));

    GuardedArea blob(64, 0xFF);
    EXPECT_EQ(0, Read(kValues, "Blob", false, blob));
    // The count 2 comes first as a four-byte little-endian number, then the two bytes of the
    // value.
    const uint8_t expected[] = {0x02, 0x00, 0x00, 0x00, 0xa1, 0xb2};
    EXPECT_EQ(0, std::memcmp(expected, blob.data(), sizeof(expected)));
    EXPECT_TRUE(blob.AllBytesAre(0, sizeof(expected)));
}

TEST_F(AttributeValueTest, SingleReadOfAPolicyReferenceKeepsTheDirectorysForm)
{
    GuardedArea area(128);
    EXPECT_EQ(0, Read(kValues, "Reference", false, area));
    DirPolicyReference reference;
    // Copied out because the area is plain bytes, and its start need not be aligned for a
    // structure that holds pointers.
    std::memcpy(&reference, area.data(), sizeof(reference));
    EXPECT_EQ(1u, reference.flags);
    // These assertions stop the test before Narrow would follow a null pointer.
    ASSERT_NE(nullptr, reference.target);
    ASSERT_NE(nullptr, reference.class_name);
    EXPECT_EQ("CN=P.O=T", Narrow(reference.target));
    EXPECT_EQ("C", Narrow(reference.class_name));
}

TEST_F(AttributeValueTest, PackedGroupNamesStandBackToBack)
{
    GuardedArea area(32768, 0xFF);
    EXPECT_EQ(0, Read(QM_TEXT("CN=Groups.O=T"), "Group Membership", true, area));
    EXPECT_EQ((std::vector<std::string>{kName20, kName30, kName10}),
              NameListOf(area.data(), area.size()));
    // The second name starts right behind the 42 bytes of the first, and the third at 42 + 62 =
    // 104. All three end at 104 + 22 = 126, from where the area must be zero.
    EXPECT_EQ(kName30, WideAt(area.data(), area.size(), 42));
    EXPECT_EQ(kName10, WideAt(area.data(), area.size(), 42 + 62));
    EXPECT_TRUE(area.AllBytesAre(0, 42 + 62 + 22)) << "each name ends in its NUL, then zeroes";
}

TEST_F(AttributeValueTest, PackedCountedBytesAreCountThenBytes)
{
    GuardedArea area(64, 0xFF);
    EXPECT_EQ(0, Read(kValues, "Blob", true, area));
    // The second count starts at byte 6, directly behind the first value: nothing is padded to a
    // multiple of four. The two values take 6 + 7 = 13 bytes.
    const uint8_t expected[] = {0x02, 0x00, 0x00, 0x00, 0xa1, 0xb2,
                                0x03, 0x00, 0x00, 0x00, 0xc3, 0xd4, 0xe5};
    EXPECT_EQ(0, std::memcmp(expected, area.data(), sizeof(expected)));
    EXPECT_TRUE(area.AllBytesAre(0, sizeof(expected)));
}

// "ABC", "DEFGH" and "IJ" take 8 + 12 + 6 = 26 bytes.
TEST_F(AttributeValueTest, PackedValuesMayFillTheAreaExactly)
{
    const std::vector<std::string> all = {"ABC", "DEFGH", "IJ"};
    GuardedArea exact(26, 0xFF);
    EXPECT_EQ(0, Read(kValues, "Text", true, exact));
    EXPECT_EQ(all, NameListOf(exact.data(), exact.size()));

    GuardedArea one_more(27, 0xFF);
    EXPECT_EQ(0, Read(kValues, "Text", true, one_more));
    EXPECT_EQ(all, NameListOf(one_more.data(), one_more.size()));
    // The spare byte, at index 26, must have been zeroed.
    EXPECT_EQ(0, one_more.data()[26]);

    // The first two values take 20 bytes and leave 5, one less than "IJ" needs with its NUL. The
    // values already stored stay in place beside the 122.
    GuardedArea one_less(25, 0xFF);
    EXPECT_EQ(122, Read(kValues, "Text", true, one_less));
    EXPECT_EQ((std::vector<std::string>{"ABC", "DEFGH"}), NameListOf(one_less.data(), 20));
    EXPECT_TRUE(one_less.AllBytesAre(0, 20)) << "the value that did not fit left nothing";
}

TEST_F(AttributeValueTest, FailureBeforeTheFirstValueLeavesTheAreaZero)
{
    struct Case {
        const QMWCHAR *object;
        const char *attribute;
        int32_t result;
    };
    const Case cases[] = {
        {QM_TEXT("CN=Missing.O=T"), "Text", DIR_ERR_NO_SUCH_OBJECT},
        {kValues, "No Such Attribute", DIR_ERR_NO_SUCH_ATTRIBUTE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        // Four bytes would be too small for "ABC", yet the directory's code is expected and not
        // 122, because the read fails before any size is tested.
        GuardedArea area(4, 0xFF);
        EXPECT_EQ(c.result, Read(c.object, c.attribute, false, area));
        EXPECT_TRUE(area.AllBytesAre(0));
    }
}

// A context on a tree that is not loaded: the directory's code comes back
// unchanged.
TEST_F(AttributeValueTest, DirectoryCodesPassThroughUnchanged)
{
    TestContext context(QM_TEXT("No Such Tree"));
    GuardedArea area(16, 0xFF);
    EXPECT_EQ(DIRSIM_ERR_UNKNOWN_TREE,
              QMGetAttributeValue(context.get(), kValues, QM_TEXT("Text"), 0, area.size(), area.data()));
    EXPECT_TRUE(area.AllBytesAre(0));
    // The bit pattern 0xFFFFFDA5 read as a signed number is -603, so callers see directory codes
    // as negative results.
    EXPECT_EQ(static_cast<int32_t>(0xFFFFFDA5u), DIR_ERR_NO_SUCH_ATTRIBUTE);
}

// Each part of a single read puts its first value at the start of the
// area, over what the part before left there.
TEST_F(AttributeValueTest, SingleReadOverTwoPartsKeepsTheSecondPartsFirstValue)
{
    GuardedArea area(64, 0xFF);
    EXPECT_EQ(0, Read(kValues, "Split", false, area));
    // One value per part means two parts, and so two read calls.
    EXPECT_EQ(2u, DirSimCallCount(DIR_ORDINAL_READ_ENTRY));
    EXPECT_EQ("Two", WideAt(area.data(), area.size()));
    // "Two" and its NUL cover the first 8 bytes, the units "Long". The rest of "LongerFirst"
    // remains from unit 4 on.
    EXPECT_EQ("erFirst", WideAt(area.data(), area.size(), 8)) << "written over, not cleared";
}

TEST_F(AttributeValueTest, PackedReadGathersEveryPart)
{
    const std::vector<std::string> five = {"v1", "v2", "v3", "v4", "v5"};
    // Limit 0 means no limit, and 6 is more than there are values, so both give one part. The
    // limits between split the five values evenly and unevenly.
    for (uint32_t limit = 0; limit <= 6; ++limit) {
        SCOPED_TRACE("values per part " + std::to_string(limit));
        DirSimSetMaxValuesPerPart(limit);
        GuardedArea area(64, 0xFF);
        EXPECT_EQ(0, Read(kValues, "Five", true, area));
        EXPECT_EQ(five, NameListOf(area.data(), area.size()));
        // Division rounded up: a limit of 2 gives (5 + 1) / 2 = 3 parts, a limit of 5 gives 9 / 5
        // = 1.
        const uint32_t parts = limit == 0 ? 1 : (5 + limit - 1) / limit;
        EXPECT_EQ(parts, DirSimCallCount(DIR_ORDINAL_READ_ENTRY));
        // Each value is two characters and a NUL, 6 bytes, so five of them end at byte 30.
        EXPECT_TRUE(area.AllBytesAre(0, 5 * 6));
    }
}

TEST_F(AttributeValueTest, PackedReadLargerThanOneTransferBuffer)
{
    // 300 units and a NUL for each of 120 names, at two bytes per unit: 72240 bytes, with nothing
    // left over.
    const uint32_t bytes = 120 * 301 * 2;
    GuardedArea area(bytes, 0xFF);
    EXPECT_EQ(0, Read(kValues, "Many", true, area));
    // Only a lower bound, because the exact number of parts depends on the size of the transfer
    // buffer.
    EXPECT_GE(DirSimCallCount(DIR_ORDINAL_READ_ENTRY), 2u);
    std::vector<std::string> names = NameListOf(area.data(), area.size());
    // Stops here on a wrong count, since the loop below indexes up to 119.
    ASSERT_EQ(120u, names.size());
    for (int i = 0; i < 120; ++i)
        EXPECT_EQ("CN=" + std::to_string(1000 + i) + std::string(293, 'm'), names[i]);

    // One byte short: every name but the last, then 122.
    GuardedArea short_area(bytes - 1, 0xFF);
    EXPECT_EQ(122, Read(kValues, "Many", true, short_area));
    // Before the last name 601 bytes are left and it needs 602, so the 119 names from the earlier
    // parts and the last one stay and nothing of it is written.
    EXPECT_EQ(119u, NameListOf(short_area.data(), short_area.size()).size());
}

// A value that fails to read adds nothing; the next value of the part sets
// the result afresh and takes its place.
TEST_F(AttributeValueTest, FailedValueFollowedByAGoodOne)
{
    struct Case {
        const char *what;
        // Index of the failing value, counted from 0.
        int value;
        bool packed;
        int32_t result;
        std::vector<std::string> names;
    };
    // A failure shows in the result only when no later value is read: with the last value failing,
    // -777 remains. A single read whose first value fails goes on to the second one.
    const Case cases[] = {
        {"first fails, packed", 0, true, 0, {"DEFGH", "IJ"}},
        {"first fails, single", 0, false, 0, {"DEFGH"}},
        {"middle fails, packed", 1, true, 0, {"ABC", "IJ"}},
        {"last fails, packed", 2, true, -777, {"ABC", "DEFGH"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the fault of the row before, which would otherwise make a second value fail.
        DirSimClearFaults();
        ASSERT_EQ(0, DirSimAddFault(("{ \"operation\": \"NextReplyValue\", \"attribute\": \"Text\", "
                                     "\"value\": " + std::to_string(c.value) + ", \"code\": -777 }")
                                        .c_str()))
            << DirSimLastError();
        GuardedArea area(64, 0xFF);
        EXPECT_EQ(c.result, Read(kValues, "Text", c.packed, area));
        EXPECT_EQ(c.names, NameListOf(area.data(), area.size()));
    }
}

TEST_F(AttributeValueTest, SingleReadWhoseEveryValueFails)
{
    // Without an attribute or a value index, the fault hits each NextReplyValue call.
    ASSERT_EQ(0, DirSimAddFault(R"({ "operation": "NextReplyValue", "code": -777 })"));
    GuardedArea area(4, 0xFF);
    EXPECT_EQ(-777, Read(kValues, "Numbers", false, area));
    EXPECT_TRUE(area.AllBytesAre(0));
    // "Numbers" holds 7, 8 and 9. A single read ends at the first value it reads successfully, so
    // here it goes through all three.
    EXPECT_EQ(3u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE)) << "every value was tried";
}

} // namespace
