// The logging stand-ins of the platform calls: each hands the call on to
// the next definition (the stand-in's shared library) and, while the log is
// armed for the calling thread, notes it.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "operation_log.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "dirclient/dirclient.h"
#include "dirsim.h"
#include "win32.h"

namespace qmlog {
namespace {

// One handle or block; a value can be taken again once it went back (or,
// for a failed open, several times over).
struct Resource {
    uint32_t taken = 0;
    uint32_t released = 0;    // release calls made for it
    bool release_failed = false;
};

struct State {
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<int64_t, Resource> contexts;
    std::map<int64_t, Resource> buffers;
    std::map<uintptr_t, Resource> heap_blocks;
    std::map<uintptr_t, Resource> local_blocks;
    std::string foreign; // releases of what the armed calls never took
};

State &TheState()
{
    static State *state = new State;
    return *state;
}

thread_local bool t_armed = false;
// Calls made while another logged call runs (the stand-in calling its
// own operations) are not the library's.
thread_local int t_depth = 0;

template <typename Function>
Function Next(const char *name)
{
    void *found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "operation log: no %s behind this one\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

struct Depth {
    Depth() { ++t_depth; }
    ~Depth() { --t_depth; }
    bool outermost() const { return t_depth == 1 && t_armed; }
};

void Note(uint32_t operation, void *site, int64_t result)
{
    State &state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.push_back(Call{operation, reinterpret_cast<uintptr_t>(site), result});
}

template <typename Key>
void Take(std::map<Key, Resource> &resources, Key key)
{
    State &state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++resources[key].taken;
}

template <typename Key>
void Give(std::map<Key, Resource> &resources, Key key, bool failed, const char *what)
{
    State &state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = resources.find(key);
    if (found == resources.end()) {
        state.foreign += std::string(what) + " " + std::to_string(static_cast<long long>(key)) +
                         " released but not taken by the call; ";
        return;
    }
    if (found->second.released == found->second.taken) {
        state.foreign += std::string(what) + " " + std::to_string(static_cast<long long>(key)) +
                         " released once more than taken; ";
        return;
    }
    ++found->second.released;
    if (failed) found->second.release_failed = true;
}

} // namespace

void Arm()
{
    State &state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.clear();
    state.contexts.clear();
    state.buffers.clear();
    state.heap_blocks.clear();
    state.local_blocks.clear();
    state.foreign.clear();
    t_armed = true;
}

void Disarm() { t_armed = false; }

std::vector<Call> Calls()
{
    State &state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.calls;
}

const char *OperationName(uint32_t operation)
{
    switch (operation) {
    case kHeapAlloc: return "HeapAlloc";
    case kHeapFree: return "HeapFree";
    case kLocalAlloc: return "LocalAlloc";
    case kLocalFree: return "LocalFree";
    case DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT: return "OpenDirectoryContext";
    case DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT: return "CloseDirectoryContext";
    case DIR_ORDINAL_READ_CONTEXT_SETTING: return "ReadContextSetting";
    case DIR_ORDINAL_WRITE_CONTEXT_SETTING: return "WriteContextSetting";
    case DIR_ORDINAL_PREPARE_REQUEST: return "PrepareRequest";
    case DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER: return "AllocateTransferBuffer";
    case DIR_ORDINAL_RELEASE_TRANSFER_BUFFER: return "ReleaseTransferBuffer";
    case DIR_ORDINAL_REPLY_ATTRIBUTE_COUNT: return "ReplyAttributeCount";
    case DIR_ORDINAL_NEXT_REPLY_ATTRIBUTE: return "NextReplyAttribute";
    case DIR_ORDINAL_REQUEST_ATTRIBUTE: return "RequestAttribute";
    case DIR_ORDINAL_NEXT_REPLY_VALUE: return "NextReplyValue";
    case DIR_ORDINAL_READ_ENTRY: return "ReadEntry";
    case DIR_ORDINAL_NORMALIZE_NAME: return "NormalizeName";
    case DIR_ORDINAL_NEXT_VALUE_SIZE: return "NextValueSize";
    case DIR_ORDINAL_FIND_BOUNDING_CONTAINER: return "FindBoundingContainer";
    default: return "?";
    }
}

bool IsDirectoryOperation(uint32_t operation) { return operation >= 1000; }
bool IsAllocation(uint32_t operation) { return operation == kHeapAlloc || operation == kLocalAlloc; }

Audit AuditResources()
{
    State &state = TheState();
    Audit audit;
    std::vector<int64_t> contexts, buffers;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        audit.problems = state.foreign;
        auto check = [&](auto &resources, const char *what) {
            for (auto &[key, resource] : resources) {
                if (resource.released == resource.taken) continue;
                audit.problems += std::string(what) + " " + std::to_string(static_cast<long long>(key)) +
                                  " taken " + std::to_string(resource.taken) + " times, released " +
                                  std::to_string(resource.released) + " times; ";
            }
        };
        check(state.contexts, "context");
        check(state.buffers, "transfer buffer");
        check(state.heap_blocks, "heap block");
        check(state.local_blocks, "local block");
        for (auto &[key, resource] : state.contexts)
            if (resource.release_failed) contexts.push_back(key);
        for (auto &[key, resource] : state.buffers)
            if (resource.release_failed) buffers.push_back(key);
        // Let go of what the audit read now, not at the next Arm(), so that
        // a run gives back the memory it took.
        state.contexts.clear();
        state.buffers.clear();
        state.heap_blocks.clear();
        state.local_blocks.clear();
        state.foreign.clear();
    }
    DirSimClearFaults();
    for (int64_t buffer : buffers)
        if (ReleaseTransferBuffer(static_cast<DirBuffer>(buffer)) == 0) ++audit.kept_by_faults;
    for (int64_t context : contexts)
        if (context > 0 && CloseDirectoryContext(static_cast<DirContext>(context)) == 0) ++audit.kept_by_faults;
    return audit;
}

std::string DescribeSite(uintptr_t site)
{
    Dl_info info{};
    char text[256];
    if (dladdr(reinterpret_cast<void *>(site), &info) && info.dli_sname) {
        std::snprintf(text, sizeof text, "%s+0x%lx", info.dli_sname,
                      static_cast<unsigned long>(site - reinterpret_cast<uintptr_t>(info.dli_saddr)));
    } else {
        Dl_info base{};
        dladdr(reinterpret_cast<void *>(site), &base);
        std::snprintf(text, sizeof text, "+0x%lx",
                      static_cast<unsigned long>(site - reinterpret_cast<uintptr_t>(base.dli_fbase)));
    }
    return text;
}

} // namespace qmlog

