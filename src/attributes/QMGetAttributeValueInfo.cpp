// QMGetAttributeValueInfo: how many values one attribute of one object holds
// and how many bytes they take, as the directory sizes them, over every reply
// part. The values are read only to move on in the reply.
#include "attributes/transfer_buffers.h"
#include "frame/platform.h"
#include "frame/scope_guard.h"
#include "frame/events.h"

namespace {

// Values up to this size pass through one area on the stack.
constexpr uint32_t kStackValueBytes = 4096;

struct ValueTally {
    DirContext context;
    DirBuffer reply;
    uint32_t value_count;
    uint32_t byte_total;
};

// Reads one value of the given size only to move past it; a value larger
// than the stack area takes a process-heap block of exactly its size, freed
// at once. What NextReplyValue returns does not matter: the size counts.
int32_t PassOverValue(ValueTally &tally, uint32_t syntax, uint32_t size, void *stack_area)
{
    if (size <= kStackValueBytes) {
        NextReplyValue(tally.context, tally.reply, syntax, stack_area);
        return QM_ERROR_SUCCESS;
    }
    HANDLE heap = GetProcessHeap();
    void *block = HeapAlloc(heap, 0, size);
    if (block == nullptr) return QM_ERROR_NOT_ENOUGH_MEMORY;
    QMScopeGuard free_block([heap, block] { HeapFree(heap, 0, block); });
    NextReplyValue(tally.context, tally.reply, syntax, block);
    return QM_ERROR_SUCCESS;
}

// Counts the values of every reply part; 0, or the code that ended it.
int32_t TallyParts(ValueTally &tally, const QMWCHAR *object_name, DirBuffer request)
{
    alignas(8) uint8_t value_area[kStackValueBytes];
    int32_t iteration = DIR_ITERATION_START;
    do {
        int32_t code = ReadEntry(tally.context, object_name, DIR_INFO_NAMES_AND_VALUES, 0,
                                 request, &iteration, tally.reply);
        if (code != 0) {
            QMEmit({.id = QM_EVENT_ATTRIBUTE_INFO_READ_FAILED, .object = object_name, .code = code});
            return code;
        }

        // The part is taken to hold the one attribute that was requested.
        uint32_t attribute_count = 0;
        ReplyAttributeCount(tally.context, tally.reply, &attribute_count);

        QMWCHAR attribute_name[QM_NAME_UNITS];
        uint32_t part_values = 0;
        uint32_t syntax = 0;
        code = NextReplyAttribute(tally.context, tally.reply, attribute_name, &part_values,
                                  &syntax);
        if (code != 0) return code;
        tally.value_count += part_values;

        for (uint32_t i = 0; i < part_values; ++i) {
            uint32_t size = 0;
            code = NextValueSize(tally.context, tally.reply, syntax, &size);
            if (code != 0) return code;
            code = PassOverValue(tally, syntax, size, value_area);
            if (code != 0) return code;
            tally.byte_total += size;
        }
    } while (iteration != DIR_ITERATION_START);
    return QM_ERROR_SUCCESS;
}

} // namespace

int32_t QMAPI QMGetAttributeValueInfo(int32_t context, const QMWCHAR *object_name,
                                      const QMWCHAR *attribute_name,
                                      uint32_t *value_count, uint32_t *byte_total)
{
    QMEmit({.id = QM_EVENT_ATTRIBUTE_INFO_ENTERED});
    if (object_name == nullptr || attribute_name == nullptr || value_count == nullptr ||
        byte_total == nullptr || object_name[0] == 0 || attribute_name[0] == 0) {
        QMEmit({.id = QM_EVENT_ATTRIBUTE_INFO_REFUSED, .code = QM_ERROR_INVALID_PARAMETER});
        return QM_ERROR_INVALID_PARAMETER;
    }

    ValueTally tally = {context, 0, 0, 0};
    int32_t result;
    {
        QMAttributeReadBuffers buffers;
        result = buffers.Open(context, attribute_name);
        if (result == QM_ERROR_SUCCESS) {
            tally.reply = buffers.reply();
            result = TallyParts(tally, object_name, buffers.request());
            buffers.Release();
        }
    }

    // The outputs are the caller's until the whole count has succeeded.
    if (result != QM_ERROR_SUCCESS) {
        QMEmit({.id = QM_EVENT_ATTRIBUTE_INFO_EXIT, .object = object_name,
                .attribute = attribute_name, .code = result});
        return result;
    }
    *byte_total = tally.byte_total;
    *value_count = tally.value_count;
    return QM_ERROR_SUCCESS;
}
