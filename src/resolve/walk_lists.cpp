// The name lists of the two list lookups: what a step appended, the
// closing empty string, and the export's whole course from its context to
// its exit event.
#include "resolve/walk_lists.h"

#include <string.h>

#include "frame/context.h"
#include "frame/scope_guard.h"
#include "frame/events.h"
#include "resolve/walk.h"

// Walks the list name by name, and names_end moves only past a name whose terminator was read.
// With units A B 0 C 0 0, a room of 12 bytes gives 10; a room of 8 cuts off the second name and
// gives 6.
QM_INTERNAL uint32_t QMNameListBytes(const uint8_t *area, uint32_t room)
{
    uint32_t names_end = 0;
    for (;;) {
        uint32_t at = names_end;
        for (;;) {
            // at never passes room, because each advance follows this test, so the unsigned
            // subtraction cannot wrap. An odd last byte is never read.
            if (room - at < sizeof(QMWCHAR)) return names_end;
            uint16_t unit;
            // Copied bytewise, since area need not be aligned for a 16-bit unit.
            memcpy(&unit, area + at, sizeof(unit));
            at += sizeof(QMWCHAR);
            if (unit == 0) break;
        }
        if (at == names_end + sizeof(QMWCHAR)) return names_end;
        names_end = at;
    }
}

QM_INTERNAL int32_t QMTakeWrittenNames(QMWalkOutput *output)
{
    const uint32_t bytes = QMNameListBytes(output->write_position, output->room);
    if (bytes == 0) return QM_ERROR_FILE_NOT_FOUND;
    // Position and room move together, so their sum stays at the buffer's end and the next names
    // overwrite the closing empty string.
    output->write_position += bytes;
    output->room -= bytes;
    return QM_ERROR_SUCCESS;
}

QM_INTERNAL int32_t QMFinishNameList(QMWalkOutput *output, int32_t walk_result)
{
    // Tested before found, which an earlier step may have set: a truncated list must not pass as
    // complete.
    if (walk_result == QM_ERROR_INSUFFICIENT_BUFFER) return walk_result;
    // Past this line, a failing code from the last step gives way to success, because an earlier
    // step appended names.
    if (!output->found) return walk_result;
    if (output->room < sizeof(QMWCHAR)) return QM_ERROR_INSUFFICIENT_BUFFER;
    output->write_position[0] = 0;
    output->write_position[1] = 0;
    return QM_ERROR_SUCCESS;
}

QM_INTERNAL int32_t QMCollectNameList(const QMLookupRules *rules, uint32_t mode,
                                      const QMWCHAR *tree_name, uint32_t scope,
                                      const QMWCHAR *object_name, const QMWCHAR *package_class,
                                      const QMWCHAR *policy_class, uint32_t buffer_size,
                                      void *buffer)
{
    DirContext context;
    if (QMSetUpContext(tree_name, &context) != QM_ERROR_SUCCESS)
        return QM_ERROR_NOT_ENOUGH_MEMORY;
    QMScopeGuard close_context([context] { CloseDirectoryContext(context); });

    QMSearchPlan plan;
    QMPrepareSearch(&plan, tree_name, scope, object_name);

    QMWalkOutput output = {.write_position = static_cast<uint8_t *>(buffer), .room = buffer_size};
    const QMWalk walk = {.context = context, .package_class = package_class,
                         .policy_class = policy_class, .rules = rules, .output = &output};
    const int32_t walk_result = QMRunWalk(&walk, &plan, mode);
    // The list is closed, and its result mapped, with the context closed.
    close_context.ReleaseNow();

    int32_t result = QMFinishNameList(&output, walk_result);
    // Names found by the full walk have already turned the result into 0 or 122, so this mapping
    // cannot hide them.
    if (rules->missing_attribute_is_nothing_found && result == DIR_ERR_NO_SUCH_ATTRIBUTE)
        result = QM_ERROR_FILE_NOT_FOUND;
    QMEmit({.id = rules->exit_event, .code = result});
    return result;
}
