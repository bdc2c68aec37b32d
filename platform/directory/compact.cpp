// The file store's objects: records in per-document blocks, the table
// that finds them by name, and the Object a read gets from a record.
#include "compact.h"

namespace dirwin32 {

namespace {

using qmcommon::FoldAscii;

// Keeps loaded objects as packed UTF-8 records and turns one into an Object when it is read. A
// document hands out record space from its blocks and numbers its attribute names; the tree then
// hashes each record's name into a table with linear probing, where a later record of the same
// folded name replaces the earlier one. A lookup hashes the UTF-16 name it is given, compares it
// with the UTF-8 in the record, and returns the record with its document, which is needed to
// resolve attribute name indexes. Slots hold bare pointers into blocks, so the tree shares
// ownership of its documents.
bool SameFolded(const char16_t *left, size_t left_units, const char16_t *right, size_t right_units)
{
    return qmcommon::EqualFoldedAscii(left, left_units, right, right_units);
}

// Folding leaves every byte but A-Z as it is, so UTF-8 compares byte by byte.
bool SameFoldedUtf8(const char *left, size_t left_bytes, const char *right, size_t right_bytes)
{
    return qmcommon::EqualFoldedAscii(left, left_bytes, right, right_bytes);
}

// The UTF-16 units of checked UTF-8, one at a time.
class Utf8Units {
public:
    Utf8Units(const char *text, size_t bytes) : at_(reinterpret_cast<const unsigned char *>(text)), end_(at_ + bytes) {}
    bool Next(char16_t &unit)
    {
        // A code point above U+FFFF yields two units; the second waits in low_ for the next call.
        // Zero can mean "nothing waiting" because a low surrogate is never zero.
        if (low_) {
            unit = low_;
            low_ = 0;
            return true;
        }
        if (at_ == end_) return false;
        if (*at_ < 0x80) {
            unit = static_cast<char16_t>(*at_++);
            return true;
        }
        const qmcommon::Utf8Step step = qmcommon::NextUtf8(at_, end_);
        at_ += step.taken;
        char16_t units[2] = {};
        const uint32_t point = step.point == qmcommon::kNoCodePoint ? qmcommon::kReplacementCharacter : step.point;
        if (qmcommon::EncodeUtf16(point, units) == 2) low_ = units[1];
        unit = units[0];
        return true;
    }

private:
    const unsigned char *at_;
    const unsigned char *end_;
    char16_t low_ = 0;
};

bool SameFoldedMixed(const char *utf8, size_t bytes, const char16_t *units, size_t count)
{
    Utf8Units reader(utf8, bytes);
    char16_t unit = 0;
    size_t i = 0;
    while (reader.Next(unit)) {
        // Running out of units while UTF-8 remains is a mismatch; the test after the loop catches
        // the opposite case, so a prefix never counts as equal.
        if (i == count || FoldAscii(unit) != FoldAscii(units[i])) return false;
        ++i;
    }
    return i == count;
}

void AssignUtf16(WideString &out, const char *utf8, size_t bytes)
{
    out.clear();
    // The byte count is enough room: one to three bytes of UTF-8 give one unit, and four bytes
    // give two.
    out.reserve(bytes);
    Utf8Units reader(utf8, bytes);
    char16_t unit = 0;
    while (reader.Next(unit)) out.push_back(unit);
}

// A string field of a record: its UTF-8 and bytes, moving `at` past it.
const char *TextField(const RecordView &record, size_t &at, uint32_t &bytes)
{
    bytes = record.Word(at);
    at += 4;
    // An absent string takes only its length word. An empty one returns a non-null pointer with
    // zero bytes, so callers can tell the two apart.
    if (bytes == kAbsent) return nullptr;
    const char *text = reinterpret_cast<const char *>(record.at + at);
    at += Padded(bytes);
    return text;
}

} // namespace

uint8_t *CompactDocument::Allocate(size_t bytes)
{
    // Only the last block is tried, and a record never spans blocks; what is left in an earlier
    // block stays unused. Growing blocks_ moves the owners but not the bytes, so pointers already
    // handed out remain valid.
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < bytes) {
        // Blocks grow with the document, so that a small one takes little.
        const size_t last = blocks_.empty() ? 0 : blocks_.back().size;
        // Sizes run 4096, 8192, 16384 and so on, and stop doubling at 1 MiB. A larger request gets
        // a block of its own size, which the next block then grows from.
        size_t size = last == 0 ? 4096 : (last < (size_t(1) << 20) ? last * 2 : last);
        if (size < bytes) size = bytes;
        Block block;
        block.bytes.reset(new uint8_t[size]);
        block.size = size;
        blocks_.push_back(std::move(block));
    }
    Block &block = blocks_.back();
    uint8_t *room = block.bytes.get() + block.used;
    block.used += bytes;
    return room;
}

