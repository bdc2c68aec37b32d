#ifndef QMUTIL_CONTEXT_H
#define QMUTIL_CONTEXT_H

#include "frame/internal.h"
#include "frame/platform.h"

/* Opens a directory context on the tree and writes its settings: flags with
 * 0x02 and 0x04 cleared and 0x10 set, the tree name, and "[Root]" as the name
 * context. 0 and *context, or 8 when no context could be opened. */
QM_INTERNAL int32_t QMSetUpContext(const QMWCHAR *tree_name, DirContext *context);

#endif
