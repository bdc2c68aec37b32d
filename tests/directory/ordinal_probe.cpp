// Reaches dirwin32 through dirwin32_ordinals, as QMUTIL does: the program
// imports the operations by ordinal only (checked on its import table) and
// works under Wine when bound that way.
#include <cstdio>

#include "platform/dirclient.h"

// Counts a failure for each call whose result differs from the code expected of it, and exits 0
// when that count is zero. With no tree loaded, the setting, buffer and request calls still have
// to return 0, the calls that look up a name return -632, and the calls that walk the empty reply
// return -765.
int main()
{
    const DirContext context = OpenDirectoryContext();
    // A usable context is a positive number; zero or less is printed as the error and ends the
    // run.
    if (context <= 0) {
        std::printf("OpenDirectoryContext: %d\n", static_cast<int>(context));
        return 1;
    }
    DirBuffer request = 0, reply = 0;
    int32_t iteration = DIR_ITERATION_START;
    QMWCHAR name[QM_NAME_UNITS];
    uint32_t count = 0, syntax = 0, size = 0;
    int failures = 0;
    failures += WriteContextSetting(context, CONTEXT_KEY_TREE_NAME, QM_TEXT("NONE")) != 0;
    failures += ReadContextSetting(context, CONTEXT_KEY_TREE_NAME, name) != 0;
    failures += AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request) != 0;
    failures += AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply) != 0;
    failures += PrepareRequest(context, DIR_REQUEST_READ, request) != 0;
    failures += RequestAttribute(context, request, QM_TEXT("X")) != 0;
    failures += ReadEntry(context, QM_TEXT("CN=X"), 1, 0, request, &iteration, reply) !=
                -632; // no tree is loaded
    // Counting attributes succeeds on a reply that the failed read left empty; the walking calls
    // after it do not.
    failures += ReplyAttributeCount(context, reply, &count) != 0;
    failures += NextReplyAttribute(context, reply, name, &count, &syntax) != -765;
    failures += NextValueSize(context, reply, 2, &size) != -765;
    failures += NextReplyValue(context, reply, 2, name) != -765;
    failures += NormalizeName(context, QM_TEXT("CN=X"), name) != -632;
    failures += FindBoundingContainer(context, QM_TEXT("CN=X"), name) != -632;
    failures += ReleaseTransferBuffer(request) != 0;
    failures += ReleaseTransferBuffer(reply) != 0;
    failures += CloseDirectoryContext(context) != 0;
    std::printf("%d calls failed\n", failures);
    return failures == 0 ? 0 : 1;
}
