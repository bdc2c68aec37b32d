// The loaded directory: trees of objects, published as an immutable
// snapshot so that reads take no lock shared with other readers or with a
// reload; a read keeps the objects it started on alive until it ends.
#include "dirsim_internal.h"

namespace dirsim {

std::atomic<bool> g_loaded_once{false};
std::atomic<uint32_t> g_max_values_per_part{0};

static std::atomic<std::shared_ptr<const Directory>> g_directory{
    std::make_shared<const Directory>()};

std::shared_ptr<const Directory> CurrentDirectory()
{
    return g_directory.load(std::memory_order_acquire);
}

void PublishDirectory(std::shared_ptr<const Directory> directory)
{
    g_directory.store(std::move(directory), std::memory_order_release);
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

std::shared_ptr<const Object> Tree::Find(const WideString &name) const
{
    auto found = objects.find(Fold(name));
    return found == objects.end() ? nullptr : found->second;
}

std::shared_ptr<const Tree> Directory::Find(const WideString &tree_name) const
{
    if (tree_name.empty()) return nullptr;
    auto found = trees.find(Fold(tree_name));
    return found == trees.end() ? nullptr : found->second;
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

} // namespace dirsim
