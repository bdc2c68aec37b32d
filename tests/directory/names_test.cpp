// Contexts and their settings, names (stored spelling, name context,
// bounding containers), and the checks every operation makes of its
// arguments.
#include "directory_support.h"

namespace {

// The tree covers the container cases. O=Corp and OU=East are partitions, while OU=Sales between
// them is not. CN=Orphan has no container that exists as an object. The top-level object o=PLAIN
// is spelled differently from the way CN=Plain names it, which tells a stored spelling from a
// copied one.
const char *const kTree = R"({
  "tree": "Corp",
  "objects": [
    { "name": "O=Corp", "partition": true },
    { "name": "OU=Sales.O=Corp" },
    { "name": "OU=East.OU=Sales.O=Corp", "partition": true },
    { "name": "CN=WS1.OU=East.OU=Sales.O=Corp", "attributes": { "Id": 1 } },
    { "name": "CN=WS2.OU=Sales.O=Corp", "attributes": { "Id": 2 } },
    { "name": "CN=Lone", "partition": true },
    { "name": "CN=Orphan.OU=Ghost.O=Nowhere" },
    { "name": "o=PLAIN" },
    { "name": "CN=Plain.OU=Mid.O=Plain" }
  ]
})";

// Loads the same tree before each test and afterwards expects every context and buffer to be
// closed. Tests that use raw handles instead of TestContext or Reader must close them on their
// own.
class NamesTest : public ::testing::Test {
protected:
    void SetUp() override { LoadDirectory(kTree); }
    void TearDown() override { ExpectDirectoryClosed(); }
};

TEST_F(NamesTest, NewContextSettings)
{
    // A raw handle, because the test closes it itself and then uses it again to see it refused.
    DirContext context = OpenDirectoryContext();
    ASSERT_GT(context, 0);
    EXPECT_EQ(1u, DirSimOpenContexts());
    uint32_t flags = 0;
    EXPECT_EQ(0, ReadContextSetting(context, CONTEXT_KEY_FLAGS, &flags));
    EXPECT_EQ(CONTEXT_FLAGS_CLEAR, flags);
    // The guarded area shows a write past its end, which a plain array would not reveal.
    GuardedArea name(QM_NAME_BYTES);
    EXPECT_EQ(0, ReadContextSetting(context, CONTEXT_KEY_NAME_CONTEXT, name.data()));
    EXPECT_EQ("[Root]", Narrow(name.wide()));
    EXPECT_EQ(0, ReadContextSetting(context, CONTEXT_KEY_TREE_NAME, name.data()));
    EXPECT_EQ("", Narrow(name.wide()));

    // Flags are stored as given: this value has nearly every bit set and must come back without
    // any being masked. The variable is cleared before the read, so a read that wrote nothing
    // would fail the comparison.
    flags = 0xFFFFFFF9u;
    EXPECT_EQ(0, WriteContextSetting(context, CONTEXT_KEY_FLAGS, &flags));
    flags = 0;
    EXPECT_EQ(0, ReadContextSetting(context, CONTEXT_KEY_FLAGS, &flags));
    EXPECT_EQ(0xFFFFFFF9u, flags);

    // A tree name of 256 units comes back whole in a 257-unit area.
    const QmString longest(256, QM_TEXT('T'));
    EXPECT_EQ(0, WriteContextSetting(context, CONTEXT_KEY_TREE_NAME, longest.c_str()));
    EXPECT_EQ(0, ReadContextSetting(context, CONTEXT_KEY_TREE_NAME, name.data()));
    EXPECT_EQ(longest, QmString(name.wide()));
    EXPECT_TRUE(name.CanariesIntact());
    // One unit more is refused, and the read that follows shows that the refusal kept the previous
    // tree name instead of clearing or cutting it.
    const QmString too_long(257, QM_TEXT('T'));
    EXPECT_EQ(DIRSIM_ERR_NAME_TOO_LONG,
              WriteContextSetting(context, CONTEXT_KEY_TREE_NAME, too_long.c_str()));
    EXPECT_EQ(0, ReadContextSetting(context, CONTEXT_KEY_TREE_NAME, name.data()));
    EXPECT_EQ(longest, QmString(name.wide()));

    // The pointer is valid here, so only the key can be the reason for the refusal, in reading and
    // in writing alike.
    for (uint32_t key : {0u, 2u, 4u, 10u, 12u}) {
        EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, ReadContextSetting(context, key, &flags)) << key;
        EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, WriteContextSetting(context, key, &flags)) << key;
    }
    EXPECT_EQ(0, CloseDirectoryContext(context));
    // A closed handle is dead for closing and for reading its settings.
    EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, CloseDirectoryContext(context));
    EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, ReadContextSetting(context, CONTEXT_KEY_FLAGS, &flags));
}

