// Handle tables for contexts and transfer buffers: maps split into shards,
// each behind its own mutex, so that calls on different handles rarely meet.
#include "dirwin32_internal.h"

namespace dirwin32 {

// On a line of its own: every operation reads the tables beside it, which
// must not move with every count. Open buffers are not counted as they
// come and go (every read takes several): the table counts them when asked.
alignas(64) std::atomic<uint32_t> g_open_contexts{0};

namespace {

constexpr size_t kShards = 16;

// A key's shard is (key >> Spread) % kShards: keys handed out in runs of
// 2^Spread fall in one shard.
template <typename Key, typename Item, unsigned Spread = 0>
class ShardedTable {
public:
    std::shared_ptr<Item> Find(Key key)
    {
        Shard &shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto found = shard.items.find(key);
        return found == shard.items.end() ? nullptr : found->second;
    }
    // False when the key is taken already.
    bool Insert(Key key, std::shared_ptr<Item> item)
    {
        Shard &shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mutex);
        return shard.items.emplace(key, std::move(item)).second;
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
        std::unordered_map<Key, std::shared_ptr<Item>> items;
    };
    Shard &ShardOf(Key key) { return shards_[(static_cast<size_t>(key) >> Spread) % kShards]; }
    Shard shards_[kShards];
};

ShardedTable<int32_t, Context> &Contexts()
{
    static ShardedTable<int32_t, Context> table;
    return table;
}

// Each thread takes buffer numbers in runs of its own (kBufferRun at a
// time), so that its buffers lie in one shard and the threads' shards
// differ; the shared counter is touched once a run.
constexpr unsigned kBufferRunBits = 8;
constexpr uint32_t kBufferRun = 1u << kBufferRunBits;

ShardedTable<uint32_t, Buffer, kBufferRunBits> &Buffers()
{
    static ShardedTable<uint32_t, Buffer, kBufferRunBits> table;
    return table;
}

alignas(64) std::atomic<uint32_t> g_next_context{0};
// Buffers count from elsewhere than contexts, so that one passed for the other
// is refused.
alignas(64) std::atomic<uint32_t> g_next_buffer{0x10000};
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
    if (handle <= 0) return nullptr;
    return Contexts().Find(handle);
}

std::shared_ptr<Context> CreateContext()
{
    if (g_open_contexts.fetch_add(1) >= kMaxOpenContexts) {
        g_open_contexts.fetch_sub(1);
        return nullptr;
    }
    auto context = std::make_shared<Context>();
    do {
        context->handle = NextPositive(g_next_context);
    } while (!Contexts().Insert(context->handle, context));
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
    if (handle == 0) return nullptr;
    return Buffers().Find(handle);
}

std::shared_ptr<Buffer> CreateBuffer(uint32_t size)
{
    auto buffer = std::make_shared<Buffer>();
    buffer->size = size;
    thread_local uint32_t next = 0, end = 0;
    do {
        if (next == end) {
            next = g_next_buffer.fetch_add(kBufferRun, std::memory_order_relaxed);
            end = next + kBufferRun;
        }
        // A positive 31-bit number, never 0, wrapping past the top.
        buffer->handle = static_cast<DirBuffer>(next++ & 0x7FFFFFFFu);
    } while (buffer->handle == 0 || !Buffers().Insert(buffer->handle, buffer));
    return buffer;
}

bool RemoveBuffer(DirBuffer handle)
{
    return handle != 0 && Buffers().Remove(handle);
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