using namespace qmlog;

#define QMLOG_SITE __builtin_return_address(0)

extern "C" {

int32_t DIRAPI OpenDirectoryContext(void)
{
    static auto next = Next<int32_t (*)(void)>("OpenDirectoryContext");
    Depth depth;
    int32_t code = next();
    if (depth.outermost()) {
        Note(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT, QMLOG_SITE, code);
        // Whatever is not the no-context code is the caller's context, to be
        // closed once, even a value that no context has.
        if (code != DIR_ERR_NO_CONTEXT)
            Take(TheState().contexts, static_cast<int64_t>(code));
    }
    return code;
}

int32_t DIRAPI CloseDirectoryContext(DirContext context)
{
    static auto next = Next<int32_t (*)(DirContext)>("CloseDirectoryContext");
    Depth depth;
    int32_t code = next(context);
    if (depth.outermost()) {
        Note(DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT, QMLOG_SITE, code);
        Give(TheState().contexts, static_cast<int64_t>(context), code != 0, "context");
    }
    return code;
}

int32_t DIRAPI ReadContextSetting(DirContext context, uint32_t key, void *value)
{
    static auto next = Next<int32_t (*)(DirContext, uint32_t, void *)>("ReadContextSetting");
    Depth depth;
    int32_t code = next(context, key, value);
    if (depth.outermost()) Note(DIR_ORDINAL_READ_CONTEXT_SETTING, QMLOG_SITE, code);
    return code;
}

int32_t DIRAPI WriteContextSetting(DirContext context, uint32_t key, const void *value)
{
    static auto next = Next<int32_t (*)(DirContext, uint32_t, const void *)>("WriteContextSetting");
    Depth depth;
    int32_t code = next(context, key, value);
    if (depth.outermost()) Note(DIR_ORDINAL_WRITE_CONTEXT_SETTING, QMLOG_SITE, code);
    return code;
}

int32_t DIRAPI AllocateTransferBuffer(uint32_t size, DirBuffer *buffer)
{
    static auto next = Next<int32_t (*)(uint32_t, DirBuffer *)>("AllocateTransferBuffer");
    Depth depth;
    int32_t code = next(size, buffer);
    if (depth.outermost()) {
        Note(DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER, QMLOG_SITE, code);
        if (code == 0) Take(TheState().buffers, static_cast<int64_t>(*buffer));
    }
    return code;
}

int32_t DIRAPI ReleaseTransferBuffer(DirBuffer buffer)
{
    static auto next = Next<int32_t (*)(DirBuffer)>("ReleaseTransferBuffer");
    Depth depth;
    int32_t code = next(buffer);
    if (depth.outermost()) {
        Note(DIR_ORDINAL_RELEASE_TRANSFER_BUFFER, QMLOG_SITE, code);
        Give(TheState().buffers, static_cast<int64_t>(buffer), code != 0, "transfer buffer");
    }
    return code;
}

int32_t DIRAPI PrepareRequest(DirContext context, uint32_t operation, DirBuffer request)
{
    static auto next = Next<int32_t (*)(DirContext, uint32_t, DirBuffer)>("PrepareRequest");
    Depth depth;
    int32_t code = next(context, operation, request);
    if (depth.outermost()) Note(DIR_ORDINAL_PREPARE_REQUEST, QMLOG_SITE, code);
    return code;
}

int32_t DIRAPI RequestAttribute(DirContext context, DirBuffer request, const QMWCHAR *attribute_name)
{
    static auto next = Next<int32_t (*)(DirContext, DirBuffer, const QMWCHAR *)>("RequestAttribute");
    Depth depth;
    int32_t code = next(context, request, attribute_name);
    if (depth.outermost()) Note(DIR_ORDINAL_REQUEST_ATTRIBUTE, QMLOG_SITE, code);
    return code;
}

int32_t DIRAPI ReadEntry(DirContext context, const QMWCHAR *object_name, uint32_t info_type,
                         uint32_t all_attributes, DirBuffer request, int32_t *iteration, DirBuffer reply)
{
    static auto next = Next<int32_t (*)(DirContext, const QMWCHAR *, uint32_t, uint32_t, DirBuffer,
                                        int32_t *, DirBuffer)>("ReadEntry");
    Depth depth;
    int32_t code = next(context, object_name, info_type, all_attributes, request, iteration, reply);
    if (depth.outermost()) Note(DIR_ORDINAL_READ_ENTRY, QMLOG_SITE, code);
    return code;
}

int32_t DIRAPI ReplyAttributeCount(DirContext context, DirBuffer reply, uint32_t *count)
{
    static auto next = Next<int32_t (*)(DirContext, DirBuffer, uint32_t *)>("ReplyAttributeCount");
    Depth depth;
    int32_t code = next(context, reply, count);
    if (depth.outermost()) Note(DIR_ORDINAL_REPLY_ATTRIBUTE_COUNT, QMLOG_SITE, code);
    return code;
}

int32_t DIRAPI NextReplyAttribute(DirContext context, DirBuffer reply, QMWCHAR *attribute_name,
                                  uint32_t *value_count, uint32_t *syntax)
{
    static auto next = Next<int32_t (*)(DirContext, DirBuffer, QMWCHAR *, uint32_t *, uint32_t *)>(
        "NextReplyAttribute");
    Depth depth;
    int32_t code = next(context, reply, attribute_name, value_count, syntax);
    if (depth.outermost()) Note(DIR_ORDINAL_NEXT_REPLY_ATTRIBUTE, QMLOG_SITE, code);
    return code;
}

int32_t DIRAPI NextValueSize(DirContext context, DirBuffer reply, uint32_t syntax, uint32_t *size)
{
    static auto next = Next<int32_t (*)(DirContext, DirBuffer, uint32_t, uint32_t *)>("NextValueSize");
    Depth depth;
    int32_t code = next(context, reply, syntax, size);
    if (depth.outermost()) Note(DIR_ORDINAL_NEXT_VALUE_SIZE, QMLOG_SITE, code);
    return code;
}

int32_t DIRAPI NextReplyValue(DirContext context, DirBuffer reply, uint32_t syntax, void *block)
{
    static auto next = Next<int32_t (*)(DirContext, DirBuffer, uint32_t, void *)>("NextReplyValue");
    Depth depth;
    int32_t code = next(context, reply, syntax, block);
    if (depth.outermost()) Note(DIR_ORDINAL_NEXT_REPLY_VALUE, QMLOG_SITE, code);
    return code;
}

int32_t DIRAPI NormalizeName(DirContext context, const QMWCHAR *name, QMWCHAR *name_out)
{
    static auto next = Next<int32_t (*)(DirContext, const QMWCHAR *, QMWCHAR *)>("NormalizeName");
    Depth depth;
    int32_t code = next(context, name, name_out);
    if (depth.outermost()) Note(DIR_ORDINAL_NORMALIZE_NAME, QMLOG_SITE, code);
    return code;
}

int32_t DIRAPI FindBoundingContainer(DirContext context, const QMWCHAR *object_name, QMWCHAR *name_out)
{
    static auto next = Next<int32_t (*)(DirContext, const QMWCHAR *, QMWCHAR *)>("FindBoundingContainer");
    Depth depth;
    int32_t code = next(context, object_name, name_out);
    if (depth.outermost()) Note(DIR_ORDINAL_FIND_BOUNDING_CONTAINER, QMLOG_SITE, code);
    return code;
}

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    static auto next = Next<LPVOID (*)(HANDLE, DWORD, SIZE_T)>("HeapAlloc");
    Depth depth;
    LPVOID block = next(heap, flags, bytes);
    if (depth.outermost()) {
        Note(kHeapAlloc, QMLOG_SITE, block != nullptr);
        if (block) Take(TheState().heap_blocks, reinterpret_cast<uintptr_t>(block));
    }
    return block;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block)
{
    static auto next = Next<BOOL (*)(HANDLE, DWORD, LPVOID)>("HeapFree");
    Depth depth;
    BOOL freed = next(heap, flags, block);
    if (depth.outermost()) {
        Note(kHeapFree, QMLOG_SITE, freed != 0);
        Give(TheState().heap_blocks, reinterpret_cast<uintptr_t>(block), !freed, "heap block");
    }
    return freed;
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes)
{
    static auto next = Next<HLOCAL (*)(UINT, SIZE_T)>("LocalAlloc");
    Depth depth;
    HLOCAL block = next(flags, bytes);
    if (depth.outermost()) {
        Note(kLocalAlloc, QMLOG_SITE, block != nullptr);
        if (block) Take(TheState().local_blocks, reinterpret_cast<uintptr_t>(block));
    }
    return block;
}

HLOCAL WINAPI LocalFree(HLOCAL block)
{
    static auto next = Next<HLOCAL (*)(HLOCAL)>("LocalFree");
    Depth depth;
    HLOCAL left = next(block);
    if (depth.outermost()) {
        Note(kLocalFree, QMLOG_SITE, left == nullptr);
        Give(TheState().local_blocks, reinterpret_cast<uintptr_t>(block), left != nullptr, "local block");
    }
    return left;
}

} // extern "C"
