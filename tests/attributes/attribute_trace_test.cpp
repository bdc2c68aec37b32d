// The trace texts of QMGetAttributeValue, through the diagnostic library's
// sink. The other suites of this program run with the trace going nowhere.
#include <string>
#include <vector>

#include "attribute_support.h"
#include "trace_lines.h"

namespace {

// Keeps the trace of every other case off stderr.
class QuietTrace : public ::testing::Environment {
public:
    // Runs once before the first test of the program, so a case that sets no sink of its own
    // traces into DiscardTrace.
    void SetUp() override { QMSetTraceSink(DiscardTrace, nullptr); }
    void TearDown() override { QMSetTraceSink(nullptr, nullptr); }
};
// The variable exists for its initialiser: it registers the environment before main starts the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const ::testing::Environment *const kQuietTrace =
    ::testing::AddGlobalTestEnvironment(new QuietTrace);

const char kDirectory[] = R"({ "tree": "T", "objects": [
  { "name": "CN=Values.O=T", "attributes": {
      "Text": ["ABC", "DEFGH"],
      "B\u00fcro": ["x"] } }
] })";

const std::string kEntered = "QMGetAttributeValue for Text: entered\n";
const std::string kInvalid = "QMGetAttributeValue returning ERROR_INVALID_PARAMETER\n";

class AttributeTraceTest : public ::testing::Test {
protected:
    void SetUp() override { LoadDirectory(kDirectory); }
    // Fault rules are held outside the fixture, so they are dropped here even when an ASSERT
    // leaves the test body early.
    void TearDown() override { DirSimClearFaults(); }

    TraceCollector trace_;
};

// Null arguments are refused before the entered line, empty names after it. Negative results are
// traced as 32-bit two's complement: -601 becomes 0xFFFFFDA7. Success adds no exit line.
TEST_F(AttributeTraceTest, TextsOfEachPath)
{
    struct Case {
        const char *what;
        const char *fault; // a fault rule, or empty
        const QMWCHAR *object;
        const QMWCHAR *attribute;
        bool null_buffer;
        // Bytes, not units: "ABC" with its zero unit takes 8, so an area of 7 gives 122.
        uint32_t size;
        int32_t result;
        std::vector<std::string> lines;
    };
    const QMWCHAR *values = QM_TEXT("CN=Values.O=T");
    const QMWCHAR *text = QM_TEXT("Text");
    const Case cases[] = {
        {"success", "", values, text, false, 64, 0, {kEntered}},
        {"null buffer", "", values, text, true, 64, 87, {kInvalid}},
        {"null object", "", nullptr, text, false, 64, 87, {kInvalid}},
        {"null attribute", "", values, nullptr, false, 64, 87, {kInvalid}},
        {"empty object", "", QM_TEXT(""), text, false, 64, 87, {kEntered, kInvalid}},
        {"empty attribute", "", values, QM_TEXT(""), false, 64, 87,
         {"QMGetAttributeValue for : entered\n", kInvalid}},
        {"no such object", "", QM_TEXT("CN=None.O=T"), text, false, 64, -601,
         {kEntered, "QMGetAttributeValue:DSRead Error : 0xFFFFFDA7\n",
          "QMGetAttributeValue exit : 0xFFFFFDA7\n"}},
        {"no such attribute", "", values, QM_TEXT("Nothing"), false, 64, -603,
         {"QMGetAttributeValue for Nothing: entered\n",
          "QMGetAttributeValue:DSRead Error : 0xFFFFFDA5\n",
          "QMGetAttributeValue exit : 0xFFFFFDA5\n"}},
        {"value too large", "", values, text, false, 7, 122,
         {kEntered, "QMGetAttributeValue exit : 0x7A\n"}},
        {"no transfer buffer", R"({ "operation": "AllocateTransferBuffer", "code": -150 })", values,
         text, false, 64, -150, {kEntered, "QMGetAttributeValue exit : 0xFFFFFF6A\n"}},
        {"attribute not delivered", R"({ "operation": "NextReplyAttribute", "code": -765 })",
         values, text, false, 64, -765, {kEntered, "QMGetAttributeValue exit : 0xFFFFFD03\n"}},
        {"first value unreadable", R"({ "operation": "NextReplyValue", "value": 0, "code": -1 })",
         values, text, false, 64, 0, {kEntered}},
        {"attribute name outside ASCII", "", values, QM_TEXT("B\u00fcro"), false, 64, 0,
         {"QMGetAttributeValue for B\xC3\xBCro: entered\n"}},
    };
    TestContext context(QM_TEXT("T"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A rule left from the previous row would otherwise fail this row's call too.
        DirSimClearFaults();
        if (c.fault[0] != 0) {
            ASSERT_EQ(0, DirSimAddFault(c.fault)) << DirSimLastError();
        }
        // Cleared last before the call, so that only this row's lines are compared.
        trace_.Clear();
        GuardedArea area(c.size);
        // The 1 asks for packed values, so an unreadable first value still leaves the second to
        // return and the result stays 0.
        EXPECT_EQ(c.result, QMGetAttributeValue(context.get(), c.object, c.attribute, 1, c.size,
                                                c.null_buffer ? nullptr : area.data()));
        // Compares the whole list in order, so an extra line fails as well as a missing one.
        EXPECT_EQ(c.lines, trace_.Lines());
    }
}

} // namespace