TEST_F(NamesTest, ContextsAreDistinctPositiveHandles)
{
    std::vector<DirContext> contexts;
    for (int i = 0; i < 50; ++i) contexts.push_back(OpenDirectoryContext());
    EXPECT_EQ(50u, DirSimOpenContexts());
    for (size_t i = 0; i < contexts.size(); ++i) {
        EXPECT_GT(contexts[i], 0);
        // Comparing each handle with the earlier ones covers every pair once.
        for (size_t j = 0; j < i; ++j) EXPECT_NE(contexts[i], contexts[j]);
    }
    // Settings belong to one context.
    WriteContextSetting(contexts[0], CONTEXT_KEY_TREE_NAME, QM_TEXT("Corp"));
    // The array starts without contents, so the empty string checked below must have been written
    // by the call.
    QMWCHAR tree[QM_NAME_UNITS];
    ReadContextSetting(contexts[1], CONTEXT_KEY_TREE_NAME, tree);
    EXPECT_EQ("", Narrow(tree));
    for (DirContext context : contexts) EXPECT_EQ(0, CloseDirectoryContext(context));
}

TEST_F(NamesTest, NormalizeNameGivesTheStoredSpelling)
{
    // The lower-case tree name must find "Corp", so the object lookups below also test that match.
    TestContext context(QM_TEXT("corp"));
    // Finding nothing is no error: the call returns 0 and copies the input. OU=Ghost.O=Nowhere
    // counts as nothing although CN=Orphan's name contains it, because only listed objects have a
    // stored spelling.
    struct Case {
        const char *name;
        const char *expected;
    } cases[] = {
        {"cn=ws1.ou=east.ou=sales.o=corp", "CN=WS1.OU=East.OU=Sales.O=Corp"},
        {"O=CORP", "O=Corp"},
        {"o=plain", "o=PLAIN"},
        // Names that name nothing come back as given.
        {"cn=Nobody.O=Corp", "cn=Nobody.O=Corp"},
        {"OU=Ghost.O=Nowhere", "OU=Ghost.O=Nowhere"},
        {"", ""},
    };
    for (const Case &c : cases) {
        GuardedArea out(QM_NAME_BYTES);
        EXPECT_EQ(0, NormalizeName(context.get(), Wide(c.name).c_str(), out.wide())) << c.name;
        EXPECT_EQ(c.expected, Narrow(out.wide()));
        EXPECT_TRUE(out.CanariesIntact());
    }
}

TEST_F(NamesTest, NamesAreResolvedAgainstTheNameContext)
{
    TestContext context(QM_TEXT("Corp"));
    ASSERT_EQ(0, WriteContextSetting(context.get(), CONTEXT_KEY_NAME_CONTEXT, QM_TEXT("OU=Sales.O=Corp")));
    QMWCHAR out[QM_NAME_UNITS];
    // The name context is appended, so "cn=ws2" is looked up as cn=ws2.OU=Sales.O=Corp and the
    // full stored name comes back.
    EXPECT_EQ(0, NormalizeName(context.get(), QM_TEXT("cn=ws2"), out));
    EXPECT_EQ("CN=WS2.OU=Sales.O=Corp", Narrow(out));
    // Not found under the context: the name as given.
    EXPECT_EQ(0, NormalizeName(context.get(), QM_TEXT("O=Corp"), out));
    EXPECT_EQ("O=Corp", Narrow(out));
    // OU=East resolves to the partition OU=East.OU=Sales.O=Corp. The search starts above it and
    // passes OU=Sales, which is no partition, so it ends at O=Corp.
    EXPECT_EQ(0, FindBoundingContainer(context.get(), QM_TEXT("OU=East"), out));
    EXPECT_EQ("O=Corp", Narrow(out));

    DirBuffer request = 0, reply = 0;
    AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request);
    AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply);
    // The request must be prepared before attributes are added to it. Once filled it can serve
    // several reads, as it does for the three here.
    PrepareRequest(context.get(), DIR_REQUEST_READ, request);
    RequestAttribute(context.get(), request, QM_TEXT("Id"));
    int32_t iteration = DIR_ITERATION_START;
    EXPECT_EQ(0, ReadEntry(context.get(), QM_TEXT("CN=WS2"), 1, 0, request, &iteration, reply));
    // Even a full name gets the context appended, giving CN=WS2.OU=Sales.O=Corp.OU=Sales.O=Corp,
    // which does not exist.
    EXPECT_EQ(DIR_ERR_NO_SUCH_OBJECT,
              ReadEntry(context.get(), QM_TEXT("CN=WS2.OU=Sales.O=Corp"), 1, 0, request, &iteration, reply));

    // "[Root]" in any case makes names absolute again.
    WriteContextSetting(context.get(), CONTEXT_KEY_NAME_CONTEXT, QM_TEXT("[ROOT]"));
    EXPECT_EQ(0, ReadEntry(context.get(), QM_TEXT("CN=WS2.OU=Sales.O=Corp"), 1, 0, request,
                           &iteration, reply));
    ReleaseTransferBuffer(request);
    ReleaseTransferBuffer(reply);
}

