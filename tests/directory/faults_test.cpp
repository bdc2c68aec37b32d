// Fault rules and call counters.
#include <atomic>
#include <thread>

#include "directory_support.h"

namespace {

// Drives the directory operations with fault rules in force and checks which call fails, with what
// code, and what is left behind. The fixture loads kTree before each test; a test then adds rules
// as JSON and makes calls directly or through Reader, whose destructor gives back its context and
// buffers before TearDown counts what is still open. Rules and call counters are shared by all
// contexts of the process, so each test depends on the order and number of its calls. In kTree,
// Many of WS1 has five values at two a part, which gives the parts m0 m1, m2 m3 and m4.
const char *const kTree = R"({
  "tree": "FAULTS",
  "objects": [
    { "name": "CN=WS1.O=Corp", "attributes": {
        "Many": { "syntax": 2, "values_per_part": 2, "values": ["m0", "m1", "m2", "m3", "m4"] },
        "Other": ["o0", "o1"] } },
    { "name": "CN=WS2.O=Corp", "attributes": { "Many": ["w0"] } }
  ]
})";

// Objects local to a test body are destroyed before TearDown runs, so its count of open contexts
// and buffers catches only what a test really left open.
class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override { LoadDirectory(kTree); }
    void TearDown() override
    {
        // A rule without a count never runs out, so it has to be removed here.
        DirSimClearFaults();
        ExpectDirectoryClosed();
    }
    // The assertion returns from this helper only: after a refused rule the test is marked failed
    // but still runs on without the rule.
    static void AddFault(const std::string &rule)
    {
        ASSERT_EQ(0, DirSimAddFault(rule.c_str())) << DirSimLastError();
    }
};

// The codes of n NormalizeName calls in a row.
std::vector<int32_t> NormalizeCodes(DirContext context, const QMWCHAR *name, int n)
{
    std::vector<int32_t> codes;
    QMWCHAR out[QM_NAME_UNITS];
    // Only the codes are kept; each call overwrites out. Element i belongs to call i + 1, which
    // lets a caller line the result up with a rule's skip and count.
    for (int i = 0; i < n; ++i) codes.push_back(NormalizeName(context, name, out));
    return codes;
}

