// QMGetAttributeValue under faults: every directory operation that it calls
// failing in turn, refused value blocks, failed size queries, and packed
// values that reach the end of the area. Nothing may be left open and
// nothing written past the area.
#include <cstring>
#include <string>
#include <vector>

#include "attribute_support.h"
#include "hex_text.h"

namespace {

const char kDirectory[] = R"({ "tree": "T", "objects": [
  { "name": "CN=Multi.O=T", "attributes": {
      "Names": { "syntax": 2, "values": ["one", "two", "three"], "values_per_part": 2 },
      "Blobs": { "syntax": 9, "values": ["01", "0203", "040506"], "values_per_part": 2 },
      "Texts": ["A", "ABCDEFGH"],
      "Wide Numbers": [305419896, 2596069104] } }
] })";

const QMWCHAR kMulti[] = QM_TEXT("CN=Multi.O=T");
constexpr int32_t kFault = -777;

// The values of a packed counted-bytes area, as hex, up to the zeroes
// behind the last one.
std::vector<std::string> CountedValuesOf(const void *start, size_t bytes)
{
    const uint8_t *area = static_cast<const uint8_t *>(start);
    std::vector<std::string> values;
    size_t at = 0;
    while (bytes - at >= 4) {
        uint32_t length = NumberAt(area + at);
        if (length == 0 || length > bytes - at - 4) break;
        values.push_back(Hex(area + at + 4, length));
        at += 4 + length;
    }
    return values;
}

class AttributeFaultTest : public ::testing::Test {
public:
    void SetUp() override
    {
        DirSimSetMaxValuesPerPart(0);
        LoadDirectory(kDirectory);
        before_ = OpenResources::Now();
    }
    void TearDown() override
    {
        DirSimClearFaults();
#if !defined(_WIN32)
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
#endif
        ExpectNothingLeftOpen(before_, buffers_kept_);
    }

    void AddFault(const std::string &rule)
    {
        ASSERT_EQ(0, DirSimAddFault(rule.c_str())) << rule << ": " << DirSimLastError();
    }

    int32_t Read(const char *attribute, bool packed, GuardedArea &area)
    {
        TestContext context(QM_TEXT("T"));
        DirSimResetCounters();
        QmString name = Wide(attribute);
        int32_t result = QMGetAttributeValue(context.get(), kMulti, name.c_str(), packed ? 1u : 0u,
                                             area.size(), area.data());
        EXPECT_TRUE(area.CanariesIntact()) << "written past the area";
        return result;
    }

    // Buffers that a refused release left open, which the directory keeps.
    void Keep(uint32_t buffers) { buffers_kept_ += buffers; }

protected:
    OpenResources before_;
    uint32_t buffers_kept_ = 0;
};

// Each operation fails in turn. "Names" and "Blobs" hold three values in
// two reply parts (two, then one); `values` lists the indices of the
// values that stand in the area afterwards.
struct FaultCase {
    const char *what;
    const char *rule; // the fault rule's fields after the operation
    const char *operation;
    int32_t result;
    std::vector<int> values;
    uint32_t releases;     // ReleaseTransferBuffer calls
    uint32_t buffers_kept; // left open by a release that the directory refused
};

const FaultCase kFaultCases[] = {
    {"reply buffer refused", "", "AllocateTransferBuffer", kFault, {}, 0, 0},
    {"request buffer refused", R"("skip": 1, "count": 1,)", "AllocateTransferBuffer", kFault, {}, 1, 0},
    {"request not prepared", "", "PrepareRequest", 0, {0, 1, 2}, 2, 0},
    {"attribute not requested", "", "RequestAttribute", DIR_ERR_NO_SUCH_ATTRIBUTE, {}, 2, 0},
    {"first part not read", "", "ReadEntry", kFault, {}, 2, 0},
    {"second part not read", R"("skip": 1,)", "ReadEntry", kFault, {0, 1}, 2, 0},
    {"attribute count not given", "", "ReplyAttributeCount", 0, {0, 1, 2}, 2, 0},
    {"first attribute not given", "", "NextReplyAttribute", kFault, {}, 2, 0},
    {"second part's attribute not given", R"("skip": 1,)", "NextReplyAttribute", kFault, {0, 1}, 2, 0},
    {"first size not given", R"("value": 0,)", "NextValueSize", kFault, {}, 2, 0},
    {"last size not given", R"("value": 2,)", "NextValueSize", kFault, {0, 1}, 2, 0},
    {"first value not read", R"("value": 0,)", "NextReplyValue", 0, {1, 2}, 2, 0},
    {"last value of the first part not read", R"("value": 1,)", "NextReplyValue", kFault, {0}, 2, 0},
    {"last value not read", R"("value": 2,)", "NextReplyValue", kFault, {0, 1}, 2, 0},
    {"no value read", "", "NextReplyValue", kFault, {}, 2, 0},
    {"request not released", R"("count": 1,)", "ReleaseTransferBuffer", 0, {0, 1, 2}, 2, 1},
    {"neither released", "", "ReleaseTransferBuffer", 0, {0, 1, 2}, 2, 2},
};

