// Reads and replies: value forms, reply parts and their limits, iteration
// handles, walking a reply.
#include <cstring>

#include "directory_support.h"

namespace {

// What a reply part costs besides the values, as the stand-in documents it.
constexpr uint32_t kAttributeCost = 16;
// Charged once per value on top of its own bytes: a value of 22 bytes takes 26 in the reply.
constexpr uint32_t kValueCost = 4;

// One object with one attribute for each value form. A bare string reads back as syntax 2 and a
// bare number as syntax 8; the other syntaxes are named outright or follow from the object form
// with flags. A single value may stand without its array, as "Minus One" and "Bare Policy" do.
const char *const kForms = R"({
  "tree": "FORMS",
  "objects": [
    { "name": "CN=Forms.O=Corp", "attributes": {
        "Member": { "syntax": 1, "values": ["CN=G1.O=Corp"] },
        "Text": ["Gr\u00fc\u00dfe \ud83d\ude00"],
        "Minus One": -1,
        "Top": 4294967295,
        "Bottom": -2147483648,
        "Blob": { "syntax": 9, "values": ["00ff10"] },
        "No Bytes": { "syntax": 9, "values": [""] },
        "Policy": [ { "flags": 5, "target": "CN=Pkg.O=Corp", "class": "Container Package" } ],
        "Half Policy": [ { "flags": 1, "target": null, "class": "Search Policy" } ],
        "Bare Policy": { "flags": 2 },
        "Empty": { "syntax": 2, "values": [] },
        "Thirty Two Characters Long Name!": "x"
    } }
  ]
})";

class ReplyTest : public ::testing::Test {
protected:
    // The limit belongs to no context or tree, so one left set would split the replies of later
    // tests. Zero means no limit.
    void TearDown() override
    {
        DirSimSetMaxValuesPerPart(0);
        ExpectDirectoryClosed();
    }
};

// Reads the one attribute of the forms object and hands back the first
// value's block exactly as large as NextValueSize says.
struct FormRead {
    uint32_t syntax = 0;
    uint32_t size = 0;
    // A copy of the bytes in the guarded area, which is gone when ReadForm returns. A pointer
    // stored inside the block still holds an address in that area, so compare the bytes behind a
    // header but do not follow the pointer.
    std::vector<uint8_t> block;
};

// Opens a reader of its own, so one form's walk cannot disturb another's, and makes the calls in
// the order a reply needs: read, attribute, size, value. The checks are EXPECT and not ASSERT
// because a failing ASSERT returns without a value, which does not compile in a function that
// returns a FormRead.
FormRead ReadForm(const std::string &attribute)
{
    FormRead form;
    Reader reader(QM_TEXT("FORMS"));
    reader.Request({attribute});
    int32_t iteration = DIR_ITERATION_START;
    EXPECT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=Forms.O=Corp"), DIR_INFO_NAMES_AND_VALUES,
                           0, reader.request(), &iteration, reader.reply()));
    // The start value coming back means that the reply holds the whole answer; a positive handle
    // would mean that another part is waiting.
    EXPECT_EQ(DIR_ITERATION_START, iteration);
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
    uint32_t count = 0;
    EXPECT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &form.syntax));
    EXPECT_EQ(attribute, Narrow(name));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(0, NextValueSize(reader.context(), reader.reply(), form.syntax, &form.size));
    // The area is exactly as large as the size just reported, so a value that comes out longer
    // runs into the canaries.
    GuardedArea area(form.size);
    EXPECT_EQ(0, NextReplyValue(reader.context(), reader.reply(), form.syntax, area.data()));
    EXPECT_TRUE(area.CanariesIntact()) << attribute << " written past its reported size";
    form.block.assign(area.data(), area.data() + form.size);
    return form;
}

// The expected block of a string value: its units and one zero unit. Copying size() + 1 units
// stays inside the string because c_str() includes the terminator.
std::vector<uint8_t> UnitsOf(const QmString &text)
{
    std::vector<uint8_t> bytes((text.size() + 1) * sizeof(QMWCHAR), 0);
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    return bytes;
}

TEST_F(ReplyTest, StringValuesAreUnitsAndTheirTerminator)
{
    LoadDirectory(kForms);
    // The UTF-8 literal of "Text" is split before its "e" because a hex escape takes in every hex
    // digit that follows it: \x9Fe would be one escape, not a byte and a letter.
    struct Case {
        const char *attribute;
        uint32_t syntax;
        QmString text;
    } cases[] = {
        {"Member", DIR_SYNTAX_DIRECTORY_NAME, QM_TEXT("CN=G1.O=Corp")},
        {"Text", DIR_SYNTAX_TEXT, Wide("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80")},
    };
    for (const Case &c : cases) {
        FormRead form = ReadForm(c.attribute);
        EXPECT_EQ(c.syntax, form.syntax) << c.attribute;
        // Sizes count two-byte units, not characters, and include the terminator. "CN=G1.O=Corp"
        // has 12 units and takes 26 bytes; the other text has 6 units and a surrogate pair, 8 in
        // all, and takes 18.
        EXPECT_EQ(2 * (c.text.size() + 1), form.size) << c.attribute;
        EXPECT_EQ(UnitsOf(c.text), form.block) << c.attribute;
    }
}