// Each case puts one rule in force and makes five calls. With skip 1 and count 2 the first call
// passes, the second and third fail, and the rule is then used up, which gives 0, -700, -700, 0,
// 0.
TEST_F(FaultsTest, SkipAndCountChooseTheFailingCalls)
{
    struct Case {
        // An operation is given by name, by number (1031 reaches NormalizeName here) or as "*".
        // Object names match without regard to case. A rule with an attribute does not match
        // NormalizeName, which works on no attribute.
        const char *rule;
        std::vector<int32_t> codes;
    } cases[] = {
        {R"({"operation": "NormalizeName", "code": -700})", {-700, -700, -700, -700, -700}},
        {R"({"operation": "NormalizeName", "code": -700, "skip": 2})", {0, 0, -700, -700, -700}},
        {R"({"operation": "NormalizeName", "code": -700, "count": 2})", {-700, -700, 0, 0, 0}},
        {R"({"operation": "NormalizeName", "code": -700, "skip": 1, "count": 2})", {0, -700, -700, 0, 0}},
        {R"({"operation": 1031, "code": -701, "skip": 4})", {0, 0, 0, 0, -701}},
        {R"({"operation": "ReadEntry", "code": -702})", {0, 0, 0, 0, 0}},
        {R"({"operation": "NormalizeName", "object": "cn=ws1.o=CORP", "code": -703, "count": 1})",
         {-703, 0, 0, 0, 0}},
        {R"({"operation": "NormalizeName", "object": "CN=WS2.O=Corp", "code": -703})", {0, 0, 0, 0, 0}},
        {R"({"operation": "NormalizeName", "attribute": "Many", "code": -704})", {0, 0, 0, 0, 0}},
        {R"({"operation": "*", "code": -705, "skip": 3, "count": 1})", {0, 0, 0, -705, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // Opened before the rule is added, or the calls that set the context up would use up part
        // of the "*" rule's skip of 3 and the failure would come before the fourth NormalizeName.
        TestContext context(QM_TEXT("FAULTS"));
        // Rules add up, so one without a count from an earlier case would still fail the calls of
        // this one.
        DirSimClearFaults();
        AddFault(c.rule);
        EXPECT_EQ(c.codes, NormalizeCodes(context.get(), QM_TEXT("CN=WS1.O=Corp"), 5));
    }
}

// Each rule has count 1 and so hits exactly the next call of its operation; later calls of the
// same operation can then be used to look at the state.
TEST_F(FaultsTest, FailedCallWritesNothing)
{
    TestContext context(QM_TEXT("FAULTS"));
    AddFault(R"({"operation": "NormalizeName", "code": -710, "count": 1})");
    AddFault(R"({"operation": "FindBoundingContainer", "code": -711, "count": 1})");
    AddFault(R"({"operation": "ReadContextSetting", "code": -712, "count": 1})");
    // The area starts filled with 0xEE. The three failing calls share it, so one check at the end
    // shows that none of them wrote a byte.
    GuardedArea out(QM_NAME_BYTES);
    EXPECT_EQ(-710, NormalizeName(context.get(), QM_TEXT("CN=WS1.O=Corp"), out.wide()));
    EXPECT_EQ(-711, FindBoundingContainer(context.get(), QM_TEXT("CN=WS1.O=Corp"), out.wide()));
    EXPECT_EQ(-712, ReadContextSetting(context.get(), CONTEXT_KEY_TREE_NAME, out.data()));
    EXPECT_TRUE(out.AllBytesAre(0xEE));

    // Nothing taken: no context, no buffer.
    AddFault(R"({"operation": "OpenDirectoryContext", "code": -328, "count": 1})");
    AddFault(R"({"operation": "AllocateTransferBuffer", "code": -713, "count": 1})");
    // The context of this test is already open, so the count is compared with its earlier value
    // and not with zero.
    const uint32_t contexts = DirSimOpenContexts();
    EXPECT_EQ(-328, OpenDirectoryContext());
    EXPECT_EQ(contexts, DirSimOpenContexts());
    // A value that is neither zero nor a real result, so that a write of either kind would show.
    DirBuffer buffer = 0xDEADBEEF;
    EXPECT_EQ(-713, AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &buffer));
    EXPECT_EQ(0xDEADBEEFu, buffer);
    EXPECT_EQ(0u, DirSimOpenBuffers());

    // A refused WriteContextSetting leaves the setting.
    AddFault(R"({"operation": "WriteContextSetting", "code": -714, "count": 1})");
    EXPECT_EQ(-714, WriteContextSetting(context.get(), CONTEXT_KEY_TREE_NAME, QM_TEXT("Other")));
    QMWCHAR tree[QM_NAME_UNITS];
    // The rule on ReadContextSetting was spent by the call above, so this one goes through and
    // shows the stored name.
    EXPECT_EQ(0, ReadContextSetting(context.get(), CONTEXT_KEY_TREE_NAME, tree));
    EXPECT_EQ("FAULTS", Narrow(tree));
}

TEST_F(FaultsTest, FirstRuleAddedGivesTheCodeAndEveryMatchingRuleCounts)
{
    TestContext context(QM_TEXT("FAULTS"));
    AddFault(R"({"operation": "NormalizeName", "code": -720, "count": 1})");
    AddFault(R"({"operation": "NormalizeName", "code": -721, "count": 2})");
    // The skip is used up by calls 1 and 2 although other rules gave their codes. Were only
    // unanswered calls counted, calls 3 and 4 would be skipped and -722 would come at call 5.
    AddFault(R"({"operation": "*", "code": -722, "skip": 2, "count": 1})");
    // Call 1: all fire, the first wins. Call 2: the second rule's last.
    // Call 3: only the third is left. Call 4: none.
    EXPECT_EQ((std::vector<int32_t>{-720, -721, -722, 0}),
              NormalizeCodes(context.get(), QM_TEXT("CN=WS1.O=Corp"), 4));
}

// Runs the same ten calls ten times and fails a different one each time. Row n of the table is the
// round in which call n fails, column k the code of call k, so F stands on the diagonal and the
// rest of a row shows how the later calls react.
TEST_F(FaultsTest, StarFailsTheNthCallOfAnyKind)
{
    // F is the injected code, H what a call returns for a context or buffer that was never
    // obtained.
    constexpr int32_t F = -730, H = DIRSIM_ERR_BAD_HANDLE;
    // The calls of one attribute read, as the library makes them, and what
    // each returns when the rule fails call n.
    const std::vector<int32_t> expected[] = {
        {F, H, 0, 0, H, H, H, 0, 0, H}, // no context
        {0, F, 0, 0, 0, 0, DIRSIM_ERR_UNKNOWN_TREE, 0, 0, 0},
        {0, 0, F, 0, 0, 0, H, 0, H, 0}, // no reply buffer
        {0, 0, 0, F, H, H, H, H, 0, 0}, // no request buffer
        {0, 0, 0, 0, F, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, F, DIR_ERR_NO_SUCH_ATTRIBUTE, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, F, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, F, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, F, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, F},
    };
    for (uint32_t n = 0; n < 10; ++n) {
        SCOPED_TRACE(testing::Message() << "call " << n << " fails");
        DirSimClearFaults();
        // "*" counts every operation, so skip n with count 1 hits call n alone. An operation added
        // to or moved in the sequence below shifts the columns and needs the table changed with
        // it.
        AddFault(R"({"operation": "*", "code": -730, "count": 1, "skip": )" + std::to_string(n) + "}");
        std::vector<int32_t> codes;
        const DirContext context = OpenDirectoryContext();
        // A handle's value is not fixed, so success is recorded as 0. A failed open leaves the
        // negative code in context, and the calls that take a context then return H, as row 0
        // expects.
        codes.push_back(context > 0 ? 0 : context);
        codes.push_back(WriteContextSetting(context, CONTEXT_KEY_TREE_NAME, QM_TEXT("FAULTS")));
        // Zero stays in place when the allocation is refused, and the later calls answer it with
        // H.
        DirBuffer reply = 0, request = 0;
        codes.push_back(AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply));
        codes.push_back(AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request));
        codes.push_back(PrepareRequest(context, DIR_REQUEST_READ, request));
        // When this call is the one refused, the request names no attribute and ReadEntry reports
        // that there is no such attribute (row 5).
        codes.push_back(RequestAttribute(context, request, QM_TEXT("Other")));
        int32_t iteration = DIR_ITERATION_START;
        codes.push_back(ReadEntry(context, QM_TEXT("CN=WS1.O=Corp"), 1, 0, request, &iteration, reply));
        codes.push_back(ReleaseTransferBuffer(request));
        codes.push_back(ReleaseTransferBuffer(reply));
        codes.push_back(CloseDirectoryContext(context));
        EXPECT_EQ(expected[n], codes);

        // A refused release or close leaves its resource open.
        EXPECT_EQ(n == 7 || n == 8 ? 1u : 0u, DirSimOpenBuffers());
        // In round 0 no context was opened, so only the refused close of round 9 leaves one.
        EXPECT_EQ(n == 9 ? 1u : 0u, DirSimOpenContexts());
        DirSimClearFaults();
        // Give back what the refused call left open, or the counts of the next round would start
        // at one.
        if (n == 7) ReleaseTransferBuffer(request);
        if (n == 8) ReleaseTransferBuffer(reply);
        if (n == 9) CloseDirectoryContext(context);
    }
}

