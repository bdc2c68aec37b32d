// QMGetAttributeValue: the values of one attribute of one object, read into
// the caller's area in a context that the caller opened. A single read
// leaves the first value at the start of the area; a packed read leaves
// every value, one behind the other.
#include <string.h>

#include "attributes/transfer_buffers.h"
#include "frame/platform.h"
#include "frame/scope_guard.h"
#include "frame/events.h"

namespace {

// Bytes of the byte count in front of a counted byte string in the area.
constexpr uint32_t kCountBytes = 4;

// The state of one call: where the next value goes and how much room the
// area has left behind it.
struct AttributeRead {
    DirContext context;
    DirBuffer reply;
    bool packed;
    uint32_t syntax;
    uint8_t *write_position;
    uint32_t room;
    int32_t result;
};

// Bytes that a value of a syntax other than 9 takes in a packed area: its
// UTF-16 units up to and including the first zero unit. The measure looks
// no further than the room left; a value without a zero unit in it takes
// all of that room.
uint32_t PackedValueBytes(const uint8_t *value, uint32_t room)
{
    uint32_t bytes = 0;
    while (room - bytes >= sizeof(QMWCHAR)) {
        bool zero_unit = value[bytes] == 0 && value[bytes + 1] == 0;
        bytes += sizeof(QMWCHAR);
        if (zero_unit) return bytes;
    }
    return room;
}

// Syntax 9: the value passes through a zeroed local block of its size plus
// 2 bytes; the area receives its byte count and then the bytes.
void TakeCountedBytes(AttributeRead &read, uint32_t value_size, uint32_t &values_left)
{
    HLOCAL block = LocalAlloc(LMEM_ZEROINIT, static_cast<SIZE_T>(value_size) + 2);
    if (block == nullptr) {
        // Without its block the value cannot be read, and a call that went
        // on would return success with the value missing.
        read.result = QM_ERROR_NOT_ENOUGH_MEMORY;
        values_left = 0;
        return;
    }
    QMScopeGuard free_block([block] { LocalFree(block); });

    read.result = NextReplyValue(read.context, read.reply, DIR_SYNTAX_COUNTED_BYTES, block);
    if (read.result != 0) return;

    DirCountedBytes counted;
    memcpy(&counted, block, sizeof(counted));
    uint32_t length = counted.length;
    // The size that passed the room test covers the count and the bytes;
    // a length that says otherwise is not written past the area.
    if (read.room < kCountBytes || length > read.room - kCountBytes) {
        read.result = QM_ERROR_INSUFFICIENT_BUFFER;
        values_left = 0;
        return;
    }
    uint8_t *at = read.write_position;
    at[0] = static_cast<uint8_t>(length);
    at[1] = static_cast<uint8_t>(length >> 8);
    at[2] = static_cast<uint8_t>(length >> 16);
    at[3] = static_cast<uint8_t>(length >> 24);
    if (length != 0) memcpy(at + kCountBytes, counted.data, length);

    if (!read.packed) {
        values_left = 0;
        return;
    }
    read.write_position += kCountBytes + length;
    read.room -= kCountBytes + length;
}

// Every other syntax: the directory writes the value straight into the area.
void TakeValueInPlace(AttributeRead &read, uint32_t &values_left)
{
    read.result = NextReplyValue(read.context, read.reply, read.syntax, read.write_position);
    if (read.result != 0) return;
    if (!read.packed) {
        values_left = 0;
        return;
    }
    uint32_t moved = PackedValueBytes(read.write_position, read.room);
    read.write_position += moved;
    read.room -= moved;
}

// One value of the current reply part. A failed read of the value itself
// adds nothing and lets the part go on; the next value sets the result
// afresh.
void TakeValue(AttributeRead &read, uint32_t &values_left)
{
    uint32_t value_size = 0;
    int32_t code = NextValueSize(read.context, read.reply, read.syntax, &value_size);
    if (code != 0) {
        // Without a size the room test means nothing.
        read.result = code;
        values_left = 0;
        return;
    }
    if (value_size > read.room) {
        read.result = QM_ERROR_INSUFFICIENT_BUFFER;
        values_left = 0;
        return;
    }
    if (read.syntax == DIR_SYNTAX_COUNTED_BYTES) TakeCountedBytes(read, value_size, values_left);
    else TakeValueInPlace(read, values_left);
}

// Reads the reply parts of the object's attribute until the last one, or
// until a read or a value fails.
void ReadParts(AttributeRead &read, const QMWCHAR *object_name, DirBuffer request)
{
    int32_t iteration = DIR_ITERATION_START;
    for (;;) {
        int32_t code = ReadEntry(read.context, object_name, DIR_INFO_NAMES_AND_VALUES, 0, request,
                                 &iteration, read.reply);
        if (code != 0) {
            QMEmit({.id = QM_EVENT_ATTRIBUTE_READ_FAILED, .object = object_name, .code = code});
            read.result = code;
            return;
        }

        // The part is taken to hold the one attribute that was requested.
        uint32_t attribute_count = 0;
        ReplyAttributeCount(read.context, read.reply, &attribute_count);

        QMWCHAR attribute_name[DIR_ATTRIBUTE_NAME_UNITS];
        uint32_t values_left = 0;
        code = NextReplyAttribute(read.context, read.reply, attribute_name, &values_left,
                                  &read.syntax);
        if (code != 0) {
            read.result = code;
            return;
        }

        while (values_left > 0) {
            --values_left;
            TakeValue(read, values_left);
        }

        if (read.result != 0 || iteration == DIR_ITERATION_START) return;
    }
}

} // namespace

int32_t QMAPI QMGetAttributeValue(int32_t context, const QMWCHAR *object_name,
                                  const QMWCHAR *attribute_name, uint32_t all_values,
                                  uint32_t buffer_size, void *buffer)
{
    if (object_name == nullptr || attribute_name == nullptr || buffer == nullptr) {
        QMEmit({.id = QM_EVENT_ATTRIBUTE_REFUSED, .code = QM_ERROR_INVALID_PARAMETER});
        return QM_ERROR_INVALID_PARAMETER;
    }
    QMEmit({.id = QM_EVENT_ATTRIBUTE_ENTERED, .object = object_name, .attribute = attribute_name});
    if (object_name[0] == 0 || attribute_name[0] == 0) {
        QMEmit({.id = QM_EVENT_ATTRIBUTE_REFUSED, .code = QM_ERROR_INVALID_PARAMETER});
        return QM_ERROR_INVALID_PARAMETER;
    }

    memset(buffer, 0, buffer_size);

    AttributeRead read;
    read.context = context;
    read.reply = 0;
    read.packed = all_values != 0;
    read.syntax = 0;
    read.write_position = static_cast<uint8_t *>(buffer);
    read.room = buffer_size;
    read.result = 0;

    {
        QMAttributeReadBuffers buffers;
        read.result = buffers.Open(context, attribute_name);
        if (read.result == 0) {
            read.reply = buffers.reply();
            ReadParts(read, object_name, buffers.request());
            buffers.Release();
        }
    }

    if (read.result != 0)
        QMEmit({.id = QM_EVENT_ATTRIBUTE_EXIT, .object = object_name, .attribute = attribute_name,
                .code = read.result});
    return read.result;
}