TEST_F(NamesTest, NormalizeNameOfAnOverlongNameIsRefusedAndEmpty)
{
    TestContext context(QM_TEXT("Corp"));
    // 3 + 253 = 256 units, the longest name; with its terminator it needs 257.
    const QmString longest = QM_TEXT("CN=") + QmString(253, QM_TEXT('x'));
    GuardedArea out(QM_NAME_BYTES);
    EXPECT_EQ(0, NormalizeName(context.get(), longest.c_str(), out.wide()));
    EXPECT_EQ(longest, QmString(out.wide()));
    EXPECT_TRUE(out.CanariesIntact());

    const QmString too_long = longest + QM_TEXT("y");
    GuardedArea refused(QM_NAME_BYTES);
    EXPECT_EQ(DIRSIM_ERR_NAME_TOO_LONG, NormalizeName(context.get(), too_long.c_str(), refused.wide()));
    // Only the first unit is written, as a terminator. The bytes after it keep their 0xEE fill, so
    // the caller gets an empty string and no part of the refused name.
    EXPECT_EQ(0, refused.wide()[0]);
    EXPECT_TRUE(refused.AllBytesAre(0xEE, sizeof(QMWCHAR)));
    EXPECT_TRUE(refused.CanariesIntact());
}

TEST_F(NamesTest, NormalizeNameInAnUnknownTreeGivesTheNameBack)
{
    // Setting a tree that is not loaded succeeds; the error comes only when an operation needs the
    // tree.
    TestContext context(QM_TEXT("Elsewhere"));
    QMWCHAR out[QM_NAME_UNITS];
    EXPECT_EQ(DIRSIM_ERR_UNKNOWN_TREE, NormalizeName(context.get(), QM_TEXT("o=corp"), out));
    // Despite the error the output holds the name as given, unlike the overlong case, which leaves
    // it empty.
    EXPECT_EQ("o=corp", Narrow(out));
}

TEST_F(NamesTest, BoundingContainer)
{
    TestContext context(QM_TEXT("Corp"));
    // A null container means that the call must fail and leave the output untouched. For CN=WS1
    // the partition directly above is OU=East; for CN=WS2 the search skips OU=Sales and reaches
    // O=Corp. The orphan is asked for in lower case yet gives "O=Nowhere", so the spelling comes
    // from the object's stored name, not from the argument. CN=Nobody fails although O=Corp
    // exists: the object itself must be found first.
    struct Case {
        const char *object;
        int32_t code;
        const char *container;
    } cases[] = {
        {"CN=WS1.OU=East.OU=Sales.O=Corp", 0, "OU=East.OU=Sales.O=Corp"},
        {"cn=ws2.ou=sales.o=corp", 0, "O=Corp"},
        // A partition is bounded by the one above it, not by itself.
        {"ou=east.ou=sales.o=corp", 0, "O=Corp"},
        // A top-level object bounds itself.
        {"o=corp", 0, "O=Corp"},
        {"cn=lone", 0, "CN=Lone"},
        // No partition above: the top-level container, in its stored
        // spelling, or as the object's name spells it when it is no object.
        {"CN=Plain.OU=Mid.O=Plain", 0, "o=PLAIN"},
        {"cn=orphan.ou=ghost.o=nowhere", 0, "O=Nowhere"},
        {"CN=Nobody.O=Corp", DIR_ERR_NO_SUCH_OBJECT, nullptr},
        {"OU=Ghost.O=Nowhere", DIR_ERR_NO_SUCH_OBJECT, nullptr},
    };
    for (const Case &c : cases) {
        GuardedArea out(QM_NAME_BYTES);
        EXPECT_EQ(c.code, FindBoundingContainer(context.get(), Wide(c.object).c_str(), out.wide()))
            << c.object;
        if (c.container)
            EXPECT_EQ(c.container, Narrow(out.wide())) << c.object;
        else
            EXPECT_TRUE(out.AllBytesAre(0xEE)) << c.object;
        EXPECT_TRUE(out.CanariesIntact());
    }

    TestContext unknown(QM_TEXT("Elsewhere"));
    QMWCHAR out[QM_NAME_UNITS];
    // O=Corp exists in the loaded tree, so the context's tree name alone causes this error.
    EXPECT_EQ(DIRSIM_ERR_UNKNOWN_TREE, FindBoundingContainer(unknown.get(), QM_TEXT("O=Corp"), out));
}