// Both signed and unsigned numbers are stored as the same 32 bits, so -1 and 4294967295 give the
// same four bytes and the caller cannot tell them apart. -2147483648 is 0x80000000, which lies in
// memory low byte first as 00 00 00 80.
TEST_F(ReplyTest, NumbersAreThirtyTwoBitsInTwosComplement)
{
    LoadDirectory(kForms);
    struct Case {
        const char *attribute;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"Minus One", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"Top", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"Bottom", {0x00, 0x00, 0x00, 0x80}},
    };
    for (const Case &c : cases) {
        FormRead form = ReadForm(c.attribute);
        EXPECT_EQ(DIR_SYNTAX_NUMBER, form.syntax) << c.attribute;
        EXPECT_EQ(4u, form.size) << c.attribute;
        EXPECT_EQ(c.bytes, form.block) << c.attribute;
    }
}

// The value is a DirCountedBytes header with its bytes directly behind it, and the reported size
// covers both: header plus 3 for "Blob", the header alone for "No Bytes". The loop checks the
// contents on a copy; the second half reads straight into a block that is still alive, since the
// address can be checked only there.
TEST_F(ReplyTest, CountedBytesPointIntoTheBlock)
{
    LoadDirectory(kForms);
    struct Case {
        const char *attribute;
        std::vector<uint8_t> bytes;
    } cases[] = {{"Blob", {0x00, 0xFF, 0x10}}, {"No Bytes", {}}};
    for (const Case &c : cases) {
        FormRead form = ReadForm(c.attribute);
        ASSERT_EQ(DIR_SYNTAX_COUNTED_BYTES, form.syntax);
        ASSERT_EQ(sizeof(DirCountedBytes) + c.bytes.size(), form.size) << c.attribute;
        // The block was copied out of the area: recompute where data pointed.
        DirCountedBytes counted;
        // The header is copied out and not reached through a cast, because a block of plain bytes
        // need not be aligned for the pointer inside it.
        std::memcpy(&counted, form.block.data(), sizeof counted);
        EXPECT_EQ(c.bytes.size(), counted.length);
        std::vector<uint8_t> tail(form.block.begin() + sizeof(DirCountedBytes), form.block.end());
        EXPECT_EQ(c.bytes, tail) << c.attribute;
    }

    // data points right behind the header in the caller's own block.
    Reader reader(QM_TEXT("FORMS"));
    reader.Request({"Blob"});
    int32_t iteration = DIR_ITERATION_START;
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=Forms.O=Corp"), 1, 0, reader.request(),
                           &iteration, reader.reply()));
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
    uint32_t count = 0, syntax = 0;
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    // Room for the header and the three bytes of "00ff10", with nothing to spare.
    GuardedArea area(sizeof(DirCountedBytes) + 3);
    ASSERT_EQ(0, NextReplyValue(reader.context(), reader.reply(), syntax, area.data()));
    DirCountedBytes counted;
    std::memcpy(&counted, area.data(), sizeof counted);
    EXPECT_EQ(area.data() + sizeof(DirCountedBytes), counted.data);
    EXPECT_TRUE(area.CanariesIntact());
}

// The block is the header, then the target with its terminator, then the class name with its
// terminator. A string that is null or left out in the document takes no bytes and leaves a null
// pointer. "Policy" needs the header plus 28 bytes for 13 units and a terminator, and 36 for 17
// units and a terminator.
TEST_F(ReplyTest, PolicyReferencesCarryBothStringsBehindTheHeader)
{
    LoadDirectory(kForms);
    struct Case {
        const char *attribute;
        uint32_t flags;
        const QMWCHAR *target;
        const QMWCHAR *class_name;
    } cases[] = {
        {"Policy", 5, QM_TEXT("CN=Pkg.O=Corp"), QM_TEXT("Container Package")},
        {"Half Policy", 1, nullptr, QM_TEXT("Search Policy")},
        {"Bare Policy", 2, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // A failing ASSERT ends the whole test and not just this case, so the trace has to say
        // which attribute was being read.
        SCOPED_TRACE(c.attribute);
        Reader reader(QM_TEXT("FORMS"));
        reader.Request({c.attribute});
        int32_t iteration = DIR_ITERATION_START;
        ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=Forms.O=Corp"), 1, 0,
                               reader.request(), &iteration, reader.reply()));
        QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
        uint32_t count = 0, syntax = 0, size = 0;
        ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
        ASSERT_EQ(DIR_SYNTAX_POLICY_REFERENCE, syntax);
        // An empty string takes the place of null so that size() and c_str() can be used below.
        // The byte counts still look at the pointer, because an empty string would cost two bytes
        // for its terminator and a null one costs nothing.
        const QmString target = c.target ? c.target : QM_TEXT("");
        const QmString class_name = c.class_name ? c.class_name : QM_TEXT("");
        const size_t target_bytes = c.target ? 2 * (target.size() + 1) : 0;
        const size_t class_bytes = c.class_name ? 2 * (class_name.size() + 1) : 0;
        ASSERT_EQ(0, NextValueSize(reader.context(), reader.reply(), syntax, &size));
        ASSERT_EQ(sizeof(DirPolicyReference) + target_bytes + class_bytes, size);
        GuardedArea area(size);
        ASSERT_EQ(0, NextReplyValue(reader.context(), reader.reply(), syntax, area.data()));
        EXPECT_TRUE(area.CanariesIntact());

        DirPolicyReference reference;
        std::memcpy(&reference, area.data(), sizeof reference);
        EXPECT_EQ(c.flags, reference.flags);
        const uint8_t *strings = area.data() + sizeof(DirPolicyReference);
        if (c.target) {
            EXPECT_EQ(reinterpret_cast<const QMWCHAR *>(strings), reference.target);
            EXPECT_EQ(0, std::memcmp(strings, target.c_str(), target_bytes));
        } else {
            EXPECT_EQ(nullptr, reference.target);
        }
        if (c.class_name) {
            // The class name starts where the target ends: 28 bytes behind the header for
            // "Policy", but right behind it for "Half Policy", whose target takes no bytes.
            EXPECT_EQ(reinterpret_cast<const QMWCHAR *>(strings + target_bytes),
                      reference.class_name);
            EXPECT_EQ(0, std::memcmp(strings + target_bytes, class_name.c_str(), class_bytes));
        } else {
            EXPECT_EQ(nullptr, reference.class_name);
        }
    }
}

