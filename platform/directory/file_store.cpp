// The in-memory store: trees of objects from directory files, published as
// an immutable snapshot (directory.cpp), so that reads take no lock shared
// with other readers or with a reload.
#include "store.h"

namespace dirsim {

namespace {

class FileStore final : public Store {
public:
    int32_t Find(Context &, const WideString &tree_name, const WideString &name,
                 const std::vector<WideString> *, Found &found) override
    {
        HeldDirectory directory = CurrentDirectoryOfThread();
        const Tree *tree = directory->Find(tree_name);
        if (!tree) return DIRSIM_ERR_UNKNOWN_TREE;
        std::shared_ptr<const Object> object = name.size() > kMaxNameUnits ? nullptr : tree->Find(name);
        if (!object) return DIR_ERR_NO_SUCH_OBJECT;
        found.object = std::move(object);
        found.tree_limit = tree->max_values_per_part;
        return 0;
    }

    int32_t Load(const Document &document, std::string &) override
    {
        std::lock_guard<std::mutex> lock(LoaderMutex());
        std::shared_ptr<const Directory> current = CurrentDirectory();
        auto directory = std::make_shared<Directory>(*current);
        const WideString key = Fold(document.tree);
        auto tree = std::make_shared<Tree>();
        auto existing = directory->trees.find(key);
        if (existing != directory->trees.end()) *tree = *existing->second;
        tree->name = document.tree;
        if (document.has_max_values_per_part) tree->max_values_per_part = document.max_values_per_part;
        // Room for them all at once: a large document grows the map in one
        // step instead of rehashing it again and again.
        tree->objects.reserve(tree->objects.size() + document.objects.size());
        for (const auto &object : document.objects) tree->objects[Fold(object->name)] = object;
        directory->trees[key] = std::move(tree);
        PublishDirectory(std::move(directory));
        return 0;
    }

    void UnloadAll() override
    {
        std::lock_guard<std::mutex> lock(LoaderMutex());
        PublishDirectory(std::make_shared<const Directory>());
    }
};

} // namespace

std::unique_ptr<Store> MakeFileStore()
{
    return std::make_unique<FileStore>();
}

} // namespace dirsim
