// The process heap and the local heap. Every block handed out is kept in a
// table, so that a free of something that is not a live block of that heap
// fails cleanly instead of corrupting memory, and the open blocks can be
// counted. A refusal switch per heap fails chosen allocations.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "qmwin32.h"

namespace {

constexpr uint32_t kHeapKinds = 2;

struct Refusal {
    uint32_t skip = 0;
    uint32_t count = 0; // 0: not refusing; QMWIN32_REFUSE_ALL: every block
};

struct HeapTable {
    std::mutex lock;
    std::unordered_map<void *, uint32_t> blocks; // block -> kind
    uint32_t open[kHeapKinds] = {0, 0};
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
    {
        std::lock_guard<std::mutex> guard(table.lock);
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
    std::lock_guard<std::mutex> guard(table.lock);
    table.blocks.emplace(block, kind);
    ++table.open[kind - 1];
    return block;
}

// True when the block was a live block of this heap and is now freed.
bool GiveBlock(uint32_t kind, void *block)
{
    HeapTable &table = Table();
    {
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.blocks.find(block);
        if (found == table.blocks.end() || found->second != kind) return false;
        table.blocks.erase(found);
        --table.open[kind - 1];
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
    std::lock_guard<std::mutex> guard(table.lock);
    table.refusal[kind - 1].skip = count ? skip : 0;
    table.refusal[kind - 1].count = count;
}

extern "C" uint32_t QMWin32OpenBlocks(uint32_t kind)
{
    if (!ValidKind(kind)) return 0;
    HeapTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.open[kind - 1];
}