// Value 3 is the second value of the second part, counting m0 as 0. If the index began again in
// each part, no part of two values would ever reach 3 and the rule would not fire.
TEST_F(FaultsTest, ValueIndexCountsAcrossParts)
{
    AddFault(R"({"operation": "NextReplyValue", "object": "cn=ws1.o=corp", "attribute": "MANY",
                 "value": 3, "code": -740})");
    Reader reader(QM_TEXT("FAULTS"));
    reader.Request({"Many"});
    int32_t iteration = DIR_ITERATION_START;
    std::vector<std::string> values;
    std::vector<int32_t> codes;
    do {
        ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=WS1.O=Corp"), 1, 0, reader.request(),
                               &iteration, reader.reply()));
        QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
        uint32_t count = 0, syntax = 0;
        ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
        for (uint32_t v = 0; v < count; ++v) {
            // A new area for each value, so the 0xEE check speaks of this call alone.
            GuardedArea block(16);
            const int32_t code = NextReplyValue(reader.context(), reader.reply(), syntax, block.data());
            codes.push_back(code);
            values.push_back(code == 0 ? Narrow(block.wide()) : "failed");
            if (code != 0) {
                EXPECT_TRUE(block.AllBytesAre(0xEE));
            }
        }
    } while (iteration != DIR_ITERATION_START);
    // The failed value was passed over: the next call gave the next value.
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0, -740, 0}), codes);
    EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2", "failed", "m4"}), values);

    // The same rule never matches another object or attribute.
    std::vector<Part> parts;
    // The rule has no count and is still in force during both reads, which fetch their values
    // through NextReplyValue as well.
    ASSERT_EQ(0, reader.ReadAll("CN=WS1.O=Corp", {"Other"}, parts));
    ASSERT_EQ(0, reader.ReadAll("CN=WS2.O=Corp", {"Many"}, parts));
}

