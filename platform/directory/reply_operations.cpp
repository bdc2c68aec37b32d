// Walking a reply part: its attributes one after the other, and the values
// of the current attribute. NextValueSize measures the next value without
// moving on; NextReplyValue writes it and moves on, whether it succeeds or
// fails.
#include <cstddef>
#include <cstring>

#include "dirwin32_internal.h"

using namespace dirwin32;

namespace {

// A structure's bytes in the block are written field by field over zeroes:
// the padding between its fields (behind the 32-bit word where pointers are
// 64 bits wide) is part of what the caller receives, and copying a whole
// structure from the stack would hand over whatever the stack held there.
template <typename Structure>
void ClearStructure(uint8_t *at)
{
    std::memset(at, 0, sizeof(Structure));
}

template <typename Field>
void PutField(uint8_t *structure, size_t offset, const Field &field)
{
    std::memcpy(structure + offset, &field, sizeof field);
}

// The values of every syntax, in the forms the caller's block receives.
// The block may lie anywhere (packed reads write at odd offsets), so every
// store goes through memcpy.
void WriteUnits(uint8_t *at, const WideString &text)
{
    for (size_t i = 0; i <= text.size(); ++i) {
        const QMWCHAR unit = i < text.size() ? static_cast<QMWCHAR>(text[i]) : 0;
        std::memcpy(at + i * sizeof(QMWCHAR), &unit, sizeof(QMWCHAR));
    }
}

void WriteValue(const Attribute &attribute, const Value &value, void *block)
{
    uint8_t *bytes = static_cast<uint8_t *>(block);
    switch (attribute.syntax) {
    case DIR_SYNTAX_NUMBER:
        std::memcpy(bytes, &value.number, sizeof(uint32_t));
        break;
    case DIR_SYNTAX_COUNTED_BYTES: {
        const uint32_t length = static_cast<uint32_t>(value.bytes.size());
        const uint8_t *data = bytes + sizeof(DirCountedBytes);
        ClearStructure<DirCountedBytes>(bytes);
        PutField(bytes, offsetof(DirCountedBytes, length), length);
        PutField(bytes, offsetof(DirCountedBytes, data), data);
        if (!value.bytes.empty())
            std::memcpy(bytes + sizeof(DirCountedBytes), value.bytes.data(), value.bytes.size());
        break;
    }
    case DIR_SYNTAX_POLICY_REFERENCE: {
        const QMWCHAR *target = nullptr;
        const QMWCHAR *class_name = nullptr;
        size_t offset = sizeof(DirPolicyReference);
        if (value.has_target) {
            target = reinterpret_cast<const QMWCHAR *>(bytes + offset);
            WriteUnits(bytes + offset, value.target);
            offset += sizeof(QMWCHAR) * (value.target.size() + 1);
        }
        if (value.has_class) {
            class_name = reinterpret_cast<const QMWCHAR *>(bytes + offset);
            WriteUnits(bytes + offset, value.class_name);
        }
        ClearStructure<DirPolicyReference>(bytes);
        PutField(bytes, offsetof(DirPolicyReference, flags), value.number);
        PutField(bytes, offsetof(DirPolicyReference, target), target);
        PutField(bytes, offsetof(DirPolicyReference, class_name), class_name);
        break;
    }
    default:
        WriteUnits(bytes, value.text);
        break;
    }
}

// The object of the read that filled the reply, for the fault rules.
void DescribePart(const Buffer &reply, uint32_t ordinal, FaultQuery &query)
{
    query.ordinal = ordinal;
    if (reply.reply) query.object = &reply.reply->object->name;
}

// The entry and value that the next NextValueSize or NextReplyValue reads;
// false when there is none.
bool CurrentValue(const Buffer &reply, const ReplyEntry *&entry)
{
    if (!reply.reply || !reply.has_current) return false;
    entry = &reply.reply->entries[reply.current_entry];
    return reply.value_position < entry->count;
}

} // namespace

extern "C" int32_t DIRAPI ReplyAttributeCount(DirContext context, DirBuffer reply, uint32_t *count)
{
    return RunOperation(DIR_ORDINAL_REPLY_ATTRIBUTE_COUNT, [&]() -> int32_t {
        std::shared_ptr<Buffer> found = FindBuffer(reply);
        if (!FindContext(context) || !found) return DIRSIM_ERR_BAD_HANDLE;
        if (!count) return DIRSIM_ERR_BAD_ARGUMENT;
        std::lock_guard<std::mutex> lock(found->mutex);
        FaultQuery query;
        DescribePart(*found, DIR_ORDINAL_REPLY_ATTRIBUTE_COUNT, query);
        if (found->reply)
            for (const ReplyEntry &entry : found->reply->entries)
                query.attributes.push_back(&entry.attribute->name);
        if (int32_t code = CheckFaults(query)) return code;
        *count = found->reply ? static_cast<uint32_t>(found->reply->entries.size()) : 0;
        return 0;
    });
}

