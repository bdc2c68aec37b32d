// The settings of a directory context as every lookup makes them: the flags
// read, then 0x02 and 0x04 cleared and 0x10 set (every other bit kept; a
// failed read keeps nothing), the tree name, and "[Root]" as the name
// context, so that names are absolute. The writes' results decide nothing.
#ifndef QMCOMMON_CONTEXT_SETUP_H
#define QMCOMMON_CONTEXT_SETUP_H

#include <stdint.h>

#include "platform/dirclient.h"

namespace qmcommon {

inline void WriteLookupSettings(DirContext context, const QMWCHAR *tree_name)
{
    static const QMWCHAR root[] = {'[', 'R', 'o', 'o', 't', ']', 0};
    uint32_t flags = 0;
    if (ReadContextSetting(context, CONTEXT_KEY_FLAGS, &flags) != 0) flags = 0;
    flags = (flags & ~CONTEXT_FLAGS_CLEAR) | CONTEXT_FLAGS_SET;
    WriteContextSetting(context, CONTEXT_KEY_FLAGS, &flags);
    WriteContextSetting(context, CONTEXT_KEY_TREE_NAME, tree_name);
    WriteContextSetting(context, CONTEXT_KEY_NAME_CONTEXT, root);
}

} // namespace qmcommon

#endif
