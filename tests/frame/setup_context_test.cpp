// QMSetUpContext: the context of one lookup, its flags word changed as the
// library needs it, the tree name and "[Root]"; 8 when no context exists.
#include <cstdint>
#include <string>

#include "context_flags_double.h"
#include "frame/context.h"
#include "qmtest.h"

namespace {

// Each test calls QMSetUpContext against a simulated directory holding one object, then checks the
// returned code, the settings left in the context and the client calls that were counted. The
// fixture records the number of open contexts before the test and compares it afterwards, so a
// test must close the context it receives. Settings are read back through the client too, which is
// why call counts are checked before FlagsOf or TextSetting runs.
const char kDirectory[] = R"({ "tree": "Corp Tree", "objects": [
  { "name": "O=Corp", "attributes": { "Description": ["top"] } } ] })";

class SetUpContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearContextFlagsPreset();
        LoadDirectory(kDirectory);
        // A baseline rather than an assumed zero, taken after the directory is loaded, so that
        // only contexts the test leaves open make TearDown fail.
        contexts_before_ = DirSimOpenContexts();
    }
    void TearDown() override
    {
        ClearContextFlagsPreset();
        DirSimClearFaults();
        EXPECT_EQ(contexts_before_, DirSimOpenContexts());
    }

    // The flags word that the context holds now.
    static uint32_t FlagsOf(DirContext context)
    {
        // The preset must go first: while it stands, a read would return the preset word instead
        // of the one QMSetUpContext wrote.
        ClearContextFlagsPreset();
        // A read that reports success without storing anything shows up as this pattern.
        uint32_t flags = 0xDEADBEEF;
        EXPECT_EQ(0, ReadContextSetting(context, CONTEXT_KEY_FLAGS, &flags));
        return flags;
    }

    static std::string TextSetting(DirContext context, uint32_t key)
    {
        QMWCHAR text[QM_NAME_UNITS] = {};
        EXPECT_EQ(0, ReadContextSetting(context, key, text));
        return Narrow(text);
    }

    uint32_t contexts_before_ = 0;
};

// Bits 0x02 and 0x04 cleared, 0x10 set, every other bit kept; a flags word
// that cannot be read counts as 0.
TEST_F(SetUpContextTest, FlagsAreReadThenChanged)
{
    struct Case {
        uint32_t read;
        int32_t read_code;
        uint32_t written;
    };
    // For example, 0x16 loses 0x06 and keeps 0x10, giving 0x10, while 0x80000008 only gains 0x10.
    // The last two rows pair a failing code with a nonzero word: using 0xFFFFFFFF would give
    // 0xFFFFFFF9, so the expected 0x10 proves the word was dropped.
    const Case cases[] = {
        {0xFFFFFFFFu, 0, 0xFFFFFFF9u},
        {0x00000000u, 0, 0x00000010u},
        {0x00000006u, 0, 0x00000010u},
        {0x00000016u, 0, 0x00000010u},
        {0x00000001u, 0, 0x00000011u},
        {0x80000008u, 0, 0x80000018u},
        {0xFFFFFFFFu, DIRSIM_ERR_BAD_ARGUMENT, 0x00000010u},
        {0x12345678u, -1, 0x00000010u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "read 0x" << c.read << " code " << std::dec
                                        << c.read_code);
        PresetContextFlags(c.read, c.read_code);
        // Starts out nonzero, so FlagsOf reads a real context only if the call has overwritten it.
        DirContext context = 0x7FFF0000;
        ASSERT_EQ(0, QMSetUpContext(QM_TEXT("Corp Tree"), &context));
        EXPECT_EQ(1u, PresetFlagReads());
        EXPECT_EQ(c.written, FlagsOf(context));
        CloseDirectoryContext(context);
    }
}

