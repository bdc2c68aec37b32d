// Opens the directory context of one lookup and writes its settings.
#include "frame/context.h"

QM_INTERNAL int32_t QMSetUpContext(const QMWCHAR *tree_name, DirContext *context)
{
    DirContext opened = OpenDirectoryContext();
    if (opened == DIR_ERR_NO_CONTEXT) return QM_ERROR_NOT_ENOUGH_MEMORY;

    // The flags are read, then changed: 0x02 and 0x04 cleared, 0x10 set,
    // every other bit kept. A failed read leaves nothing to keep.
    uint32_t flags = 0;
    if (ReadContextSetting(opened, CONTEXT_KEY_FLAGS, &flags) != 0) flags = 0;
    flags = (flags & ~CONTEXT_FLAGS_CLEAR) | CONTEXT_FLAGS_SET;

    // The writes' results do not decide anything: the lookup goes on with
    // the context whatever they returned.
    static const QMWCHAR root[] = QM_TEXT("[Root]");
    WriteContextSetting(opened, CONTEXT_KEY_FLAGS, &flags);
    WriteContextSetting(opened, CONTEXT_KEY_TREE_NAME, tree_name);
    WriteContextSetting(opened, CONTEXT_KEY_NAME_CONTEXT, root);

    *context = opened;
    return QM_ERROR_SUCCESS;
}
