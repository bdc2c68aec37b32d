// Transfer buffers and read requests. A buffer serves as a request (a list
// of attribute names) or as a reply (one part of a read), or both.
#include "dirwin32_internal.h"

using namespace dirwin32;

// Creates and releases transfer buffers and fills them as read requests. A request is built by
// allocating a buffer, preparing it for a read, then adding attribute names one at a time; the
// list and its byte count live in the shared Buffer and change only under its mutex. Handles and
// arguments are checked before configured faults, and a failed call leaves the buffer as it was.
extern "C" int32_t DIRAPI AllocateTransferBuffer(uint32_t size, DirBuffer *buffer)
{
    return RunOperation(DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER, [&]() -> int32_t {
        if (!buffer || size == 0 || size > DIR_TRANSFER_BUFFER_SIZE) return DIRSIM_ERR_BAD_ARGUMENT;
        if (int32_t code = CheckFaults(DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER)) return code;
        *buffer = CreateBuffer(size)->handle;
        return 0;
    });
}

extern "C" int32_t DIRAPI ReleaseTransferBuffer(DirBuffer buffer)
{
    return RunOperation(DIR_ORDINAL_RELEASE_TRANSFER_BUFFER, [&]() -> int32_t {
        if (!FindBuffer(buffer)) return DIRSIM_ERR_BAD_HANDLE;
        if (int32_t code = CheckFaults(DIR_ORDINAL_RELEASE_TRANSFER_BUFFER)) return code;
        // The removal can still fail after the lookup above, since another thread may release the
        // same handle in between.
        return RemoveBuffer(buffer) ? 0 : DIRSIM_ERR_BAD_HANDLE;
    });
}

extern "C" int32_t DIRAPI PrepareRequest(DirContext context, uint32_t operation, DirBuffer request)
{
    return RunOperation(DIR_ORDINAL_PREPARE_REQUEST, [&]() -> int32_t {
        std::shared_ptr<Buffer> found = FindBuffer(request);
        if (!FindContext(context) || !found) return DIRSIM_ERR_BAD_HANDLE;
        if (operation != DIR_REQUEST_READ) return DIRSIM_ERR_BAD_ARGUMENT;
        if (int32_t code = CheckFaults(DIR_ORDINAL_PREPARE_REQUEST)) return code;
        std::lock_guard<std::mutex> lock(found->mutex);
        // List and byte count are reset together, so a reused buffer has its full room again.
        found->request.clear();
        found->request_bytes = 0;
        return 0;
    });
}

// A request holds each name with its NUL and a length word; it never holds
// more than its buffer.
extern "C" int32_t DIRAPI RequestAttribute(DirContext context, DirBuffer request,
                                           const QMWCHAR *attribute_name)
{
    return RunOperation(DIR_ORDINAL_REQUEST_ATTRIBUTE, [&]() -> int32_t {
        std::shared_ptr<Buffer> found = FindBuffer(request);
        if (!FindContext(context) || !found) return DIRSIM_ERR_BAD_HANDLE;
        if (!attribute_name) return DIRSIM_ERR_BAD_ARGUMENT;
        WideString name;
        if (!ReadCallerName(attribute_name, name)) return DIRSIM_ERR_NAME_TOO_LONG;
        FaultQuery query;
        query.ordinal = DIR_ORDINAL_REQUEST_ATTRIBUTE;
        // The query points at name, so name is moved into the list only after the fault check.
        query.attributes.push_back(&name);
        if (int32_t code = CheckFaults(query)) return code;
        // A name of 4 units takes 4 + 2 * 5 = 14 bytes.
        const uint32_t bytes = static_cast<uint32_t>(sizeof(uint32_t) + sizeof(QMWCHAR) * (name.size() + 1));
        std::lock_guard<std::mutex> lock(found->mutex);
        // Tested under the lock, so two callers cannot both take the last room; an exact fit is
        // accepted.
        if (found->request_bytes + bytes > found->size) return DIRSIM_ERR_BAD_ARGUMENT;
        found->request.push_back(std::move(name));
        found->request_bytes += bytes;
        return 0;
    });
}