// A failed NextValueSize or NextReplyAttribute keeps its place in the reply: the same call made
// again gives the size or attribute that was refused.
TEST_F(FaultsTest, FailedMeasureAndAttributeDoNotMoveOn)
{
    AddFault(R"({"operation": "NextValueSize", "value": 0, "code": -750, "count": 1})");
    AddFault(R"({"operation": "NextReplyAttribute", "attribute": "Other", "code": -751, "count": 1})");
    Reader reader(QM_TEXT("FAULTS"));
    reader.Request({"Many", "Other"});
    int32_t iteration = DIR_ITERATION_START;
    // With 0 here the values_per_part of the file still holds: Many of WS1 comes in parts of two
    // below.
    DirSimSetMaxValuesPerPart(0);
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=WS2.O=Corp"), 1, 0, reader.request(),
                           &iteration, reader.reply()));
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
    // 777 marks size, so the check after the failed call can tell that it was not written.
    uint32_t count = 0, syntax = 0, size = 777;
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    EXPECT_EQ(-750, NextValueSize(reader.context(), reader.reply(), syntax, &size));
    EXPECT_EQ(777u, size);
    ASSERT_EQ(0, NextValueSize(reader.context(), reader.reply(), syntax, &size));
    QMWCHAR value[8];
    ASSERT_EQ(0, NextReplyValue(reader.context(), reader.reply(), syntax, value));
    EXPECT_EQ("w0", Narrow(value));
    // WS2 has no "Other": the rule's attribute is not in this reply.
    EXPECT_EQ(DIRSIM_ERR_NO_MORE, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));

    // The request is used again without being prepared anew. The rule on "Other" is still unspent,
    // since the WS2 reply had no such attribute to match.
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=WS1.O=Corp"), 1, 0, reader.request(),
                           &iteration, reader.reply()));
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    EXPECT_EQ("Many", Narrow(name));
    // Many is split (two a part), so Other waits for a later part.
    while (iteration != DIR_ITERATION_START) {
        // Each read refills the reply, whatever was left untaken in it. The loop ends with the
        // third part, which holds m4 and then Other.
        ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=WS1.O=Corp"), 1, 0, reader.request(),
                               &iteration, reader.reply()));
    }
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    EXPECT_EQ("Many", Narrow(name));
    // The value m4 was not taken; asking for the next attribute passes over it. The refusal leaves
    // Other as the next one.
    EXPECT_EQ(-751, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    EXPECT_EQ("Other", Narrow(name));
}

