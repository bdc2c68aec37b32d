// Handle tables for contexts and transfer buffers: maps split into shards,
// each behind its own mutex. A handle is made in the calling thread's own
// shard (the handle's low bits name it), so that threads running at once
// work on shards of their own and do not take one another's locks or share
// their lines.
#include "dirwin32_internal.h"

namespace dirwin32 {

// On a line of its own: every operation reads the tables beside it, which
// must not move with every count. Open buffers are not counted as they
// come and go (every read takes several): the table counts them when asked.
alignas(64) std::atomic<uint32_t> g_open_contexts{0};

namespace {

#if defined(_WIN32)
// A thread-local object with a destructor can hang a DLL's threads at
// their exit: threads are dealt slots in turn.
alignas(64) std::atomic<uint32_t> g_threads_seen{0};
#endif

} // namespace

size_t SpreadSlot()
{
#if !defined(_WIN32)
    return qmcommon::ThreadSlot();
#else
    thread_local const size_t own = g_threads_seen.fetch_add(1, std::memory_order_relaxed) % kSpreadSlots;
    return own;
#endif
}

namespace {

// A shard for each slot.
constexpr unsigned kShardBits = 6;
constexpr size_t kShards = size_t{1} << kShardBits;
static_assert(kShards == kSpreadSlots);

// Contexts and buffers never share a handle: a buffer's has bit 30 set, a
// context's has it clear; both are positive 31-bit numbers, never 0.
constexpr uint32_t kBufferBit = 0x40000000u;
constexpr uint32_t kNumberMask = 0x3FFFFFFFu;

// A handle's shard is its low kShardBits bits.
template <typename Key, typename Item>
class ShardedTable {
public:
    std::shared_ptr<Item> Find(Key key)
    {
        Shard &shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto found = shard.items.find(key);
        return found == shard.items.end() ? nullptr : found->second;
    }
    // Gives the item a handle of the calling thread's shard that no live
    // item holds (the shard's next number, wrapping past the top, with
    // `high` set), in its field `handle` before any other thread can find
    // it, and adds it.
    template <typename Field>
    void Add(const std::shared_ptr<Item> &item, Field Item::*handle, uint32_t high)
    {
        const size_t index = SpreadSlot();
        Shard &shard = shards_[index];
        std::lock_guard<std::mutex> lock(shard.mutex);
        for (;;) {
            const uint32_t number = ((shard.next++ << kShardBits) | static_cast<uint32_t>(index)) & kNumberMask;
            if (number == 0) continue;
            const Key key = static_cast<Key>(number | high);
            if (shard.items.count(key) != 0) continue;
            (*item).*handle = static_cast<Field>(key);
            shard.items.emplace(key, item);
            return;
        }
    }
    bool Remove(Key key)
    {
        std::shared_ptr<Item> removed; // dies outside the shard's lock
        Shard &shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto found = shard.items.find(key);
        if (found == shard.items.end()) return false;
        removed = std::move(found->second);
        shard.items.erase(found);
        return true;
    }
    size_t Size()
    {
        size_t size = 0;
        for (Shard &shard : shards_) {
            std::lock_guard<std::mutex> lock(shard.mutex);
            size += shard.items.size();
        }
        return size;
    }

private:
    // A cache line or more each, so that threads on different shards do
    // not share one.
    struct alignas(64) Shard {
        std::mutex mutex;
        uint32_t next = 0;
        std::unordered_map<Key, std::shared_ptr<Item>> items;
    };
    Shard &ShardOf(Key key) { return shards_[static_cast<size_t>(key) & (kShards - 1)]; }
    Shard shards_[kShards];
};

ShardedTable<int32_t, Context> &Contexts()
{
    static ShardedTable<int32_t, Context> table;
    return table;
}

ShardedTable<uint32_t, Buffer> &Buffers()
{
    static ShardedTable<uint32_t, Buffer> table;
    return table;
}

alignas(64) std::atomic<uint32_t> g_next_iteration{0};

// The next positive 31-bit number from a counter, wrapping past the top.
int32_t NextPositive(std::atomic<uint32_t> &counter)
{
    for (;;) {
        uint32_t n = counter.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFFu;
        if (n != 0) return static_cast<int32_t>(n);
    }
}

} // namespace

std::shared_ptr<Context> FindContext(DirContext handle)
{
    if (handle <= 0 || (static_cast<uint32_t>(handle) & kBufferBit) != 0) return nullptr;
    return Contexts().Find(handle);
}

std::shared_ptr<Context> CreateContext()
{
    if (g_open_contexts.fetch_add(1) >= kMaxOpenContexts) {
        g_open_contexts.fetch_sub(1);
        return nullptr;
    }
    auto context = std::make_shared<Context>();
    Contexts().Add(context, &Context::handle, 0);
    return context;
}

bool RemoveContext(DirContext handle)
{
    if (handle <= 0 || !Contexts().Remove(handle)) return false;
    g_open_contexts.fetch_sub(1);
    return true;
}

std::shared_ptr<Buffer> FindBuffer(DirBuffer handle)
{
    if ((handle & kBufferBit) == 0 || handle > 0x7FFFFFFFu) return nullptr;
    return Buffers().Find(handle);
}

std::shared_ptr<Buffer> CreateBuffer(uint32_t size)
{
    auto buffer = std::make_shared<Buffer>();
    buffer->size = size;
    Buffers().Add(buffer, &Buffer::handle, kBufferBit);
    return buffer;
}

bool RemoveBuffer(DirBuffer handle)
{
    return (handle & kBufferBit) != 0 && Buffers().Remove(handle);
}

uint32_t OpenBuffers()
{
    return static_cast<uint32_t>(Buffers().Size());
}

int32_t NewIterationHandle()
{
    return NextPositive(g_next_iteration);
}

} // namespace dirwin32
