// The loaded directory: trees of objects, published as an immutable
// snapshot so that reads take no lock shared with other readers or with a
// reload; a read keeps the objects it started on alive until it ends.
#include "compact.h"

namespace dirwin32 {

std::atomic<bool> g_loaded_once{false};
std::atomic<uint32_t> g_max_values_per_part{0};

static std::atomic<std::shared_ptr<const Directory>> g_directory{
    std::make_shared<const Directory>()};

// Counts the snapshots published, so that a thread can tell whether the
// one it holds is still the current one without loading the shared one.
static std::atomic<uint64_t> g_directory_version{1};

std::shared_ptr<const Directory> CurrentDirectory()
{
    return g_directory.load(std::memory_order_acquire);
}

HeldDirectory CurrentDirectoryOfThread()
{
#if defined(_WIN32)
    // A thread-local object with a destructor can hang a DLL's threads at
    // their exit: the shared snapshot is loaded each time.
    return CurrentDirectory();
#else
    // The shared snapshot is loaded again only when a newer one was
    // published: its loads queue every thread on one lock.
    thread_local uint64_t seen = 0;
    thread_local std::shared_ptr<const Directory> held;
    const uint64_t version = g_directory_version.load(std::memory_order_acquire);
    if (version != seen) {
        held = CurrentDirectory();
        seen = version;
    }
    return held;
#endif
}

void PublishDirectory(std::shared_ptr<const Directory> directory)
{
    g_directory.store(std::move(directory), std::memory_order_release);
    g_directory_version.fetch_add(1, std::memory_order_acq_rel);
}

std::mutex &LoaderMutex()
{
    static std::mutex mutex;
    return mutex;
}

const Attribute *Object::Find(const WideString &folded_name) const
{
    for (const Attribute &attribute : attributes)
        if (attribute.folded == folded_name) return &attribute;
    return nullptr;
}

const Tree *Directory::Find(const WideString &tree_name) const
{
    if (tree_name.empty()) return nullptr;
    auto found = trees.find(Fold(tree_name));
    return found == trees.end() ? nullptr : found->second.get();
}

uint32_t ValueSize(const Attribute &attribute, const Value &value)
{
    if (value.error != 0) return 0;
    switch (attribute.syntax) {
    case DIR_SYNTAX_NUMBER:
        return sizeof(uint32_t);
    case DIR_SYNTAX_COUNTED_BYTES:
        return static_cast<uint32_t>(sizeof(DirCountedBytes) + value.bytes.size());
    case DIR_SYNTAX_POLICY_REFERENCE: {
        size_t size = sizeof(DirPolicyReference);
        if (value.has_target) size += sizeof(QMWCHAR) * (value.target.size() + 1);
        if (value.has_class) size += sizeof(QMWCHAR) * (value.class_name.size() + 1);
        return static_cast<uint32_t>(size);
    }
    default:
        return static_cast<uint32_t>(sizeof(QMWCHAR) * (value.text.size() + 1));
    }
}

} // namespace dirwin32