// Skip 1 lets the first part through and fails the second call. The third call then has to bring
// m2 and m3; had the failed call moved the read on, m4 would come instead and two values would be
// lost.
TEST_F(FaultsTest, FailedReadLeavesTheReadAsItWas)
{
    AddFault(R"({"operation": "ReadEntry", "object": "CN=WS1.O=Corp", "attribute": "many",
                 "code": -760, "skip": 1, "count": 1})");
    Reader reader(QM_TEXT("FAULTS"));
    reader.Request({"Many"});
    int32_t iteration = DIR_ITERATION_START;
    Part part;
    ASSERT_EQ(0, reader.ReadPart("CN=WS1.O=Corp", iteration, part));
    EXPECT_EQ((Part{{"Many", 2, {"m0", "m1"}}}), part);
    // Kept to compare after the failure: the handle is what lets the next call carry on with the
    // same read.
    const int32_t handle = iteration;
    // The second call fails and changes neither the handle nor the read.
    EXPECT_EQ(-760, ReadEntry(reader.context(), QM_TEXT("CN=WS1.O=Corp"), 1, 0, reader.request(),
                              &iteration, reader.reply()));
    EXPECT_EQ(handle, iteration);
    ASSERT_EQ(0, reader.ReadPart("CN=WS1.O=Corp", iteration, part));
    EXPECT_EQ((Part{{"Many", 2, {"m2", "m3"}}}), part);
    ASSERT_EQ(0, reader.ReadPart("CN=WS1.O=Corp", iteration, part));
    EXPECT_EQ((Part{{"Many", 2, {"m4"}}}), part);
    EXPECT_EQ(DIR_ITERATION_START, iteration);

    // A fresh read that fails leaves -1 and no read behind.
    DirSimClearFaults();
    AddFault(R"({"operation": "ReadEntry", "code": -761, "count": 1})");
    // The iteration went in as DIR_ITERATION_START, as the part before was the last, so this call
    // begins a new read.
    EXPECT_EQ(-761, reader.ReadPart("CN=WS1.O=Corp", iteration, part));
    EXPECT_EQ(DIR_ITERATION_START, iteration);
}

// The calls on a reply name no object, and NextValueSize no attribute either; a rule is matched
// against the read that filled the buffer and the attribute last taken from it. Both rules have no
// count and stay in force throughout.
TEST_F(FaultsTest, ReplyRulesMatchTheReadThatFilledTheReply)
{
    AddFault(R"({"operation": "ReplyAttributeCount", "object": "CN=WS2.O=Corp", "code": -770})");
    AddFault(R"({"operation": "NextValueSize", "attribute": "Other", "code": -771})");
    Reader reader(QM_TEXT("FAULTS"));
    uint32_t count = 5;
    // An empty reply belongs to no read: the object rule does not match.
    EXPECT_EQ(0, ReplyAttributeCount(reader.context(), reader.reply(), &count));
    std::vector<Part> parts;
    // This walk calls both operations under a rule, but for WS1 and Many, so neither rule matches.
    EXPECT_EQ(0, reader.ReadAll("CN=WS1.O=Corp", {"Many"}, parts));
    reader.Request({"Many"});
    int32_t iteration = DIR_ITERATION_START;
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=WS2.O=Corp"), 1, 0, reader.request(),
                           &iteration, reader.reply()));
    // Set again because the successful count above overwrote it; 5 must survive the failing call.
    count = 5;
    EXPECT_EQ(-770, ReplyAttributeCount(reader.context(), reader.reply(), &count));
    EXPECT_EQ(5u, count);

    reader.Request({"Other"});
    // Filling the same buffer from WS1 also changes the object that the reply rules see.
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=WS1.O=Corp"), 1, 0, reader.request(),
                           &iteration, reader.reply()));
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
    uint32_t values = 0, syntax = 0, size = 0;
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &values, &syntax));
    EXPECT_EQ(-771, NextValueSize(reader.context(), reader.reply(), syntax, &size));
}

