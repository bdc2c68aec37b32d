// The logging stand-ins of the platform calls: the shared interposer
// (platform_interposer.h) defines the directory operations and the heap
// functions here, hands each call on to the next definition (the
// stand-in's shared library) and, while the log is armed for the calling
// thread, lets the hooks below note it.
#include "operation_log.h"

#include "platform_interposer.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "dirsim.h"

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

// The operation a platform function is logged under: its ordinal, or one
// of the heap functions' numbers; 0 for a function that is not logged.
constexpr uint32_t LoggedAs(qmplatform::Fn fn)
{
    using qmplatform::Fn;
    switch (fn) {
    case Fn::HeapAlloc: return kHeapAlloc;
    case Fn::HeapFree: return kHeapFree;
    case Fn::LocalAlloc: return kLocalAlloc;
    case Fn::LocalFree: return kLocalFree;
    default: return qmplatform::Ordinal(fn);
    }
}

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
    for (uint32_t i = 0; i < qmplatform::kFunctionCount; ++i) {
        const auto fn = static_cast<qmplatform::Fn>(i);
        if (LoggedAs(fn) == operation) return qmplatform::Name(fn);
    }
    return "?";
}

std::vector<uint32_t> LoggedOperations()
{
    std::vector<uint32_t> operations;
    for (uint32_t i = 0; i < qmplatform::kFunctionCount; ++i)
        if (const uint32_t operation = LoggedAs(static_cast<qmplatform::Fn>(i))) operations.push_back(operation);
    return operations;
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

namespace qmlog {
namespace {

using qmplatform::Fn;
using qmplatform::Tag;

// What the log notes of each call; every function here calls next itself.
struct LogHooks {
    static bool Watching() { return t_armed; }

    // A directory operation: its code.
    template <Fn F, typename Next, typename... Arguments>
    static int32_t Around(Tag<F>, void *site, Next next, Arguments... arguments)
    {
        static_assert(qmplatform::IsDirectoryOperation(F));
        const int32_t code = next(arguments...);
        Note(LoggedAs(F), site, code);
        return code;
    }

    static int32_t Around(Tag<Fn::OpenDirectoryContext>, void *site, auto next)
    {
        const int32_t code = next();
        Note(LoggedAs(Fn::OpenDirectoryContext), site, code);
        // Whatever is not the no-context code is the caller's context, to be
        // closed once, even a value that no context has.
        if (code != DIR_ERR_NO_CONTEXT) Take(TheState().contexts, static_cast<int64_t>(code));
        return code;
    }

    static int32_t Around(Tag<Fn::CloseDirectoryContext>, void *site, auto next, DirContext context)
    {
        const int32_t code = next(context);
        Note(LoggedAs(Fn::CloseDirectoryContext), site, code);
        Give(TheState().contexts, static_cast<int64_t>(context), code != 0, "context");
        return code;
    }

    static int32_t Around(Tag<Fn::AllocateTransferBuffer>, void *site, auto next, uint32_t size,
                          DirBuffer *buffer)
    {
        const int32_t code = next(size, buffer);
        Note(LoggedAs(Fn::AllocateTransferBuffer), site, code);
        if (code == 0) Take(TheState().buffers, static_cast<int64_t>(*buffer));
        return code;
    }

    static int32_t Around(Tag<Fn::ReleaseTransferBuffer>, void *site, auto next, DirBuffer buffer)
    {
        const int32_t code = next(buffer);
        Note(LoggedAs(Fn::ReleaseTransferBuffer), site, code);
        Give(TheState().buffers, static_cast<int64_t>(buffer), code != 0, "transfer buffer");
        return code;
    }

    static LPVOID Around(Tag<Fn::HeapAlloc>, void *site, auto next, HANDLE heap, DWORD flags, SIZE_T bytes)
    {
        const LPVOID block = next(heap, flags, bytes);
        Note(kHeapAlloc, site, block != nullptr);
        if (block) Take(TheState().heap_blocks, reinterpret_cast<uintptr_t>(block));
        return block;
    }

    static BOOL Around(Tag<Fn::HeapFree>, void *site, auto next, HANDLE heap, DWORD flags, LPVOID block)
    {
        const BOOL freed = next(heap, flags, block);
        Note(kHeapFree, site, freed != 0);
        Give(TheState().heap_blocks, reinterpret_cast<uintptr_t>(block), !freed, "heap block");
        return freed;
    }

    static HLOCAL Around(Tag<Fn::LocalAlloc>, void *site, auto next, UINT flags, SIZE_T bytes)
    {
        const HLOCAL block = next(flags, bytes);
        Note(kLocalAlloc, site, block != nullptr);
        if (block) Take(TheState().local_blocks, reinterpret_cast<uintptr_t>(block));
        return block;
    }

    static HLOCAL Around(Tag<Fn::LocalFree>, void *site, auto next, HLOCAL block)
    {
        const HLOCAL left = next(block);
        Note(kLocalFree, site, left == nullptr);
        Give(TheState().local_blocks, reinterpret_cast<uintptr_t>(block), left != nullptr, "local block");
        return left;
    }
};

} // namespace
} // namespace qmlog

// The logged functions: the fifteen directory operations and the four heap
// functions.
#define QM_INTERPOSER_HOOKS ::qmlog::LogHooks
QM_DIRECTORY_FUNCTIONS(QM_INTERPOSE)
QM_HEAP_FUNCTIONS(QM_INTERPOSE)
