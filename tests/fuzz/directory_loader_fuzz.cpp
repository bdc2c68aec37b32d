// The directory-file loader over arbitrary text: a document is taken whole
// or refused whole with a message, never half; loading the same document
// twice gives the same verdict; what a refused document held is not loaded.
// The loader reads JSON with a reader of its own: what it takes is JSON to
// the nlohmann parser too, and what that parser takes is never refused as
// a syntax error.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"

using namespace qmfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    DirSimUnloadAll();
    DirSimClearFaults();
    const char *text = reinterpret_cast<const char *>(data);
    const int32_t first = DirSimLoadJson(text, size);
    QMFUZZ_CHECK(first == 0 || first == DIRSIM_ERR_LOAD, first);
    const bool json = nlohmann::json::accept(text, text + size);
    if (first == 0) QMFUZZ_CHECK(json, 0);
    if (first != 0) {
        const char *message = DirSimLastError();
        QMFUZZ_CHECK(message != nullptr && message[0] != 0, 0);
        if (json) QMFUZZ_CHECK(std::string(message).rfind("JSON text: line ", 0) != 0, 0);
    }
    // Again over what it loaded: a document for a loaded tree adds to it.
    const int32_t second = DirSimLoadJson(text, size);
    QMFUZZ_CHECK(second == first, second);

    // The document's own fault rules would fail the reads below.
    DirSimClearFaults();
    // A refused document leaves nothing behind: a read of any tree finds
    // no tree. A loaded one can be read.
    DirContext context = OpenDirectoryContext();
    QMFUZZ_CHECK(context > 0, context);
    DirBuffer request = 0, reply = 0;
    AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &request);
    AllocateTransferBuffer(DIR_TRANSFER_BUFFER_SIZE, &reply);
    PrepareRequest(context, DIR_REQUEST_READ, request);
    RequestAttribute(context, request, u"DM:Policy");
    int32_t iteration = DIR_ITERATION_START;
    WriteContextSetting(context, CONTEXT_KEY_TREE_NAME, u"CORP");
    int32_t read = ReadEntry(context, u"O=Corp", DIR_INFO_NAMES_AND_VALUES, 0, request, &iteration, reply);
    if (first != 0) QMFUZZ_CHECK(read == DIRSIM_ERR_UNKNOWN_TREE, read);
    ReleaseTransferBuffer(request);
    ReleaseTransferBuffer(reply);
    CloseDirectoryContext(context);
    QMFUZZ_CHECK(DirSimOpenContexts() == 0, DirSimOpenContexts());
    QMFUZZ_CHECK(DirSimOpenBuffers() == 0, DirSimOpenBuffers());
    DirSimUnloadAll();
    DirSimClearFaults();
    return 0;
}