TEST_F(SetUpContextTest, WritesFlagsTreeNameAndRootAndLeavesTheContextOpen)
{
    // Loading the directory in SetUp may have made calls of its own; from here the counts cover
    // QMSetUpContext alone.
    DirSimResetCounters();
    DirContext context = 0;
    ASSERT_EQ(0, QMSetUpContext(QM_TEXT("Corp Tree"), &context));
    EXPECT_GT(context, 0);
    EXPECT_EQ(contexts_before_ + 1, DirSimOpenContexts()) << "the caller closes it";
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_READ_CONTEXT_SETTING));
    // One write each for the flags word, the tree name and the name context.
    EXPECT_EQ(3u, DirSimCallCount(DIR_ORDINAL_WRITE_CONTEXT_SETTING));
    EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT));
    // The directory client's fresh context has 0x02 and 0x04 set.
    EXPECT_EQ(0x10u, FlagsOf(context));
    EXPECT_EQ("Corp Tree", TextSetting(context, CONTEXT_KEY_TREE_NAME));
    EXPECT_EQ("[Root]", TextSetting(context, CONTEXT_KEY_NAME_CONTEXT));

    // The context reads the tree named: an absolute name resolves.
    DirBuffer reply = 0, request = 0;
    ASSERT_EQ(0, AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply));
    ASSERT_EQ(0, AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request));
    PrepareRequest(context, DIR_REQUEST_READ, request);
    RequestAttribute(context, request, QM_TEXT("Description"));
    int32_t iteration = DIR_ITERATION_START;
    EXPECT_EQ(0, ReadEntry(context, QM_TEXT("O=Corp"), DIR_INFO_NAMES_AND_VALUES, 0, request,
                           &iteration, reply));
    ReleaseTransferBuffer(request);
    ReleaseTransferBuffer(reply);
    CloseDirectoryContext(context);
}

TEST_F(SetUpContextTest, TreeNameIsPassedOnUnchanged)
{
    // Holds a two-byte and a four-byte UTF-8 character; the latter takes a surrogate pair in
    // 16-bit units, so a tree name cut or converted unit by unit would differ.
    const QmString tree = Wide("B\xC3\xBCro \xF0\x9F\x8C\xB3 Tree");
    DirContext context = 0;
    ASSERT_EQ(0, QMSetUpContext(tree.c_str(), &context));
    EXPECT_EQ(Narrow(tree), TextSetting(context, CONTEXT_KEY_TREE_NAME));
    CloseDirectoryContext(context);
}

// A failed write does not stop the set-up: the lookup goes on with the
// context.
TEST_F(SetUpContextTest, FailedWritesAreNotExamined)
{
    // The first rule fails the writes, the second lets one write pass and fails the next, and the
    // third fails the read of the flags. In each case all three writes must still be attempted.
    for (const char *rule : {R"({ "operation": "WriteContextSetting", "code": -302 })",
                             R"({ "operation": "WriteContextSetting", "skip": 1, "count": 1, "code": -302 })",
                             R"({ "operation": "ReadContextSetting", "code": -302 })"}) {
        SCOPED_TRACE(rule);
        // Removes the previous rule, so that each pass runs under one rule only.
        DirSimClearFaults();
        ASSERT_EQ(0, DirSimAddFault(rule));
        DirSimResetCounters();
        DirContext context = 0;
        EXPECT_EQ(0, QMSetUpContext(QM_TEXT("Corp Tree"), &context));
        EXPECT_GT(context, 0);
        EXPECT_EQ(3u, DirSimCallCount(DIR_ORDINAL_WRITE_CONTEXT_SETTING));
        DirSimClearFaults();
        CloseDirectoryContext(context);
    }
}

// Without a context there is nothing to set up: 8, and the directory client
// is not called again.
TEST_F(SetUpContextTest, NoContextGives8AndNoFurtherCall)
{
    ASSERT_EQ(0, DirSimAddFault(R"({ "operation": "OpenDirectoryContext", "code": -328 })"));
    DirSimResetCounters();
    // A recognisable value, checked below to show that a failed call leaves the caller's variable
    // alone.
    DirContext context = 0x5A5A5A5A;
    // The client's -328 is not handed on; the caller sees 8 instead.
    EXPECT_EQ(8, QMSetUpContext(QM_TEXT("Corp Tree"), &context));
    EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
    uint32_t calls = 0;
    // Close is among these because no context was opened that would need closing.
    for (uint32_t ordinal : {DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT, DIR_ORDINAL_READ_CONTEXT_SETTING,
                             DIR_ORDINAL_WRITE_CONTEXT_SETTING, DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER})
        calls += DirSimCallCount(ordinal);
    EXPECT_EQ(0u, calls);
    EXPECT_EQ(0x5A5A5A5A, context);
    EXPECT_EQ(contexts_before_, DirSimOpenContexts());
}

} // namespace