TEST_F(FaultsTest, RulesFromTheDirectoryFile)
{
    LoadDirectory(R"({ "tree": "FAULTS",
        "objects": [ { "name": "CN=A", "attributes": { "X": 1 } } ],
        "faults": [ { "operation": "ReadEntry", "object": "CN=A", "code": -603 },
                    { "operation": "FindBoundingContainer", "code": -780, "skip": 1 } ] })");
    // Opened after the load; the same context then serves through the unloading and both later
    // loads.
    Reader reader(QM_TEXT("FAULTS"));
    std::vector<Part> parts;
    EXPECT_EQ(-603, reader.ReadAll("CN=A", {"X"}, parts));
    QMWCHAR out[QM_NAME_UNITS];
    // Skip 1 works in a file as in an added rule: the first call passes, the second gets -780.
    EXPECT_EQ(0, FindBoundingContainer(reader.context(), QM_TEXT("CN=A"), out));
    EXPECT_EQ(-780, FindBoundingContainer(reader.context(), QM_TEXT("CN=A"), out));
    DirSimClearFaults();
    // Clearing removes the file's rules but not its objects, so the same read now succeeds.
    EXPECT_EQ(0, reader.ReadAll("CN=A", {"X"}, parts));

    // Unloading drops the rules as well.
    LoadDirectory(R"({ "tree": "FAULTS", "objects": [ { "name": "CN=A", "attributes": { "X": 1 } } ],
        "faults": [ { "operation": "ReadEntry", "code": -790 } ] })");
    EXPECT_EQ(-790, reader.ReadAll("CN=A", {"X"}, parts));
    DirSimUnloadAll();
    const std::string again = R"({ "tree": "FAULTS", "objects": [ { "name": "CN=A", "attributes": { "X": 1 } } ] })";
    // The same tree without a "faults" list: a rule left over from the earlier load would still
    // give -790 in the read below.
    ASSERT_EQ(0, DirSimLoadJson(again.data(), again.size()));
    EXPECT_EQ(0, reader.ReadAll("CN=A", {"X"}, parts));
}

TEST_F(FaultsTest, MalformedRulesAreRefused)
{
    struct Case {
        const char *rule;
        // Text that the error must contain, not the whole of it. The unclosed rule is 37
        // characters long, so the error is placed at column 38, just past the end, where the brace
        // is missing.
        const char *message;
    } cases[] = {
        {R"({"code": -1})", "\"operation\" missing"},
        {R"({"operation": "ReadEntry"})", "\"code\" missing"},
        {R"({"operation": "ReadEntries", "code": -1})", "unknown operation"},
        {R"({"operation": 1009, "code": -1})", "operation"},
        {R"({"operation": "ReadEntry", "code": 0})", "code"},
        {R"({"operation": "ReadEntry", "code": -1, "skip": -1})", "skip"},
        {R"({"operation": "ReadEntry", "code": -1, "value": "x"})", "value"},
        {R"({"operation": "ReadEntry", "code": -1, "objet": "CN=A"})", "unknown key \"objet\""},
        {R"({"operation": "ReadEntry", "code": -1)", "line 1, column 38"},
        {R"([1])", "fault rule"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimAddFault(c.rule)) << c.rule;
        EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find(c.message))
            << c.rule << ": " << DirSimLastError();
    }
    // A null rule is refused with the same code.
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimAddFault(nullptr));
    // Nothing of them stayed.
    TestContext context(QM_TEXT("FAULTS"));
    EXPECT_EQ((std::vector<int32_t>{0}), NormalizeCodes(context.get(), QM_TEXT("CN=WS1.O=Corp"), 1));

    // A file whose rule is malformed is refused whole.
    const std::string document = R"({ "tree": "NEW", "objects": [ { "name": "CN=New" } ],
        "faults": [ { "operation": "ReadEntry" } ] })";
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson(document.data(), document.size()));
    // Rules in a file are numbered from 0.
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("fault 0")) << DirSimLastError();
    TestContext fresh(QM_TEXT("NEW"));
    QMWCHAR out[QM_NAME_UNITS];
    // The object itself was well formed, so the unknown tree shows that nothing of the file was
    // taken.
    EXPECT_EQ(DIRSIM_ERR_UNKNOWN_TREE, NormalizeName(fresh.get(), QM_TEXT("CN=New"), out));
}

// Eight threads make 50 calls each, 400 in all. The first 50 pass, the next 100 fail and the last
// 250 pass, so 300 succeed. Which thread gets a failure varies, but the totals hold only if no
// call is lost from or counted twice in the shared rule.
TEST_F(FaultsTest, RuleCountsAcrossThreads)
{
    AddFault(R"({"operation": "NormalizeName", "code": -800, "skip": 50, "count": 100})");
    std::atomic<int> failures{0}, successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each thread has a context of its own. Opening it and setting the tree do not touch
            // the rule, which names NormalizeName only.
            DirContext context = OpenDirectoryContext();
            WriteContextSetting(context, CONTEXT_KEY_TREE_NAME, QM_TEXT("FAULTS"));
            QMWCHAR out[QM_NAME_UNITS];
            for (int i = 0; i < 50; ++i) {
                const int32_t code = NormalizeName(context, QM_TEXT("CN=WS1.O=Corp"), out);
                (code == -800 ? failures : successes)++;
            }
            CloseDirectoryContext(context);
        });
    // The threads use the counters by reference, so all must have ended before the totals are
    // read.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(100, failures.load());
    EXPECT_EQ(300, successes.load());
}