TEST_F(ReplyTest, ValuesGoToUnalignedBlocks)
{
    LoadDirectory(kForms);
    Reader reader(QM_TEXT("FORMS"));
    reader.Request({"Top"});
    int32_t iteration = DIR_ITERATION_START;
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=Forms.O=Corp"), 1, 0, reader.request(),
                           &iteration, reader.reply()));
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
    uint32_t count = 0, syntax = 0;
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    // Seven bytes that start out as zero. The number goes to offsets 2 to 5, so offsets 0, 1 and 6
    // have to stay zero; offset 2 puts a four-byte value off its natural alignment when the area
    // itself is aligned to four.
    GuardedArea area(7, 0);
    ASSERT_EQ(0, NextReplyValue(reader.context(), reader.reply(), syntax, area.data() + 2));
    const uint8_t expected[7] = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(0, std::memcmp(expected, area.data(), 7));
    EXPECT_TRUE(area.CanariesIntact());
}

TEST_F(ReplyTest, AttributeNameOfThirtyTwoUnitsFillsThirtyThree)
{
    LoadDirectory(kForms);
    Reader reader(QM_TEXT("FORMS"));
    // Asked for in small letters, the attribute still comes back spelled as the document has it.
    reader.Request({"thirty two characters long name!"});
    int32_t iteration = DIR_ITERATION_START;
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=Forms.O=Corp"), 1, 0, reader.request(),
                           &iteration, reader.reply()));
    // The name has 32 units and its terminator makes 33, so this is the least room that holds it;
    // one unit more would reach the canaries.
    GuardedArea area(33 * sizeof(QMWCHAR));
    uint32_t count = 0, syntax = 0;
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), area.wide(), &count, &syntax));
    EXPECT_EQ("Thirty Two Characters Long Name!", Narrow(area.wide()));
    EXPECT_TRUE(area.CanariesIntact());
}

TEST_F(ReplyTest, AttributeWithoutValuesComesWithCountZero)
{
    LoadDirectory(kForms);
    Reader reader(QM_TEXT("FORMS"));
    reader.Request({"Empty"});
    int32_t iteration = DIR_ITERATION_START;
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=Forms.O=Corp"), 1, 0, reader.request(),
                           &iteration, reader.reply()));
    EXPECT_EQ(DIR_ITERATION_START, iteration);
    // Starts at a value the call cannot rightly give, so a call that returned 0 without writing
    // would show. The count below starts at 99 for the same reason.
    uint32_t attributes = 99;
    ASSERT_EQ(0, ReplyAttributeCount(reader.context(), reader.reply(), &attributes));
    EXPECT_EQ(1u, attributes);
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
    uint32_t count = 99, syntax = 0, size = 0;
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    EXPECT_EQ(0u, count);
    // The syntax comes through even though there is no value to carry it.
    EXPECT_EQ(DIR_SYNTAX_TEXT, syntax);
    EXPECT_EQ(DIRSIM_ERR_NO_MORE, NextValueSize(reader.context(), reader.reply(), syntax, &size));
    GuardedArea area(8);
    EXPECT_EQ(DIRSIM_ERR_NO_MORE, NextReplyValue(reader.context(), reader.reply(), syntax, area.data()));
    // 0xEE is what the area is filled with at first, so finding it everywhere shows that the
    // refused call wrote nothing.
    EXPECT_TRUE(area.AllBytesAre(0xEE));
}

