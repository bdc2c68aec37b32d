// QMGetAttributeValueInfo: the number of values of an attribute and the
// bytes they take, as the directory sizes them.
#include "readers_support.h"

namespace {

// Must stay the name that ObjectWith writes into its document; otherwise the reads below end in a
// missing object instead of reaching the attribute under test.
const QMWCHAR *kObject = QM_TEXT("CN=WS1.O=Corp");
// Put into both outputs before a call. No case expects this number as a count or a size, so
// finding it afterwards proves that the call wrote nothing.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// Takes the inside of the JSON attributes object, without its braces. Several attributes would
// have to be joined with commas by the caller.
std::string ObjectWith(const std::string &attributes)
{
    return TreeWith(R"({"name": "CN=WS1.O=Corp", "attributes": {)" + attributes + "}}");
}

// Text values of 10, 20 and 5,000 bytes.
const std::string kThreeTexts = ObjectWith(R"("Notes": {"syntax": 2, "values": [)" + TextOfBytes(10) +
                                           ", " + TextOfBytes(20) + ", " + TextOfBytes(5000) + "]}");

// The document is a std::string because it is put together at run time, while the two pointers
// refer to literals that outlive the tests.
struct InfoCase {
    const char *what;
    std::string document;
    const char *attribute;
    uint32_t per_part;
    uint32_t count;
    uint32_t bytes;
};

// GoogleTest finds this overload by argument type and shows the short description when a case
// fails; without it the raw bytes of the structure would be printed.
void PrintTo(const InfoCase &c, std::ostream *out) { *out << c.what; }

class AttributeValueInfo : public ReaderTest, public ::testing::WithParamInterface<InfoCase> {};

// Starting from the marker matters most for the attribute without values: its expected 0 and 0
// must have been written by the call, not left over from initialization.
TEST_P(AttributeValueInfo, CountsAndSizes)
{
    const InfoCase &c = GetParam();
    Load(c.document);
    DirSimSetMaxValuesPerPart(c.per_part);
    uint32_t count = kUntouched;
    uint32_t bytes = kUntouched;
    EXPECT_EQ(0, QMGetAttributeValueInfo(context(), kObject, Wide(c.attribute).c_str(), &count,
                                         &bytes))
        << c.what;
    EXPECT_EQ(c.count, count) << c.what;
    EXPECT_EQ(c.bytes, bytes) << c.what;
    ExpectNoBufferOrBlockOpen();
}

// The byte total is the sum over all parts: 10 + 20 + 5,000 = 5,030 whether the values come
// together, in twos or singly. Four numbers of 4 bytes give 16, split 3 and 1 at three per part.
// For counted bytes each value adds its structure, even the empty one, and "00ff10" adds 3 more.
// The spellings "notes" and "NOTES" also show that the attribute name is matched without regard to
// case.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeValueInfo,
    ::testing::Values(
        InfoCase{"no values", ObjectWith(R"("Empty": {"syntax": 2, "values": []})"), "Empty", 0, 0, 0},
        InfoCase{"10, 20 and 5,000 bytes", kThreeTexts, "Notes", 0, 3, 5030},
        InfoCase{"in parts of two", kThreeTexts, "notes", 2, 3, 5030},
        InfoCase{"in parts of one", kThreeTexts, "NOTES", 1, 3, 5030},
        InfoCase{"numbers", ObjectWith(R"("Levels": [1, 2, 3, 4])"), "Levels", 3, 4, 16},
        InfoCase{"a value of 4,096 bytes", ObjectWith(R"("Big": [)" + TextOfBytes(4096) + "]"), "Big", 0,
                 1, 4096},
        InfoCase{"references",
                 ObjectWith(R"("DM:Policy": [{"flags": 1, "target": "T", "class": null}])"),
                 "DM:Policy", 0, 1, static_cast<uint32_t>(sizeof(DirPolicyReference) + 4)},
        InfoCase{"counted bytes", ObjectWith(R"("Blob": {"syntax": 9, "values": ["00ff10", ""]})"),
                 "Blob", 0, 2, static_cast<uint32_t>(2 * sizeof(DirCountedBytes) + 3)}),
    [](const ::testing::TestParamInfo<InfoCase> &info) {
        // GoogleTest allows only letters, digits and underscores in these names, and they must be
        // unique. The descriptions hold blanks and commas, so the index is used.
        return "Case" + std::to_string(info.index);
    });

using AttributeValueInfoCalls = ReaderTest;

