// Opens the directory context of one lookup and writes its settings.
#include "frame/context.h"
#include "qmcommon/context_setup.h"

QM_INTERNAL int32_t QMSetUpContext(const QMWCHAR *tree_name, DirContext *context)
{
    DirContext opened = OpenDirectoryContext();
    if (opened == DIR_ERR_NO_CONTEXT) return QM_ERROR_NOT_ENOUGH_MEMORY;

    // The lookup goes on with the context whatever the writes returned.
    qmcommon::WriteLookupSettings(opened, tree_name);

    *context = opened;
    return QM_ERROR_SUCCESS;
}