// Object and attribute names match whatever their case, and the reply spells attributes as the
// document does. "Missing" is passed over without an error because others were found, and the
// second "Top" adds nothing, so five requested names give three attributes.
TEST_F(ReplyTest, ReplyHoldsTheRequestedAttributesInRequestOrder)
{
    LoadDirectory(kForms);
    Reader reader(QM_TEXT("FORMS"));
    std::vector<Part> parts;
    ASSERT_EQ(0, reader.ReadAll("cn=forms.o=CORP", {"top", "Missing", "MEMBER", "Top", "Empty"}, parts));
    ASSERT_EQ(1u, parts.size());
    const Part expected = {{"Top", 8, {"4294967295"}},
                           {"Member", 1, {"CN=G1.O=Corp"}},
                           {"Empty", 2, {}}};
    EXPECT_EQ(expected, parts[0]);
}

// A read that finds none of the requested attributes fails, and so does one that requests none
// while the all-attributes argument is 0. An unknown tree is reported before the object is looked
// for: the same object name is found in FORMS.
TEST_F(ReplyTest, MissingObjectOrAttributesAndUnknownTree)
{
    LoadDirectory(kForms);
    {
        Reader reader(QM_TEXT("FORMS"));
        std::vector<Part> parts;
        EXPECT_EQ(DIR_ERR_NO_SUCH_OBJECT, reader.ReadAll("CN=Nobody.O=Corp", {"Top"}, parts));
        EXPECT_EQ(DIR_ERR_NO_SUCH_ATTRIBUTE, reader.ReadAll("CN=Forms.O=Corp", {"Absent"}, parts));
        EXPECT_EQ(DIR_ERR_NO_SUCH_ATTRIBUTE, reader.ReadAll("CN=Forms.O=Corp", {}, parts));
        // Parents need not exist: O=Corp is no object here.
        EXPECT_EQ(DIR_ERR_NO_SUCH_OBJECT, reader.ReadAll("O=Corp", {"Top"}, parts));
    }
    for (const QMWCHAR *tree : {QM_TEXT("OTHER"), QM_TEXT("")}) {
        Reader reader(tree);
        std::vector<Part> parts;
        EXPECT_EQ(DIRSIM_ERR_UNKNOWN_TREE, reader.ReadAll("CN=Forms.O=Corp", {"Top"}, parts));
    }
    // A context whose tree was never written reads no tree at all.
    DirContext context = OpenDirectoryContext();
    DirBuffer request = 0, reply = 0;
    ASSERT_EQ(0, AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request));
    ASSERT_EQ(0, AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply));
    PrepareRequest(context, DIR_REQUEST_READ, request);
    RequestAttribute(context, request, QM_TEXT("Top"));
    int32_t iteration = DIR_ITERATION_START;
    EXPECT_EQ(DIRSIM_ERR_UNKNOWN_TREE,
              ReadEntry(context, QM_TEXT("CN=Forms.O=Corp"), 1, 0, request, &iteration, reply));
    // The failed first call hands out no handle, so there is no read left to carry on or end.
    EXPECT_EQ(DIR_ITERATION_START, iteration);
    ReleaseTransferBuffer(request);
    ReleaseTransferBuffer(reply);
    CloseDirectoryContext(context);
}

// A document with one attribute of five values "v0".."v4" and the part
// limits of a case.
std::string FiveValues(uint32_t file_limit, uint32_t attribute_limit)
{
    // Both limits are written out even when they are 0, so a zero in the document has to mean no
    // limit, just like one that is absent. "After" holds a single number and shows in which part
    // the attribute following a split one arrives.
    return R"({ "tree": "PARTS", "max_values_per_part": )" + std::to_string(file_limit) +
           R"(, "objects": [ { "name": "CN=Five", "attributes": {
                "Five": { "syntax": 2, "values_per_part": )" +
           std::to_string(attribute_limit) + R"(, "values": ["v0", "v1", "v2", "v3", "v4"] },
                "After": { "syntax": 8, "values": [7] } } } ] })";
}

