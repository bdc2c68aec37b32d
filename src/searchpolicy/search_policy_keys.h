/*
 * Where the search-policy cache of each scope lives under HKEY_LOCAL_MACHINE:
 * the key and the names of its order and ceiling values.
 */
#ifndef QMUTIL_SEARCH_POLICY_KEYS_H
#define QMUTIL_SEARCH_POLICY_KEYS_H

#include "qmutil.h"

/* The ceiling value in the system's ANSI code page: at most 256 bytes of
 * text and the NUL. */
#define QM_CEILING_ANSI_BYTES 257u

struct QMSearchPolicyKeys {
    const char *key_path;
    const char *order_value;
    const char *ceiling_value;
};

/* Scope 1 is the user entry; every other scope the workstation entry. */
static inline QMSearchPolicyKeys QMSearchPolicyKeysOf(uint32_t scope)
{
    if (scope == SEARCH_SCOPE_USER)
        return {"SOFTWARE\\Orvane\\User Search Policy", "Search Order", "Context Ceiling"};
    return {"SOFTWARE\\Orvane\\Quillmast\\Search Policy", "Workstation Search Order",
            "Workstation Context Ceiling"};
}

#endif
