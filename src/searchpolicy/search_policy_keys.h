/*
 * Where the search-policy cache of each scope lives under HKEY_LOCAL_MACHINE:
 * the key and the names of its order and ceiling values, and the mutex that
 * its writers take, as qmutil.h names them.
 */
#ifndef QMUTIL_SEARCH_POLICY_KEYS_H
#define QMUTIL_SEARCH_POLICY_KEYS_H

#include "frame/internal.h"

#include "qmutil.h"

struct QMSearchPolicyKeys {
    const char *key_path;
    const char *order_value;
    const char *ceiling_value;
    const QMWCHAR *writers_mutex;
};

#define QM_WIDE_TEXT(text) QM_TEXT(text)

/* Scope 1 is the user entry; every other scope the workstation entry. */
QM_INTERNAL inline QMSearchPolicyKeys QMSearchPolicyKeysOf(uint32_t scope)
{
    if (scope == SEARCH_SCOPE_USER)
        return {QM_USER_SEARCH_POLICY_KEY, QM_USER_SEARCH_ORDER_VALUE, QM_USER_CONTEXT_CEILING_VALUE,
                QM_WIDE_TEXT(QM_USER_SEARCH_POLICY_MUTEX)};
    return {QM_WORKSTATION_SEARCH_POLICY_KEY, QM_WORKSTATION_SEARCH_ORDER_VALUE,
            QM_WORKSTATION_CONTEXT_CEILING_VALUE, QM_WIDE_TEXT(QM_WORKSTATION_SEARCH_POLICY_MUTEX)};
}

#endif