// Three limits apply at once, and a zero drops out of the comparison. With 2/0/3 the limit is 2
// and five values come as 2, 2, 1; with 0/3/1 it is 1 and they take five parts. With 9/7/6 the
// limit is 6, which is more than the five values, so nothing is split.
TEST_F(ReplyTest, SmallestNonZeroPartLimitWins)
{
    struct Case {
        uint32_t global, file, attribute;
        std::vector<size_t> part_sizes;
    } cases[] = {
        {0, 0, 0, {5}},       {2, 0, 0, {2, 2, 1}}, {0, 3, 0, {3, 2}},
        {0, 0, 4, {4, 1}},    {2, 0, 3, {2, 2, 1}}, {4, 3, 0, {3, 2}},
        {0, 3, 1, {1, 1, 1, 1, 1}}, {0, 0, 5, {5}}, {9, 7, 6, {5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "limits " << c.global << "/" << c.file << "/" << c.attribute);
        LoadDirectory(FiveValues(c.file, c.attribute));
        // Set for each case, zero included, so that the limit of the case before does not carry
        // over.
        DirSimSetMaxValuesPerPart(c.global);
        Reader reader(QM_TEXT("PARTS"));
        std::vector<Part> parts;
        ASSERT_EQ(0, reader.ReadAll("CN=Five", {"Five", "After"}, parts));
        ASSERT_EQ(c.part_sizes.size(), parts.size());
        // Runs on across the parts, so the values have to arrive as v0 to v4 with none lost,
        // repeated or out of order.
        size_t next = 0;
        for (size_t p = 0; p < parts.size(); ++p) {
            // The split attribute opens every part with its remaining values.
            ASSERT_GE(parts[p].size(), 1u);
            EXPECT_EQ("Five", parts[p][0].name);
            ASSERT_EQ(c.part_sizes[p], parts[p][0].values.size());
            for (const std::string &value : parts[p][0].values)
                EXPECT_EQ("v" + std::to_string(next++), value);
            // The next attribute follows in the part that completes the first.
            EXPECT_EQ(p + 1 == parts.size() ? 2u : 1u, parts[p].size());
        }
        EXPECT_EQ((std::vector<std::string>{"7"}), ValuesOf(parts, "After"));
    }
}

// Attribute A has its own limit of 2, so the first part ends after a0 and a1 although the buffer
// has plenty of room for B. The second part opens with the name A again and its last value, then
// goes on with B and C in request order. The limit of A does not touch the other two.
TEST_F(ReplyTest, SplitAttributeIsFollowedByTheRestInTheNextPart)
{
    LoadDirectory(R"({ "tree": "PARTS", "objects": [ { "name": "CN=Split", "attributes": {
        "A": { "syntax": 2, "values_per_part": 2, "values": ["a0", "a1", "a2"] },
        "B": ["b0"],
        "C": { "syntax": 1, "values": [] } } } ] })");
    Reader reader(QM_TEXT("PARTS"));
    std::vector<Part> parts;
    ASSERT_EQ(0, reader.ReadAll("CN=Split", {"A", "B", "C"}, parts));
    const std::vector<Part> expected = {
        {{"A", 2, {"a0", "a1"}}},
        {{"A", 2, {"a2"}}, {"B", 2, {"b0"}}, {"C", 1, {}}},
    };
    EXPECT_EQ(expected, parts);
}

// Ten values of ten units each: 22 bytes apiece in the reply.
std::string TenValues()
{
    std::string values;
    // The number is one digit for each of the ten values, which keeps them equally long; a
    // two-digit one would upset the sizes worked out from them.
    for (int i = 0; i < 10; ++i) values += std::string(i ? "," : "") + "\"value-" + std::to_string(i) + "-xx\"";
    return R"({ "tree": "SIZES", "objects": [ { "name": "CN=Ten", "attributes": { "Ten": [)" +
           values + R"(], "Count Zero": { "syntax": 2, "values": [] } } } ] })";
}

// Each part pays for its attribute again and then for as many whole values as fit. At 26 bytes a
// value, a reply of 16 + 78 = 94 bytes holds three; one of 93 holds two, because the 25 bytes left
// over are one too few for a third. A reply of 276 bytes takes all ten.
TEST_F(ReplyTest, PartsHoldNoMoreThanTheReplyBuffer)
{
    LoadDirectory(TenValues());
    const uint32_t value = 22 + kValueCost;
    struct Case {
        uint32_t reply_size;
        std::vector<size_t> part_sizes;
    } cases[] = {
        {kAttributeCost + 3 * value, {3, 3, 3, 1}},
        {kAttributeCost + 3 * value - 1, {2, 2, 2, 2, 2}},
        {kAttributeCost + value, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {kAttributeCost + 10 * value, {10}},
        {DIR_TRANSFER_BUFFER_SIZE, {10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "reply of " << c.reply_size << " bytes");
        Reader reader(QM_TEXT("SIZES"), c.reply_size);
        std::vector<Part> parts;
        ASSERT_EQ(0, reader.ReadAll("CN=Ten", {"Ten"}, parts));
        ASSERT_EQ(c.part_sizes.size(), parts.size());
        // Each part is expected to hold a single attribute, so looking at the first entry is
        // enough.
        for (size_t p = 0; p < parts.size(); ++p) EXPECT_EQ(c.part_sizes[p], parts[p][0].values.size());
        EXPECT_EQ(10u, ValuesOf(parts, "Ten").size());
    }

    // An attribute without values still needs its own room: it goes to the
    // next part when the last value filled the reply.
    Reader reader(QM_TEXT("SIZES"), kAttributeCost + 10 * value);
    std::vector<Part> parts;
    ASSERT_EQ(0, reader.ReadAll("CN=Ten", {"Ten", "Count Zero"}, parts));
    ASSERT_EQ(2u, parts.size());
    // The second part does not name "Ten" again, since no value of it was left over.
    EXPECT_EQ((Part{{"Count Zero", 2, {}}}), parts[1]);
}

TEST_F(ReplyTest, ValueLargerThanAnyReplyFailsTheRead)
{
    LoadDirectory(R"({ "tree": "SIZES", "objects": [ { "name": "CN=Big", "attributes": {
        "Blob": { "syntax": 9, "values": ["0102", "000102030405060708090a0b0c0d0e0f"] } } } ] })");
    // The least reply for the two-byte value and for the sixteen-byte one, each with one
    // attribute, one value and one header. The header is taken with sizeof because it holds a
    // pointer, whose size depends on the platform.
    const uint32_t small = kAttributeCost + kValueCost + sizeof(DirCountedBytes) + 2;
    const uint32_t large = kAttributeCost + kValueCost + sizeof(DirCountedBytes) + 16;
    {
        // Exactly room for the larger value: one value a part.
        Reader reader(QM_TEXT("SIZES"), large);
        std::vector<Part> parts;
        ASSERT_EQ(0, reader.ReadAll("CN=Big", {"Blob"}, parts));
        EXPECT_EQ(2u, parts.size());
    }
    // One byte less: the first part comes, the second call fails and the
    // read is over.
    Reader reader(QM_TEXT("SIZES"), large - 1);
    reader.Request({"Blob"});
    int32_t iteration = DIR_ITERATION_START;
    Part part;
    ASSERT_EQ(0, reader.ReadPart("CN=Big", iteration, part));
    EXPECT_EQ((Part{{"Blob", 9, {"0102"}}}), part);
    ASSERT_GT(iteration, 0);
    // Kept because the failing call may change iteration. Putting the handle back before the next
    // try shows that the handle itself is dead, and not just that the variable was reset.
    const int32_t handle = iteration;
    EXPECT_EQ(DIRSIM_ERR_VALUE_TOO_LARGE, reader.ReadPart("CN=Big", iteration, part));
    iteration = handle;
    EXPECT_EQ(DIRSIM_ERR_BAD_ITERATION, reader.ReadPart("CN=Big", iteration, part));

    // A reply too small for even the first value.
    Reader tiny(QM_TEXT("SIZES"), small - 1);
    std::vector<Part> parts;
    // Here even the first value does not fit, so the read fails at once instead of after one good
    // part.
    EXPECT_EQ(DIRSIM_ERR_VALUE_TOO_LARGE, tiny.ReadAll("CN=Big", {"Blob"}, parts));
}