// A failed argument check: the entry trace, then the invalid-parameter
// trace, and no directory call.
TEST_F(AttributeValueInfoCalls, RefusesNullAndEmptyArguments)
{
    // With the object and attribute present, only the bad argument can explain a refusal.
    Load(kThreeTexts);
    uint32_t count = kUntouched;
    uint32_t bytes = kUntouched;
    const QMWCHAR *notes = QM_TEXT("Notes");
    const QMWCHAR *empty = QM_TEXT("");
    // Each call spoils one argument and keeps the other four valid, so no check can hide behind
    // another. The result is the positive Win32 code, unlike the negative directory codes.
    EXPECT_EQ(87, QMGetAttributeValueInfo(context(), kObject, notes, nullptr, &bytes));
    EXPECT_EQ(87, QMGetAttributeValueInfo(context(), kObject, notes, &count, nullptr));
    EXPECT_EQ(87, QMGetAttributeValueInfo(context(), nullptr, notes, &count, &bytes));
    EXPECT_EQ(87, QMGetAttributeValueInfo(context(), kObject, nullptr, &count, &bytes));
    EXPECT_EQ(87, QMGetAttributeValueInfo(context(), empty, notes, &count, &bytes));
    EXPECT_EQ(87, QMGetAttributeValueInfo(context(), kObject, empty, &count, &bytes));
    EXPECT_EQ(kUntouched, count);
    EXPECT_EQ(kUntouched, bytes);
    EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER));
    // Six refused calls with two lines each. The assertion stops the test on any other count,
    // which keeps the index i + 1 below within range.
    ASSERT_EQ(12u, lines().size());
    for (size_t i = 0; i < lines().size(); i += 2) {
        EXPECT_EQ("QMGetAttributeValueInfo : entered\n", lines()[i]);
        EXPECT_EQ("QMGetAttributeValueInfo returning ERROR_INVALID_PARAMETER\n", lines()[i + 1]);
    }
}

TEST_F(AttributeValueInfoCalls, TracesOnlyTheEntryOnSuccess)
{
    Load(kThreeTexts);
    uint32_t count = 0;
    uint32_t bytes = 0;
    ASSERT_EQ(0, QMGetAttributeValueInfo(context(), kObject, QM_TEXT("Notes"), &count, &bytes));
    // Comparing the whole list also rules out an exit line, which is traced on failure.
    EXPECT_EQ(std::vector<std::string>{"QMGetAttributeValueInfo : entered\n"}, lines());
}

// Every value is read once to move on, in a reply read part by part with
// the same buffers.
TEST_F(AttributeValueInfoCalls, ReadsEveryValueOfEveryPart)
{
    Load(kThreeTexts);
    DirSimSetMaxValuesPerPart(2);
    uint32_t count = 0;
    uint32_t bytes = 0;
    ASSERT_EQ(0, QMGetAttributeValueInfo(context(), kObject, QM_TEXT("Notes"), &count, &bytes));
    // Three values at two per part arrive as 2 + 1, hence two reads. The two buffers are allocated
    // once for the whole call, not once per part.
    EXPECT_EQ(2u, DirSimCallCount(DIR_ORDINAL_READ_ENTRY));
    EXPECT_EQ(3u, DirSimCallCount(DIR_ORDINAL_NEXT_VALUE_SIZE));
    EXPECT_EQ(3u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
    EXPECT_EQ(2u, DirSimCallCount(DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER));
    EXPECT_EQ(2u, DirSimCallCount(DIR_ORDINAL_RELEASE_TRANSFER_BUFFER));
}

// The rule is the JSON handed to AddFault. Its skip lets that many calls of the operation succeed
// first, so per_part must split the reply into enough parts for the later call to happen.
struct FaultCase {
    const char *rule;
    uint32_t per_part;
    int32_t result;
    uint32_t count; // when the result is 0
    uint32_t bytes;
};

void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.rule; }

class AttributeValueInfoFaults : public ReaderTest,
                                 public ::testing::WithParamInterface<FaultCase> {};