TEST_F(NamesTest, OverlongNamesAreRefusedEverywhere)
{
    Reader reader(QM_TEXT("Corp"));
    const QmString too_long(257, QM_TEXT('n'));
    QMWCHAR out[QM_NAME_UNITS];
    // Requests accept attribute names up to the 256-unit name limit, wider than the 32 characters
    // a directory file may give an attribute.
    EXPECT_EQ(DIRSIM_ERR_NAME_TOO_LONG, RequestAttribute(reader.context(), reader.request(), too_long.c_str()));
    int32_t iteration = DIR_ITERATION_START;
    EXPECT_EQ(DIRSIM_ERR_NAME_TOO_LONG, ReadEntry(reader.context(), too_long.c_str(), 1, 0,
                                                  reader.request(), &iteration, reader.reply()));
    // A refused read must leave the iteration value alone, so the same variable can start the next
    // read below.
    EXPECT_EQ(DIR_ITERATION_START, iteration);
    EXPECT_EQ(DIRSIM_ERR_NAME_TOO_LONG, FindBoundingContainer(reader.context(), too_long.c_str(), out));
    EXPECT_EQ(DIRSIM_ERR_NAME_TOO_LONG,
              WriteContextSetting(reader.context(), CONTEXT_KEY_NAME_CONTEXT, too_long.c_str()));
    // 256 units are a name.
    const QmString longest(256, QM_TEXT('n'));
    EXPECT_EQ(0, RequestAttribute(reader.context(), reader.request(), longest.c_str()));
    // The length check is passed and the lookup is reached, so the code is now that of a missing
    // object.
    EXPECT_EQ(DIR_ERR_NO_SUCH_OBJECT, ReadEntry(reader.context(), longest.c_str(), 1, 0,
                                                reader.request(), &iteration, reader.reply()));
}