// A read that is split hands out a positive handle. It stays the same while parts remain and gives
// way to the start value together with the last part, so five values at a limit of 2 take three
// calls: v0 and v1, v2 and v3, then v4.
TEST_F(ReplyTest, IterationHandlesBelongToTheirContextAndEnd)
{
    LoadDirectory(FiveValues(2, 0));
    Reader reader(QM_TEXT("PARTS"));
    Reader other(QM_TEXT("PARTS"));
    reader.Request({"Five"});
    other.Request({"Five"});

    int32_t iteration = DIR_ITERATION_START;
    Part part;
    ASSERT_EQ(0, reader.ReadPart("CN=Five", iteration, part));
    ASSERT_GT(iteration, 0);
    const int32_t handle = iteration;

    // Another context does not know the handle, and its failed call changes
    // nothing for the owner.
    int32_t borrowed = handle;
    EXPECT_EQ(DIRSIM_ERR_BAD_ITERATION, other.ReadPart("CN=Five", borrowed, part));
    EXPECT_EQ(handle, borrowed);

    // The loop passes a copy of each wrong value, so the owner's handle stays as it was. That the
    // next call still gives v2 and v3 shows that refused calls neither move the read on nor end
    // it.
    for (int32_t bad : {0, -2, handle + 1000})
        EXPECT_EQ(DIRSIM_ERR_BAD_ITERATION, reader.ReadPart("CN=Five", bad, part)) << bad;

    ASSERT_EQ(0, reader.ReadPart("CN=Five", iteration, part));
    EXPECT_EQ((Part{{"Five", 2, {"v2", "v3"}}}), part);
    // The handle names the read and not the part, so it does not change between calls.
    ASSERT_EQ(handle, iteration);
    ASSERT_EQ(0, reader.ReadPart("CN=Five", iteration, part));
    EXPECT_EQ((Part{{"Five", 2, {"v4"}}}), part);
    EXPECT_EQ(DIR_ITERATION_START, iteration);

    // A finished read's handle is gone.
    iteration = handle;
    EXPECT_EQ(DIRSIM_ERR_BAD_ITERATION, reader.ReadPart("CN=Five", iteration, part));
}

// The buffers are allocated without a context and outlive the one they were used with, so the same
// request can be tried again after the close and both must be released by hand.
TEST_F(ReplyTest, ClosingTheContextEndsItsReads)
{
    LoadDirectory(FiveValues(2, 0));
    DirBuffer request = 0, reply = 0;
    ASSERT_EQ(0, AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request));
    ASSERT_EQ(0, AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply));
    int32_t handle = 0;
    DirContext closed = 0;
    {
        TestContext context(QM_TEXT("PARTS"));
        // The number is saved because the object that owns the context is gone after this block.
        closed = context.get();
        PrepareRequest(context.get(), DIR_REQUEST_READ, request);
        RequestAttribute(context.get(), request, QM_TEXT("Five"));
        int32_t iteration = DIR_ITERATION_START;
        ASSERT_EQ(0, ReadEntry(context.get(), QM_TEXT("CN=Five"), 1, 0, request, &iteration, reply));
        handle = iteration;
        ASSERT_GT(handle, 0);
    }
    // A new context on the same tree does not take over the reads of the closed one, even though
    // the tree and the request are the same.
    TestContext later(QM_TEXT("PARTS"));
    int32_t iteration = handle;
    EXPECT_EQ(DIRSIM_ERR_BAD_ITERATION,
              ReadEntry(later.get(), QM_TEXT("CN=Five"), 1, 0, request, &iteration, reply));
    // The closed context itself is no context any more.
    iteration = handle;
    // Both the context and the iteration handle are stale here, and the error is the one for the
    // context, so that is checked first.
    EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE,
              ReadEntry(closed, QM_TEXT("CN=Five"), 1, 0, request, &iteration, reply));
    ReleaseTransferBuffer(request);
    ReleaseTransferBuffer(reply);
}

