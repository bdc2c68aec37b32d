// The search-policy cache as the tool reads it from the registry: the key
// and value names of a scope (qmutil.h names them) and the registry
// functions, Windows' own or, on other hosts, the Win32 stand-in's.
#ifndef QMTOOL_CACHE_REGISTRY_H
#define QMTOOL_CACHE_REGISTRY_H

#include <cstdint>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "platform/win32.h"
#endif

#include "qmutil.h"

namespace qmtool {

struct SearchPolicyKeys {
    const char *key_path;
    const char *order_value;
    const char *ceiling_value;
};

// SEARCH_SCOPE_USER: the user entry; the workstation entry otherwise.
inline SearchPolicyKeys SearchPolicyKeysOf(uint32_t scope)
{
    if (scope == SEARCH_SCOPE_USER)
        return {QM_USER_SEARCH_POLICY_KEY, QM_USER_SEARCH_ORDER_VALUE, QM_USER_CONTEXT_CEILING_VALUE};
    return {QM_WORKSTATION_SEARCH_POLICY_KEY, QM_WORKSTATION_SEARCH_ORDER_VALUE,
            QM_WORKSTATION_CONTEXT_CEILING_VALUE};
}

} // namespace qmtool

#endif