TEST_F(FaultsTest, CallCountersCountFailedCallsToo)
{
    // The counters run on across tests and include the fixture's calls; without the reset the
    // exact numbers below would not hold.
    DirSimResetCounters();
    AddFault(R"({"operation": "NormalizeName", "code": -810, "count": 2})");
    // Opened by hand because TestContext makes setting calls of its own, which would change the
    // counts.
    DirContext context = OpenDirectoryContext();
    WriteContextSetting(context, CONTEXT_KEY_TREE_NAME, QM_TEXT("FAULTS"));
    QMWCHAR out[QM_NAME_UNITS];
    for (int i = 0; i < 5; ++i) NormalizeName(context, QM_TEXT("CN=WS1.O=Corp"), out);
    // A null name and, next, a handle that was never given out: both calls count, so 5 + 1 + 1
    // gives the 7 expected below.
    NormalizeName(context, nullptr, out);
    NormalizeName(-5, QM_TEXT("CN=WS1.O=Corp"), out);
    CloseDirectoryContext(context);
    // The context is already closed, yet the call counts, which makes two closes.
    CloseDirectoryContext(context);

    EXPECT_EQ(7u, DirSimCallCount(DIR_ORDINAL_NORMALIZE_NAME));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
    EXPECT_EQ(2u, DirSimCallCount(DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_WRITE_CONTEXT_SETTING));
    EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_READ_ENTRY));
    // An ordinal that belongs to no operation gives 0.
    EXPECT_EQ(0u, DirSimCallCount(9999));

    // Every operation counts under its own ordinal.
    DirSimResetCounters();
    EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_NORMALIZE_NAME));
    {
        // The inner block ends the Reader before the counts are compared, so its close and its two
        // releases are among them.
        Reader reader(QM_TEXT("FAULTS"));
        std::vector<Part> parts;
        // Many comes in three parts: three calls each of ReadEntry, ReplyAttributeCount and
        // NextReplyAttribute, and five each of NextValueSize and NextReplyValue for its five
        // values.
        ASSERT_EQ(0, reader.ReadAll("CN=WS1.O=Corp", {"Many"}, parts));
        FindBoundingContainer(reader.context(), QM_TEXT("CN=WS1.O=Corp"), out);
    }
    // One read and three writes of settings come from the Reader's TestContext, so a change to
    // what it sets up changes these two numbers.
    const struct {
        uint32_t ordinal;
        uint32_t calls;
    } expected[] = {
        {DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT, 1}, {DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT, 1},
        {DIR_ORDINAL_READ_CONTEXT_SETTING, 1},   {DIR_ORDINAL_WRITE_CONTEXT_SETTING, 3},
        {DIR_ORDINAL_PREPARE_REQUEST, 1},        {DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER, 2},
        {DIR_ORDINAL_RELEASE_TRANSFER_BUFFER, 2}, {DIR_ORDINAL_REPLY_ATTRIBUTE_COUNT, 3},
        {DIR_ORDINAL_NEXT_REPLY_ATTRIBUTE, 3},   {DIR_ORDINAL_REQUEST_ATTRIBUTE, 1},
        {DIR_ORDINAL_NEXT_REPLY_VALUE, 5},       {DIR_ORDINAL_READ_ENTRY, 3},
        {DIR_ORDINAL_NORMALIZE_NAME, 0},         {DIR_ORDINAL_NEXT_VALUE_SIZE, 5},
        {DIR_ORDINAL_FIND_BOUNDING_CONTAINER, 1},
    };
    for (const auto &e : expected) EXPECT_EQ(e.calls, DirSimCallCount(e.ordinal)) << e.ordinal;
}

} // namespace