// A read that has begun keeps the values it started with. The replacement has a single value and
// no limit, yet the old read still delivers v2, v3 and v4 in parts of two; had it looked at the
// tree again, it would have met "new" or nothing to go on with.
TEST_F(ReplyTest, ReadGoesOnFromItsSnapshotWhileTheTreeIsReloaded)
{
    LoadDirectory(FiveValues(2, 0));
    Reader reader(QM_TEXT("PARTS"));
    reader.Request({"Five"});
    int32_t iteration = DIR_ITERATION_START;
    Part part;
    ASSERT_EQ(0, reader.ReadPart("CN=Five", iteration, part));

    const std::string replacement = R"({ "tree": "PARTS", "objects": [ { "name": "CN=Five",
        "attributes": { "Five": ["new"] } } ] })";
    // Loading a document with the name of a loaded tree replaces that tree.
    ASSERT_EQ(0, DirSimLoadJson(replacement.data(), replacement.size())) << DirSimLastError();
    std::vector<std::string> rest;
    while (iteration != DIR_ITERATION_START) {
        // ASSERT and not EXPECT, because a read that keeps failing might not bring iteration back
        // to the start value and the loop would not end.
        ASSERT_EQ(0, reader.ReadPart("CN=Five", iteration, part));
        rest.insert(rest.end(), part[0].values.begin(), part[0].values.end());
    }
    EXPECT_EQ((std::vector<std::string>{"v2", "v3", "v4"}), rest);

    // A new read sees the new object.
    std::vector<Part> parts;
    ASSERT_EQ(0, reader.ReadAll("CN=Five", {"Five"}, parts));
    EXPECT_EQ((std::vector<std::string>{"new"}), ValuesOf(parts, "Five"));
}

// The position lies in the reply: NextReplyAttribute steps to the following attribute and
// NextReplyValue to the following value of the current one. ReplyAttributeCount and NextValueSize
// look without moving, so they can be called in between or more than once.
TEST_F(ReplyTest, WalkingAReply)
{
    LoadDirectory(R"({ "tree": "WALK", "objects": [ { "name": "CN=Walk", "attributes": {
        "A": ["a0", "a1", "a2"], "B": [1, 2] } } ] })");
    Reader reader(QM_TEXT("WALK"));
    const DirContext context = reader.context();
    const DirBuffer reply = reader.reply();
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
    uint32_t count = 0, syntax = 0, size = 0;

    // A buffer that holds no reply yet.
    uint32_t attributes = 7;
    EXPECT_EQ(0, ReplyAttributeCount(context, reply, &attributes));
    EXPECT_EQ(0u, attributes);
    EXPECT_EQ(DIRSIM_ERR_NO_MORE, NextReplyAttribute(context, reply, name, &count, &syntax));

    reader.Request({"A", "B"});
    int32_t iteration = DIR_ITERATION_START;
    ASSERT_EQ(0, ReadEntry(context, QM_TEXT("CN=Walk"), 1, 0, reader.request(), &iteration, reply));
    ASSERT_EQ(0, ReplyAttributeCount(context, reply, &attributes));
    EXPECT_EQ(2u, attributes);
    // Before the first attribute there is no value.
    EXPECT_EQ(DIRSIM_ERR_NO_MORE, NextValueSize(context, reply, DIR_SYNTAX_TEXT, &size));

    ASSERT_EQ(0, NextReplyAttribute(context, reply, name, &count, &syntax));
    EXPECT_EQ(3u, count);
    // Measuring does not move on.
    ASSERT_EQ(0, NextValueSize(context, reply, syntax, &size));
    // Two units for "a0" and one for the terminator, two bytes each.
    EXPECT_EQ(6u, size);
    ASSERT_EQ(0, NextValueSize(context, reply, syntax, &size));
    QMWCHAR value[8] = {};
    ASSERT_EQ(0, NextReplyValue(context, reply, syntax, value));
    EXPECT_EQ("a0", Narrow(value));

    // The next attribute passes over the values left unread.
    ASSERT_EQ(0, NextReplyAttribute(context, reply, name, &count, &syntax));
    EXPECT_EQ("B", Narrow(name));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(DIR_SYNTAX_NUMBER, syntax);
    uint32_t number = 0;
    ASSERT_EQ(0, NextReplyValue(context, reply, syntax, &number));
    EXPECT_EQ(1u, number);
    ASSERT_EQ(0, NextReplyValue(context, reply, syntax, &number));
    EXPECT_EQ(2u, number);
    // A marker to show that the refused read below leaves the caller's variable alone.
    number = 99;
    EXPECT_EQ(DIRSIM_ERR_NO_MORE, NextReplyValue(context, reply, syntax, &number));
    EXPECT_EQ(DIRSIM_ERR_NO_MORE, NextValueSize(context, reply, syntax, &size));
    EXPECT_EQ(99u, number);
    EXPECT_EQ(DIRSIM_ERR_NO_MORE, NextReplyAttribute(context, reply, name, &count, &syntax));
    // Asked a second time on purpose: the end of the reply stays the end and does not wrap round
    // to the first attribute.
    EXPECT_EQ(DIRSIM_ERR_NO_MORE, NextReplyAttribute(context, reply, name, &count, &syntax));
}

