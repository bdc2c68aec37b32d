// The process heap and the local heap. Every block handed out is kept in a
// table, so that a free of something that is not a live block of that heap
// fails cleanly instead of corrupting memory, and the open blocks can be
// counted. A refusal switch per heap fails chosen allocations. The table
// is kept in shards by block address, each on a cache line of its own, so
// that threads taking and giving blocks rarely meet.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "qmwin32.h"

namespace {

constexpr uint32_t kHeapKinds = 2;
constexpr size_t kShards = 64;

struct Refusal {
    uint32_t skip = 0;
    uint32_t count = 0; // 0: not refusing; QMWIN32_REFUSE_ALL: every block
};

struct alignas(64) Shard {
    std::mutex lock;
    std::unordered_map<void *, uint32_t> blocks; // block -> kind
    uint32_t open[kHeapKinds] = {0, 0};
};

struct HeapTable {
    Shard shards[kShards];
    // The refusal switches; `refusing` lets allocations pass them by
    // without the lock while no switch is on.
    std::mutex refusal_lock;
    std::atomic<bool> refusing[kHeapKinds] = {false, false};
    Refusal refusal[kHeapKinds];
};

HeapTable &Table()
{
    static HeapTable *table = new HeapTable; // never destroyed: usable at exit
    return *table;
}

// The process heap's handle: a fixed value that is never a block.
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x00150000u));

bool ValidKind(uint32_t kind)
{
    return kind == QMWIN32_PROCESS_HEAP || kind == QMWIN32_LOCAL_HEAP;
}

Shard &ShardOf(HeapTable &table, const void *block)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    return table.shards[(address >> 4 ^ address >> 12) % kShards];
}

// True when the refusal switch lets this block through.
bool AdmitBlock(Refusal &refusal)
{
    if (refusal.count == 0) return true;
    if (refusal.skip > 0) {
        --refusal.skip;
        return true;
    }
    if (refusal.count != QMWIN32_REFUSE_ALL) --refusal.count;
    return false;
}

void *TakeBlock(uint32_t kind, size_t bytes, bool zero)
{
    HeapTable &table = Table();
    if (table.refusing[kind - 1].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(table.refusal_lock);
        if (!AdmitBlock(table.refusal[kind - 1])) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    // A zero-byte request still yields a distinct block, as on Windows.
    void *block = zero ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Shard &shard = ShardOf(table, block);
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.blocks.emplace(block, kind);
    ++shard.open[kind - 1];
    return block;
}

// True when the block was a live block of this heap and is now freed.
bool GiveBlock(uint32_t kind, void *block)
{
    Shard &shard = ShardOf(Table(), block);
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        auto found = shard.blocks.find(block);
        if (found == shard.blocks.end() || found->second != kind) return false;
        shard.blocks.erase(found);
        --shard.open[kind - 1];
    }
    std::free(block);
    return true;
}

} // namespace

extern "C" HANDLE WINAPI GetProcessHeap(void)
{
    return kProcessHeap;
}

extern "C" LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    if (heap != kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return TakeBlock(QMWIN32_PROCESS_HEAP, bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}

extern "C" BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID block)
{
    if (heap != kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!block) return TRUE;
    if (!GiveBlock(QMWIN32_PROCESS_HEAP, block)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

extern "C" HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes)
{
    return TakeBlock(QMWIN32_LOCAL_HEAP, bytes, (flags & LMEM_ZEROINIT) != 0);
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL block)
{
    if (!block) return nullptr;
    if (!GiveBlock(QMWIN32_LOCAL_HEAP, block)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return block;
    }
    return nullptr;
}

extern "C" void QMWin32RefuseBlocks(uint32_t kind, uint32_t skip, uint32_t count)
{
    if (!ValidKind(kind)) return;
    HeapTable &table = Table();
    std::lock_guard<std::mutex> guard(table.refusal_lock);
    table.refusal[kind - 1].skip = count ? skip : 0;
    table.refusal[kind - 1].count = count;
    table.refusing[kind - 1].store(count != 0, std::memory_order_release);
}

extern "C" uint32_t QMWin32OpenBlocks(uint32_t kind)
{
    if (!ValidKind(kind)) return 0;
    uint32_t open = 0;
    for (Shard &shard : Table().shards) {
        std::lock_guard<std::mutex> guard(shard.lock);
        open += shard.open[kind - 1];
    }
    return open;
}
