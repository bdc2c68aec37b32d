// The in-memory store: trees of objects from directory files, published as
// an immutable snapshot (directory.cpp), so that reads take no lock shared
// with other readers or with a reload.
#include "compact.h"
#include "store.h"

namespace dirwin32 {

namespace {

class FileStore final : public Store {
public:
    int32_t Find(Context &, const WideString &tree_name, const WideString &name,
                 const std::vector<WideString> *wanted, Found &found) override
    {
        HeldDirectory directory = CurrentDirectoryOfThread();
        const Tree *tree = directory->Find(tree_name);
        if (!tree) return DIRSIM_ERR_UNKNOWN_TREE;
        const CompactDocument *document = nullptr;
        const uint8_t *record = name.size() > kMaxNameUnits ? nullptr : tree->objects.Find(name, document);
        if (!record) return DIR_ERR_NO_SUCH_OBJECT;
        // The read's own copy of what it asks for; the snapshot that holds
        // the record stays alive meanwhile.
        found.object = MaterializedObject(*document, record, wanted);
        found.tree_limit = tree->max_values_per_part;
        return 0;
    }

    bool TakesCompactDocuments() const override { return true; }

    int32_t Load(const Document &document, std::string &text) override
    {
        if (!document.compact) {
            text = document.source + ": no objects in the file store's form";
            return DIRSIM_ERR_LOAD;
        }
        std::lock_guard<std::mutex> lock(LoaderMutex());
        std::shared_ptr<const Directory> current = CurrentDirectory();
        auto directory = std::make_shared<Directory>(*current);
        const WideString key = Fold(document.tree);
        auto tree = std::make_shared<Tree>();
        auto existing = directory->trees.find(key);
        if (existing != directory->trees.end()) *tree = *existing->second;
        tree->name = document.tree;
        if (document.has_max_values_per_part) tree->max_values_per_part = document.max_values_per_part;
        tree->objects.Add(document.compact);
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

} // namespace dirwin32