void RunFaultCases(AttributeFaultTest &test, const char *attribute,
                   const std::vector<std::string> &all_values,
                   std::vector<std::string> (*values_of)(const void *, size_t))
{
    for (const FaultCase &c : kFaultCases) {
        SCOPED_TRACE(std::string(attribute) + ": " + c.what);
        DirSimClearFaults();
        const OpenResources before = OpenResources::Now();
        test.AddFault(std::string("{ \"operation\": \"") + c.operation + "\", " + c.rule +
                      " \"code\": " + std::to_string(kFault) + " }");
        GuardedArea area(64, 0xFF);
        EXPECT_EQ(c.result, test.Read(attribute, true, area));
        std::vector<std::string> expected;
        for (int index : c.values) expected.push_back(all_values[index]);
        EXPECT_EQ(expected, values_of(area.data(), area.size()));
        EXPECT_EQ(c.releases, DirSimCallCount(DIR_ORDINAL_RELEASE_TRANSFER_BUFFER));
        ExpectNothingLeftOpen(before, c.buffers_kept);
        test.Keep(c.buffers_kept);
    }
}

TEST_F(AttributeFaultTest, EveryOperationFailingInTurnText)
{
    RunFaultCases(*this, "Names", {"one", "two", "three"}, NameListOf);
}

TEST_F(AttributeFaultTest, EveryOperationFailingInTurnCountedBytes)
{
    RunFaultCases(*this, "Blobs", {"01", "0203", "040506"}, CountedValuesOf);
}

#if !defined(_WIN32)
// A counted-bytes value whose block the local heap refuses cannot be read:
// the call ends with 8 rather than returning 0 with the value missing.
TEST_F(AttributeFaultTest, RefusedValueBlockEndsTheReadWith8)
{
    struct Case {
        const char *what;
        uint32_t blocks_given;
        bool packed;
        std::vector<std::string> values;
        uint32_t reads;
    };
    const Case cases[] = {
        {"first block refused, packed", 0, true, {}, 0},
        {"second block refused, packed", 1, true, {"01"}, 1},
        {"third block refused, packed", 2, true, {"01", "0203"}, 2},
        {"first block refused, single", 0, false, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, c.blocks_given, 1);
        GuardedArea area(64, 0xFF);
        EXPECT_EQ(8, Read("Blobs", c.packed, area));
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
        EXPECT_EQ(c.values, CountedValuesOf(area.data(), area.size()));
        EXPECT_EQ(c.reads, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
        EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP) - before_.local_blocks);
    }
}
#endif

// Without a size the room test means nothing: a failed size query ends the
// read with its code before anything is written for that value. "A" takes
// 4 bytes of the 8, so the 18 bytes of "ABCDEFGH" would not fit.
TEST_F(AttributeFaultTest, FailedSizeQueryEndsTheReadWithItsCode)
{
    struct Case {
        const char *what;
        int value;
        bool packed;
        uint32_t size;
        std::vector<std::string> names;
        uint32_t reads;
    };
    const Case cases[] = {
        {"second value, packed", 1, true, 8, {"A"}, 1},
        {"first value, packed", 0, true, 8, {}, 0},
        {"first value, single, small area", 0, false, 2, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DirSimClearFaults();
        AddFault(R"({ "operation": "NextValueSize", "value": )" + std::to_string(c.value) +
                 R"(, "code": -777 })");
        GuardedArea area(c.size, 0xFF);
        EXPECT_EQ(kFault, Read("Texts", c.packed, area));
        EXPECT_EQ(c.names, NameListOf(area.data(), area.size()));
        EXPECT_EQ(c.reads, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
    }
}

// A packed number has no zero unit of its own when neither half is zero:
// it is measured up to the end of the area and no further, the room stops
// at 0, and the next value gets 122 from the room test.
TEST_F(AttributeFaultTest, PackedValueWithoutZeroUnitStopsAtTheAreasEnd)
{
    struct Case {
        uint32_t size;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {4, {0x78, 0x56, 0x34, 0x12}},
        {5, {0x78, 0x56, 0x34, 0x12, 0x00}},
        {7, {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("area of " + std::to_string(c.size));
        GuardedArea area(c.size, 0xFF);
        EXPECT_EQ(122, Read("Wide Numbers", true, area));
        EXPECT_EQ(0, std::memcmp(c.bytes.data(), area.data(), c.size));
        EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
    }
}

// The measure of a packed value looks for its zero unit within the area:
// a zero unit that the zero-fill left right behind the number ends it.
TEST_F(AttributeFaultTest, PackedNumberIsMeasuredAsAWideString)
{
    // 78 56 34 12 and the zero unit behind it take 6 bytes; the second
    // number fits in the 4 left and, without a zero unit, takes them all.
    GuardedArea area(10, 0xFF);
    EXPECT_EQ(0, Read("Wide Numbers", true, area));
    const uint8_t expected[] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0xF0, 0xDE, 0xBC, 0x9A};
    EXPECT_EQ(0, std::memcmp(expected, area.data(), sizeof(expected)));
    EXPECT_EQ(2u, DirSimCallCount(DIR_ORDINAL_NEXT_REPLY_VALUE));
}

} // namespace
