// Loaded objects in the form the file store keeps them: each document's
// objects written one after another into blocks of its own (an arena),
// attribute names kept once per document, strings in UTF-8 (half the
// room of the UTF-16 that replies give; a read turns what it takes into
// UTF-16). A tree finds an object through an open-addressing table of
// the folded names' hashes; a read gets the object as an Object of its
// own, built from the record with the attributes it asks for.
#ifndef DIRWIN32_COMPACT_H
#define DIRWIN32_COMPACT_H

#include <string_view>

#include "dirwin32_internal.h"

namespace dirwin32 {

// Record layout (4-byte words, little structs, no pointers):
//   object:    u32 name bytes, u32 partition, u32 attribute count, name (padded)
//   attribute: u32 name index, u32 syntax, u32 values per part, u32 value count,
//              u32 bytes of its values, then its values
//   values:    1, 2: u32 bytes, UTF-8 (padded); 8: u32; 9: u32 bytes, bytes (padded);
//              15: u32 flags, then target and class each as u32 bytes (kAbsent:
//              absent), UTF-8 (padded)
constexpr uint32_t kAbsent = 0xFFFFFFFFu;

struct InternedName {
    WideString name;
    WideString folded;
};

class CompactDocument {
public:
    // Room for a record of `bytes` bytes (a multiple of 4), aligned to 4.
    uint8_t *Allocate(size_t bytes);
    uint32_t Intern(std::string_view utf8);
    const InternedName &Name(uint32_t index) const { return names_[index]; }

    std::vector<const uint8_t *> records; // in document order

private:
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        size_t used = 0;
    };
    std::vector<Block> blocks_;
    std::vector<InternedName> names_;
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> by_utf8_;
};

// Reading a record.
struct RecordView {
    const uint8_t *at = nullptr;
    uint32_t Word(size_t offset) const
    {
        uint32_t word;
        std::memcpy(&word, at + offset, 4);
        return word;
    }
    uint32_t NameBytes() const { return Word(0); }
    bool Partition() const { return Word(4) != 0; }
    uint32_t AttributeCount() const { return Word(8); }
    const char *Name() const { return reinterpret_cast<const char *>(at + 12); }
};

inline size_t Padded(size_t bytes) { return (bytes + 3) & ~size_t(3); }

// Hash of a name folded (A-Z) as names are compared, the same for its
// UTF-16 and its UTF-8 form.
uint32_t FoldedHash(const char16_t *name, size_t units);
uint32_t FoldedHashUtf8(const char *name, size_t bytes);

// The object of a record with all its attributes (wanted null) or those
// that wanted names (compared without regard to case).
std::shared_ptr<const Object> MaterializedObject(const CompactDocument &document, const uint8_t *record,
                                                 const std::vector<WideString> *wanted);

// The objects of a tree in a file store.
class CompactTree {
public:
    // Adds a document's objects, replacing those of the same (folded) name.
    void Add(std::shared_ptr<const CompactDocument> document);
    // The record and its document, or null.
    const uint8_t *Find(const WideString &name, const CompactDocument *&document) const;
    size_t Count() const { return count_; }

private:
    struct Slot {
        uint32_t hash = 0;
        uint32_t document = 0;
        const uint8_t *record = nullptr;
    };
    void Grow(size_t wanted);
    void Insert(uint32_t hash, uint32_t document, const uint8_t *record);

    std::vector<std::shared_ptr<const CompactDocument>> documents_;
    std::vector<Slot> slots_; // a power of two, at most two thirds full
    size_t count_ = 0;
};

struct Tree {
    WideString name;
    uint32_t max_values_per_part = 0;
    CompactTree objects;
};

} // namespace dirwin32

#endif