extern "C" int32_t DIRAPI NextReplyAttribute(DirContext context, DirBuffer reply,
                                             QMWCHAR *attribute_name, uint32_t *value_count,
                                             uint32_t *syntax)
{
    return RunOperation(DIR_ORDINAL_NEXT_REPLY_ATTRIBUTE, [&]() -> int32_t {
        std::shared_ptr<Buffer> found = FindBuffer(reply);
        if (!FindContext(context) || !found) return DIRSIM_ERR_BAD_HANDLE;
        if (!attribute_name || !value_count || !syntax) return DIRSIM_ERR_BAD_ARGUMENT;
        std::lock_guard<std::mutex> lock(found->mutex);
        FaultQuery query;
        DescribePart(*found, DIR_ORDINAL_NEXT_REPLY_ATTRIBUTE, query);
        const bool more = found->reply && found->next_entry < found->reply->entries.size();
        const ReplyEntry *entry = more ? &found->reply->entries[found->next_entry] : nullptr;
        if (entry) query.attributes.push_back(&entry->attribute->name);
        if (int32_t code = CheckFaults(query)) return code;
        if (!entry) return DIRSIM_ERR_NO_MORE;
        // Names are at most 32 units (longer ones are refused when loading).
        WriteCallerText(attribute_name, entry->attribute->name);
        *value_count = entry->count;
        *syntax = entry->attribute->syntax;
        // Values left unread of the previous attribute are passed over.
        found->current_entry = found->next_entry++;
        found->has_current = true;
        found->value_position = 0;
        return 0;
    });
}

extern "C" int32_t DIRAPI NextValueSize(DirContext context, DirBuffer reply, uint32_t syntax,
                                        uint32_t *size)
{
    return RunOperation(DIR_ORDINAL_NEXT_VALUE_SIZE, [&]() -> int32_t {
        std::shared_ptr<Buffer> found = FindBuffer(reply);
        if (!FindContext(context) || !found) return DIRSIM_ERR_BAD_HANDLE;
        if (!size) return DIRSIM_ERR_BAD_ARGUMENT;
        std::lock_guard<std::mutex> lock(found->mutex);
        FaultQuery query;
        DescribePart(*found, DIR_ORDINAL_NEXT_VALUE_SIZE, query);
        const ReplyEntry *entry = nullptr;
        const bool has_value = CurrentValue(*found, entry);
        if (entry) query.attributes.push_back(&entry->attribute->name);
        if (has_value) {
            query.has_value = true;
            query.value = entry->first_value + found->value_position;
        }
        if (int32_t code = CheckFaults(query)) return code;
        if (!has_value) return DIRSIM_ERR_NO_MORE;
        if (syntax != entry->attribute->syntax) return DIRSIM_ERR_SYNTAX_MISMATCH;
        const Value &value = entry->attribute->values[query.value];
        if (value.error != 0) return value.error;
        *size = ValueSize(*entry->attribute, value);
        return 0;
    });
}

extern "C" int32_t DIRAPI NextReplyValue(DirContext context, DirBuffer reply, uint32_t syntax,
                                         void *block)
{
    return RunOperation(DIR_ORDINAL_NEXT_REPLY_VALUE, [&]() -> int32_t {
        std::shared_ptr<Buffer> found = FindBuffer(reply);
        if (!FindContext(context) || !found) return DIRSIM_ERR_BAD_HANDLE;
        std::lock_guard<std::mutex> lock(found->mutex);
        FaultQuery query;
        DescribePart(*found, DIR_ORDINAL_NEXT_REPLY_VALUE, query);
        const ReplyEntry *entry = nullptr;
        const bool has_value = CurrentValue(*found, entry);
        if (entry) query.attributes.push_back(&entry->attribute->name);
        if (has_value) {
            query.has_value = true;
            query.value = entry->first_value + found->value_position;
        }
        const int32_t fault = CheckFaults(query);
        if (!has_value) return fault ? fault : DIRSIM_ERR_NO_MORE;
        // From here on the call moves on to the next value, whatever it returns.
        ++found->value_position;
        if (fault) return fault;
        if (!block) return DIRSIM_ERR_BAD_ARGUMENT;
        if (syntax != entry->attribute->syntax) return DIRSIM_ERR_SYNTAX_MISMATCH;
        const Value &value = entry->attribute->values[query.value];
        // A value that the store could not read fails here, and only here.
        if (value.error != 0) return value.error;
        WriteValue(*entry->attribute, value, block);
        return 0;
    });
}