// Returns the index that records store for an attribute name. The lookup is by exact bytes, so
// spellings that differ in case get separate indexes, each with its folded form ready for
// comparison. Adding a name can move names_, so a reference from Name() should not be held across
// this call.
uint32_t CompactDocument::Intern(std::string_view utf8)
{
    auto found = by_utf8_.find(utf8);
    if (found != by_utf8_.end()) return found->second;
    const uint32_t index = static_cast<uint32_t>(names_.size());
    WideString name = WideFromUtf8(std::string(utf8));
    WideString folded = Fold(name);
    names_.push_back({std::move(name), std::move(folded)});
    by_utf8_.emplace(std::string(utf8), index);
    return index;
}

uint32_t FoldedHash(const char16_t *name, size_t units)
{
    // FNV-1a over the folded units (a unit at a time), mixed at the end so
    // that the low bits that pick a slot depend on every unit.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < units; ++i) hash = (hash ^ FoldAscii(name[i])) * 16777619u;
    hash ^= hash >> 16;
    hash *= 0x85EBCA6Bu;
    hash ^= hash >> 13;
    return hash;
}

// Must stay in step with FoldedHash, constants and mixing included: records are inserted by this
// hash and looked up by the other, so any difference would make names unfindable.
uint32_t FoldedHashUtf8(const char *name, size_t bytes)
{
    uint32_t hash = 2166136261u;
    Utf8Units reader(name, bytes);
    char16_t unit = 0;
    while (reader.Next(unit)) hash = (hash ^ FoldAscii(unit)) * 16777619u;
    hash ^= hash >> 16;
    hash *= 0x85EBCA6Bu;
    hash ^= hash >> 13;
    return hash;
}

std::shared_ptr<const Object> MaterializedObject(const CompactDocument &document, const uint8_t *bytes,
                                                 const std::vector<WideString> *wanted)
{
    const RecordView record{bytes};
    auto object = std::make_shared<Object>();
    AssignUtf16(object->name, record.Name(), record.NameBytes());
    object->partition = record.Partition();
    const uint32_t attributes = record.AttributeCount();
    // Attributes start after the three header words and the padded name: a 5-byte name pads to 8,
    // so the first is at 12 + 8 = 20.
    size_t at = 12 + Padded(record.NameBytes());
    for (uint32_t a = 0; a < attributes; ++a) {
        const InternedName &name = document.Name(record.Word(at));
        const uint32_t syntax = record.Word(at + 4), values_per_part = record.Word(at + 8);
        const uint32_t count = record.Word(at + 12), size = record.Word(at + 16);
        at += 20;
        // The stored size gives the end of the values, so an unwanted attribute is skipped without
        // decoding any of them.
        const size_t end = at + size;
        bool taken = wanted == nullptr;
        if (wanted)
            for (const WideString &asked : *wanted)
                if (SameFolded(asked.data(), asked.size(), name.folded.data(), name.folded.size())) {
                    taken = true;
                    break;
                }
        if (!taken) {
            at = end;
            continue;
        }
        if (object->attributes.empty()) object->attributes.reserve(wanted ? wanted->size() : attributes);
        Attribute &attribute = object->attributes.emplace_back();
        attribute.name = name.name;
        attribute.folded = name.folded;
        attribute.syntax = syntax;
        attribute.values_per_part = values_per_part;
        attribute.values.resize(count);
        for (Value &value : attribute.values) {
            uint32_t units = 0;
            switch (syntax) {
            case DIR_SYNTAX_NUMBER:
                value.number = record.Word(at);
                at += 4;
                break;
            case DIR_SYNTAX_COUNTED_BYTES: {
                const uint32_t length = record.Word(at);
                value.bytes.assign(record.at + at + 4, record.at + at + 4 + length);
                at += 4 + Padded(length);
                break;
            }
            // The fields must be read in the order they were written, number, target, class,
            // because each read moves the offset to the next one.
            case DIR_SYNTAX_POLICY_REFERENCE: {
                value.number = record.Word(at);
                at += 4;
                if (const char *target = TextField(record, at, units)) {
                    value.has_target = true;
                    AssignUtf16(value.target, target, units);
                }
                if (const char *class_name = TextField(record, at, units)) {
                    value.has_class = true;
                    AssignUtf16(value.class_name, class_name, units);
                }
                break;
            }
            default: {
                const char *text = TextField(record, at, units);
                if (text) AssignUtf16(value.text, text, units);
                break;
            }
            }
        }
        // Moves to the next attribute by the stored size, whatever the value loop consumed.
        at = end;
    }
    return object;
}

