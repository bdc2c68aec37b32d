// The group step of the walk: the object's "Group Membership", read whole
// into a block of the process heap that grows until the list fits, then
// each group looked up as a place of its own.
#include "resolve/walk_groups.h"

#include "frame/scope_guard.h"
#include "frame/events.h"

QM_INTERNAL int32_t QMGrowGroupBlock(uint32_t *block_size)
{
    if (*block_size > 0xFFFFFFFFu - QM_GROUP_BLOCK_STEP) return QM_ERROR_NOT_ENOUGH_MEMORY;
    *block_size += QM_GROUP_BLOCK_STEP;
    return QM_ERROR_SUCCESS;
}

QM_INTERNAL int32_t QMRefusedBlockCode(void)
{
    const DWORD code = GetLastError();
    return code != 0 ? static_cast<int32_t>(code) : QM_ERROR_NOT_ENOUGH_MEMORY;
}

namespace {

// The groups in the list, in stored order: the first one even when it is
// empty, then each one up to the empty string that closes the list or the
// end of the block. A name cut off by the end of the block is no name.
int32_t WalkGroupList(const QMWalk *walk, const QMWCHAR *list, uint32_t units)
{
    const bool collect = walk->rules->collect;
    bool found_here = false;
    int32_t code = QM_ERROR_FILE_NOT_FOUND;
    uint32_t at = 0;
    do {
        uint32_t end = at;
        while (end < units && list[end] != 0) ++end;
        if (end == units) break;

        QMEmit({.id = QM_EVENT_GROUP, .place = list + at});
        code = QMWalkObject(walk, list + at);
        if (code == QM_ERROR_SUCCESS) {
            if (!collect) return code;
            found_here = true;
        } else if (collect && code == QM_ERROR_INSUFFICIENT_BUFFER) {
            // The list would lack this group's names.
            return code;
        }
        at = end + 1;
    } while (at < units && list[at] != 0);

    if (collect) return found_here ? QM_ERROR_SUCCESS : QM_ERROR_FILE_NOT_FOUND;
    return code;
}

} // namespace

QM_INTERNAL int32_t QMWalkGroups(const QMWalk *walk, const QMWCHAR *object_name)
{
    if (!QMHasUnits(object_name, 3)) return QM_ERROR_FILE_NOT_FOUND;
    WriteContextSetting(walk->context, CONTEXT_KEY_NAME_CONTEXT, QM_TEXT("[Root]"));

    uint32_t block_size = QM_GROUP_BLOCK_STEP;
    for (;;) {
        void *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, block_size);
        if (block == nullptr) return QMRefusedBlockCode();
        QMScopeGuard free_block([block] { HeapFree(GetProcessHeap(), 0, block); });

        const int32_t read = QMGetAttributeValue(walk->context, object_name,
                                                 QM_TEXT("Group Membership"), 1, block_size,
                                                 block);
        if (read == QM_ERROR_INSUFFICIENT_BUFFER) {
            // Read again, whole, into a larger block.
            const int32_t grown = QMGrowGroupBlock(&block_size);
            if (grown != QM_ERROR_SUCCESS) return grown;
            continue;
        }
        if (read != QM_ERROR_SUCCESS) return walk->rules->collect ? QM_ERROR_FILE_NOT_FOUND : read;
        return WalkGroupList(walk, static_cast<const QMWCHAR *>(block),
                             block_size / sizeof(QMWCHAR));
    }
}
