// The process heap and the local heap. Every block handed out is kept in a
// set of its heap, so that a free of something that is not a live block of
// that heap fails cleanly instead of corrupting memory, and the open blocks
// are counted. A refusal switch per heap fails chosen allocations.
//
// Threads taking and giving blocks share no lock: a heap's set is a table
// of addresses in which a block takes the first free slot of a short window
// from its home slot, and leaves it marked as freed (never empty again, so
// a search can stop at the first empty slot); the rare block whose window
// is full goes to a locked overflow set. The counters are spread over cache
// lines, one set per thread slot.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "qmwin32.h"
#include "qmcommon/thread_slots.h"

namespace {

constexpr uint32_t kHeapKinds = 2;
constexpr unsigned kSlotBits = 16;
constexpr size_t kSlots = size_t{1} << kSlotBits;
constexpr size_t kWindow = 32;
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kFreed = 1; // never a block's address
constexpr size_t kCounterLines = qmcommon::kThreadSlots;

struct Refusal {
    uint32_t skip = 0;
    uint32_t count = 0; // 0: not refusing; QMWIN32_REFUSE_ALL: every block
};

struct BlockSet {
    std::atomic<uintptr_t> slots[kSlots] = {};
    std::atomic<size_t> overflowing{0}; // blocks in the overflow set
    std::mutex overflow_lock;
    std::unordered_set<uintptr_t> overflow;
};

struct alignas(64) OpenCounts {
    std::atomic<int64_t> open[kHeapKinds] = {};
};

struct HeapTable {
    BlockSet sets[kHeapKinds];
    OpenCounts counts[kCounterLines];
    // The refusal switches; `refusing` lets allocations pass them by
    // without the lock while no switch is on.
    std::mutex refusal_lock;
    std::atomic<bool> refusing[kHeapKinds] = {false, false};
    Refusal refusal[kHeapKinds];
};

HeapTable &Table()
{
    static HeapTable *table = new HeapTable(); // never destroyed: usable at exit
    return *table;
}

// The process heap's handle: a fixed value that is never a block.
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x00150000u));

bool ValidKind(uint32_t kind)
{
    return kind == QMWIN32_PROCESS_HEAP || kind == QMWIN32_LOCAL_HEAP;
}

size_t HomeSlot(uintptr_t address)
{
    return static_cast<size_t>((static_cast<uint64_t>(address) >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kSlotBits));
}

std::atomic<uintptr_t> &SlotAt(BlockSet &set, size_t home, size_t step)
{
    return set.slots[(home + step) & (kSlots - 1)];
}

void AddBlock(BlockSet &set, uintptr_t address)
{
    const size_t home = HomeSlot(address);
    for (size_t step = 0; step < kWindow; ++step) {
        std::atomic<uintptr_t> &slot = SlotAt(set, home, step);
        uintptr_t seen = slot.load(std::memory_order_relaxed);
        while (seen == kEmpty || seen == kFreed)
            if (slot.compare_exchange_weak(seen, address, std::memory_order_release, std::memory_order_relaxed))
                return;
    }
    std::lock_guard<std::mutex> guard(set.overflow_lock);
    set.overflow.insert(address);
    set.overflowing.fetch_add(1, std::memory_order_release);
}

// True when the address was a live block of the set and is one no more.
// Of two threads freeing one block at once, one succeeds.
bool RemoveBlock(BlockSet &set, uintptr_t address)
{
    const size_t home = HomeSlot(address);
    for (size_t step = 0; step < kWindow; ++step) {
        std::atomic<uintptr_t> &slot = SlotAt(set, home, step);
        uintptr_t seen = slot.load(std::memory_order_acquire);
        if (seen == address) return slot.compare_exchange_strong(seen, kFreed, std::memory_order_acq_rel);
        if (seen == kEmpty) return false; // a block takes the first free slot of its window
    }
    if (set.overflowing.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> guard(set.overflow_lock);
    if (set.overflow.erase(address) == 0) return false;
    set.overflowing.fetch_sub(1, std::memory_order_release);
    return true;
}

// The counters of the calling thread's line (its thread slot, asked once
// a thread: every block comes here twice).
OpenCounts &OwnCounts()
{
    thread_local const size_t line = qmcommon::ThreadSlot();
    return Table().counts[line];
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
    AddBlock(table.sets[kind - 1], reinterpret_cast<uintptr_t>(block));
    OwnCounts().open[kind - 1].fetch_add(1, std::memory_order_relaxed);
    return block;
}

// True when the block was a live block of this heap and is now freed.
bool GiveBlock(uint32_t kind, void *block)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    if (address == kFreed || !RemoveBlock(Table().sets[kind - 1], address)) return false;
    OwnCounts().open[kind - 1].fetch_sub(1, std::memory_order_relaxed);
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
    int64_t open = 0;
    for (const OpenCounts &counts : Table().counts) open += counts.open[kind - 1].load(std::memory_order_relaxed);
    return open > 0 ? static_cast<uint32_t>(open) : 0;
}