// Makes room for wanted entries at no more than two thirds full: 16 slots serve up to 10, and 11
// need 32. The free slots are what ends a probe, and the power of two lets a mask replace a
// division.
void CompactTree::Grow(size_t wanted)
{
    size_t size = slots_.empty() ? 16 : slots_.size();
    while (size / 3 * 2 < wanted) size *= 2;
    if (size == slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot());
    // A slot's position depends on the table size, so entries are placed again from their stored
    // hashes, without reading the records. Their names are already distinct, so no comparison is
    // needed.
    for (const Slot &slot : old)
        if (slot.record) {
            size_t i = slot.hash & (size - 1);
            while (slots_[i].record) i = (i + 1) & (size - 1);
            slots_[i] = slot;
        }
}

// Expects Grow to have run first, since the probe ends only at a free slot or at the same name.
void CompactTree::Insert(uint32_t hash, uint32_t document, const uint8_t *record)
{
    const RecordView view{record};
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot &slot = slots_[i];
        if (!slot.record) {
            slot = {hash, document, record};
            ++count_;
            return;
        }
        if (slot.hash == hash) {
            const RecordView there{slot.record};
            if (SameFoldedUtf8(there.Name(), there.NameBytes(), view.Name(), view.NameBytes())) {
                // count_ stays as it is, because the number of distinct names has not changed.
                slot = {hash, document, record}; // a later object of that name replaces it
                return;
            }
        }
    }
}

void CompactTree::Add(std::shared_ptr<const CompactDocument> document)
{
    const uint32_t index = static_cast<uint32_t>(documents_.size());
    const std::vector<const uint8_t *> &records = document->records;
    // Sized as if every record were a new name; duplicates just leave the table emptier. Growing
    // once here also keeps the mask below valid for the whole loop.
    Grow(count_ + records.size());
    // The hashes first, so that the slots they pick can be fetched ahead of
    // their turn: a large table is mostly cache misses.
    std::vector<uint32_t> hashes(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const RecordView view{records[i]};
        hashes[i] = FoldedHashUtf8(view.Name(), view.NameBytes());
    }
    const size_t mask = slots_.size() - 1;
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < records.size(); ++i) {
        if (i + kAhead < records.size()) __builtin_prefetch(&slots_[hashes[i + kAhead] & mask], 1);
        Insert(hashes[i], index, records[i]);
    }
    // Comes last, at the index the new slots already carry.
    documents_.push_back(std::move(document));
}

const uint8_t *CompactTree::Find(const WideString &name, const CompactDocument *&document) const
{
    if (slots_.empty()) return nullptr;
    const uint32_t hash = FoldedHash(name.data(), name.size());
    const size_t mask = slots_.size() - 1;
    // Entries are never removed, so the first free slot proves the name is not in the table.
    for (size_t i = hash & mask; slots_[i].record; i = (i + 1) & mask) {
        const Slot &slot = slots_[i];
        // Comparing the stored hash first avoids touching the record of most other names met on
        // the way.
        if (slot.hash != hash) continue;
        const RecordView view{slot.record};
        if (SameFoldedMixed(view.Name(), view.NameBytes(), name.data(), name.size())) {
            document = documents_[slot.document].get();
            return slot.record;
        }
    }
    return nullptr;
}

} // namespace dirwin32