// Measuring with a wrong syntax changes nothing, but taking a value with one uses that value up.
// After four refused measurements and one refused read, the next good read gives "CN=Second", so
// exactly one value was passed over. A caller cannot repeat the call with the right syntax to get
// the lost value.
TEST_F(ReplyTest, AskingForAnotherSyntaxFailsThatValueAndMovesOn)
{
    LoadDirectory(R"({ "tree": "WALK", "objects": [ { "name": "CN=Walk", "attributes": {
        "Names": { "syntax": 1, "values": ["CN=First", "CN=Second"] } } } ] })");
    Reader reader(QM_TEXT("WALK"));
    reader.Request({"Names"});
    int32_t iteration = DIR_ITERATION_START;
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=Walk"), 1, 0, reader.request(), &iteration,
                           reader.reply()));
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
    uint32_t count = 0, syntax = 0, size = 12345;
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    ASSERT_EQ(DIR_SYNTAX_DIRECTORY_NAME, syntax);
    for (uint32_t other : {DIR_SYNTAX_TEXT, DIR_SYNTAX_POLICY_REFERENCE, DIR_SYNTAX_NUMBER, 0u})
        EXPECT_EQ(DIRSIM_ERR_SYNTAX_MISMATCH, NextValueSize(reader.context(), reader.reply(), other, &size));
    // The refused calls leave the size as it was, so a caller that ignores the result goes on with
    // an old number.
    EXPECT_EQ(12345u, size);

    GuardedArea area(64);
    EXPECT_EQ(DIRSIM_ERR_SYNTAX_MISMATCH,
              NextReplyValue(reader.context(), reader.reply(), DIR_SYNTAX_POLICY_REFERENCE, area.data()));
    EXPECT_TRUE(area.AllBytesAre(0xEE));
    EXPECT_TRUE(area.CanariesIntact());
    ASSERT_EQ(0, NextReplyValue(reader.context(), reader.reply(), syntax, area.data()));
    EXPECT_EQ("CN=Second", Narrow(area.wide()));
}

// The reply is written over the buffer the request came in, so the read has to be done with the
// requested names before it starts to fill in the answer. The answer fits in one part here, so no
// later call needs the request again.
TEST_F(ReplyTest, OneBufferServesAsRequestAndReply)
{
    LoadDirectory(kForms);
    TestContext context(QM_TEXT("FORMS"));
    DirBuffer buffer = 0;
    ASSERT_EQ(0, AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &buffer));
    PrepareRequest(context.get(), DIR_REQUEST_READ, buffer);
    RequestAttribute(context.get(), buffer, QM_TEXT("Top"));
    int32_t iteration = DIR_ITERATION_START;
    ASSERT_EQ(0, ReadEntry(context.get(), QM_TEXT("CN=Forms.O=Corp"), 1, 0, buffer, &iteration, buffer));
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
    uint32_t count = 0, syntax = 0, number = 0;
    ASSERT_EQ(0, NextReplyAttribute(context.get(), buffer, name, &count, &syntax));
    ASSERT_EQ(0, NextReplyValue(context.get(), buffer, syntax, &number));
    EXPECT_EQ(0xFFFFFFFFu, number);
    ReleaseTransferBuffer(buffer);
}

TEST_F(ReplyTest, AllAttributesFlagReadsEveryAttribute)
{
    LoadDirectory(R"({ "tree": "WALK", "objects": [ { "name": "CN=Walk", "attributes": {
        "A": ["a0"], "B": [1] } } ] })");
    Reader reader(QM_TEXT("WALK"));
    reader.Request({});
    int32_t iteration = DIR_ITERATION_START;
    // The fourth argument set to 1 asks for everything, and the empty request is then no error;
    // with 0 the same empty request gives DIR_ERR_NO_SUCH_ATTRIBUTE. The attributes come in the
    // order of the document.
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=Walk"), 1, 1, reader.request(), &iteration,
                           reader.reply()));
    EXPECT_EQ((Part{{"A", 2, {"a0"}}, {"B", 8, {"1"}}}), reader.WalkReply());
}

} // namespace