TEST_F(NamesTest, NullPointersAndBadHandlesAreRefused)
{
    Reader reader(QM_TEXT("Corp"));
    const DirContext context = reader.context();
    const DirBuffer request = reader.request(), reply = reader.reply();
    QMWCHAR name[QM_NAME_UNITS];
    uint32_t n = 0;
    int32_t iteration = DIR_ITERATION_START;

    // In this group one argument at a time is wrong while the handles are valid, so each result
    // can be traced to that argument. No read has filled the reply buffer, so the reply calls must
    // report the null pointer before looking for content.
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, ReadContextSetting(context, CONTEXT_KEY_FLAGS, nullptr));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, WriteContextSetting(context, CONTEXT_KEY_TREE_NAME, nullptr));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, nullptr));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, PrepareRequest(context, 2, request));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, RequestAttribute(context, request, nullptr));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, ReadEntry(context, nullptr, 1, 0, request, &iteration, reply));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, ReadEntry(context, QM_TEXT("O=Corp"), 1, 0, request, nullptr, reply));
    // The third argument is 1 in the successful reads; 2 is refused.
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, ReadEntry(context, QM_TEXT("O=Corp"), 2, 0, request, &iteration, reply));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, ReplyAttributeCount(context, reply, nullptr));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, NextReplyAttribute(context, reply, nullptr, &n, &n));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, NextReplyAttribute(context, reply, name, nullptr, &n));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, NextReplyAttribute(context, reply, name, &n, nullptr));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, NextValueSize(context, reply, 1, nullptr));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, NormalizeName(context, nullptr, name));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, NormalizeName(context, QM_TEXT("O=Corp"), nullptr));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, FindBoundingContainer(context, nullptr, name));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, FindBoundingContainer(context, QM_TEXT("O=Corp"), nullptr));

    DirBuffer buffer = 0;
    // Sizes run from 1 to DIR_TRANSFER_BUFFER_SIZE. The cases are zero, one past the top and the
    // largest 32-bit value, and a refusal leaves the handle variable at 0.
    for (uint32_t size : {0u, DIR_TRANSFER_BUFFER_SIZE + 1, 0xFFFFFFFFu})
        EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, AllocateTransferBuffer(size, &buffer)) << size;
    EXPECT_EQ(0u, buffer);
    EXPECT_EQ(0, AllocateTransferBuffer(1, &buffer));
    EXPECT_EQ(0, ReleaseTransferBuffer(buffer));
    EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, ReleaseTransferBuffer(buffer));

    // A buffer handle is no context, a context no buffer.
    const DirContext not_context = static_cast<DirContext>(reply);
    const DirBuffer not_buffer = static_cast<DirBuffer>(context);
    for (DirContext bad_context : {0, -1, not_context}) {
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, CloseDirectoryContext(bad_context));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, ReadContextSetting(bad_context, CONTEXT_KEY_FLAGS, &n));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, WriteContextSetting(bad_context, CONTEXT_KEY_FLAGS, &n));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, PrepareRequest(bad_context, DIR_REQUEST_READ, request));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, RequestAttribute(bad_context, request, QM_TEXT("Id")));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE,
                  ReadEntry(bad_context, QM_TEXT("O=Corp"), 1, 0, request, &iteration, reply));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, ReplyAttributeCount(bad_context, reply, &n));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, NextReplyAttribute(bad_context, reply, name, &n, &n));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, NextValueSize(bad_context, reply, 1, &n));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, NextReplyValue(bad_context, reply, 1, name));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, NormalizeName(bad_context, QM_TEXT("O=Corp"), name));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, FindBoundingContainer(bad_context, QM_TEXT("O=Corp"), name));
    }
    // The bad buffer takes the request's place and then the reply's, so ReadEntry has to check
    // both.
    for (DirBuffer bad_buffer : {0u, 0xFFFFFFFFu, not_buffer}) {
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, ReleaseTransferBuffer(bad_buffer));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, PrepareRequest(context, DIR_REQUEST_READ, bad_buffer));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, RequestAttribute(context, bad_buffer, QM_TEXT("Id")));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE,
                  ReadEntry(context, QM_TEXT("O=Corp"), 1, 0, bad_buffer, &iteration, reply));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE,
                  ReadEntry(context, QM_TEXT("O=Corp"), 1, 0, request, &iteration, bad_buffer));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, ReplyAttributeCount(context, bad_buffer, &n));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, NextReplyAttribute(context, bad_buffer, name, &n, &n));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, NextValueSize(context, bad_buffer, 1, &n));
        EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, NextReplyValue(context, bad_buffer, 1, name));
    }
    // Exactly the Reader's one context and two buffers remain. None of the refused calls opened or
    // closed anything.
    EXPECT_EQ(1u, DirSimOpenContexts());
    EXPECT_EQ(2u, DirSimOpenBuffers());
}

TEST_F(NamesTest, NullValueBlockFailsThatValueAndMovesOn)
{
    Reader reader(QM_TEXT("Corp"));
    std::vector<Part> parts;
    reader.Request({"Id"});
    int32_t iteration = DIR_ITERATION_START;
    ASSERT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=WS2.OU=Sales.O=Corp"), 1, 0, reader.request(),
                           &iteration, reader.reply()));
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS];
    uint32_t count = 0, syntax = 0, number = 0;
    ASSERT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    // The failed call still uses up the value. Id has only one, so the next call reports no more
    // values, and a caller cannot repeat the call with a proper pointer to get it.
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, NextReplyValue(reader.context(), reader.reply(), syntax, nullptr));
    EXPECT_EQ(DIRSIM_ERR_NO_MORE, NextReplyValue(reader.context(), reader.reply(), syntax, &number));
}

TEST_F(NamesTest, TooManyOpenContextsGiveNoContext)
{
    std::vector<DirContext> contexts;
    contexts.reserve(65536);
    for (;;) {
        const DirContext context = OpenDirectoryContext();
        // This check comes before the assertion because the failure code is no valid handle and
        // would end the test there.
        if (context == DIR_ERR_NO_CONTEXT) break;
        ASSERT_GT(context, 0);
        contexts.push_back(context);
        // Stops the loop if the limit is ever missing, which would otherwise open contexts without
        // end.
        ASSERT_LE(contexts.size(), 65536u);
    }
    EXPECT_EQ(65536u, contexts.size());
    EXPECT_EQ(65536u, DirSimOpenContexts());
    // Closing a single context must make room for a new one, so the limit counts open contexts and
    // not all those ever opened.
    CloseDirectoryContext(contexts.back());
    contexts.pop_back();
    const DirContext again = OpenDirectoryContext();
    EXPECT_GT(again, 0);
    // The new handle joins the list so that the loop below closes it with the others.
    contexts.push_back(again);
    for (DirContext context : contexts) CloseDirectoryContext(context);
}

} // namespace