// A failure leaves both outputs as the caller had them, whatever was
// counted before it.
TEST_P(AttributeValueInfoFaults, GiveTheirCodes)
{
    const FaultCase &c = GetParam();
    Load(kThreeTexts);
    DirSimSetMaxValuesPerPart(c.per_part);
    AddFault(c.rule);
    uint32_t count = kUntouched;
    uint32_t bytes = kUntouched;
    EXPECT_EQ(c.result, QMGetAttributeValueInfo(context(), kObject, QM_TEXT("Notes"), &count,
                                                &bytes))
        << c.rule;
    // The count and bytes of a case are compared only when its result is 0; for a failing case the
    // zeros in the table are mere fillers.
    EXPECT_EQ(c.result == 0 ? c.count : kUntouched, count) << c.rule;
    EXPECT_EQ(c.result == 0 ? c.bytes : kUntouched, bytes) << c.rule;
    ExpectNoBufferOrBlockOpen();
    if (c.result != 0) {
        EXPECT_EQ("QMGetAttributeValueInfo exit : " + HexCode(c.result) + "\n", lines().back());
    }
}

// At one value per part the three texts take three reads, so skip 1 fails the second and skip 2
// the third. At two per part, skip 1 fails NextReplyAttribute on the second part. Values are
// numbered from 0: a fault on value 2 strikes after 30 bytes were counted, and still neither
// output may change.
INSTANTIATE_TEST_SUITE_P(
    Operations, AttributeValueInfoFaults,
    ::testing::Values(
        FaultCase{R"({"operation": "AllocateTransferBuffer", "code": -700})", 0, -700, 0, 0},
        FaultCase{R"({"operation": "AllocateTransferBuffer", "skip": 1, "code": -701})", 0, -701, 0, 0},
        FaultCase{R"({"operation": "ReadEntry", "code": -702})", 0, -702, 0, 0},
        FaultCase{R"({"operation": "ReadEntry", "skip": 1, "code": -703})", 1, -703, 0, 0},
        FaultCase{R"({"operation": "ReadEntry", "skip": 2, "code": -703})", 1, -703, 0, 0},
        FaultCase{R"({"operation": "NextReplyAttribute", "code": -704})", 0, -704, 0, 0},
        FaultCase{R"({"operation": "NextReplyAttribute", "skip": 1, "code": -704})", 2, -704, 0, 0},
        FaultCase{R"({"operation": "NextValueSize", "value": 2, "code": -705})", 0, -705, 0, 0},
        FaultCase{R"({"operation": "NextValueSize", "value": 0, "code": -705})", 0, -705, 0, 0},
        // Not examined: the value is counted all the same.
        FaultCase{R"({"operation": "NextReplyValue", "value": 1, "code": -706})", 0, 0, 3, 5030},
        FaultCase{R"({"operation": "ReplyAttributeCount", "code": -707})", 0, 0, 3, 5030},
        // The stand-in's request then asks for nothing.
        FaultCase{R"({"operation": "RequestAttribute", "code": -708})", 0, DIR_ERR_NO_SUCH_ATTRIBUTE, 0,
                  0}),
    [](const ::testing::TestParamInfo<FaultCase> &info) {
        // The rules are JSON text and cannot serve as test names.
        return "Case" + std::to_string(info.index);
    });

TEST_F(AttributeValueInfoCalls, TracesTheReadError)
{
    // The object exists but holds another attribute, so the read fails over the attribute and not
    // the object.
    Load(ObjectWith(R"("Other": [1])"));
    uint32_t count = kUntouched;
    uint32_t bytes = kUntouched;
    ASSERT_EQ(DIR_ERR_NO_SUCH_ATTRIBUTE,
              QMGetAttributeValueInfo(context(), kObject, QM_TEXT("Notes"), &count, &bytes));
    // The code is traced as unsigned 32-bit hex: -603 is 0x100000000 - 0x25B = 0xFFFFFDA5. The
    // failing step is named first, and the common exit line comes last.
    EXPECT_TRUE(Traced("QMGetAttributeValueInfo:DSRead Error : 0xFFFFFDA5\n"));
    EXPECT_EQ("QMGetAttributeValueInfo exit : 0xFFFFFDA5\n", lines().back());
    EXPECT_EQ(kUntouched, count);
    EXPECT_EQ(kUntouched, bytes);
}

TEST_F(AttributeValueInfoCalls, NoSuchObject)
{
    Load(kThreeTexts);
    uint32_t count = kUntouched;
    uint32_t bytes = kUntouched;
    // Only the object's name is wrong here; the attribute exists on the loaded object.
    EXPECT_EQ(DIR_ERR_NO_SUCH_OBJECT,
              QMGetAttributeValueInfo(context(), QM_TEXT("CN=Gone.O=Corp"), QM_TEXT("Notes"), &count,
                                      &bytes));
    EXPECT_EQ(kUntouched, count);
}

} // namespace
