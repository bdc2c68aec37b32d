/*
 * The registry cache of the search policy, one entry per scope.
 */
#ifndef QMUTIL_SEARCHPOLICY_H
#define QMUTIL_SEARCHPOLICY_H

#include "frame/internal.h"
#include "frame/platform.h"

/* Writes the default order first, then the cached one; the ceiling (257
 * units) only on success. 0, or the registry's code. */
QM_INTERNAL int32_t QMReadSearchPolicy(uint32_t scope, uint32_t *search_order, QMWCHAR *ceiling);

/* Holds the scope's writers' mutex while it writes. 0 when the key could be
 * created or opened; QM_ERROR_TIMEOUT when another writer kept the mutex
 * past QM_SEARCH_POLICY_WRITE_WAIT_MS; else the code of the mutex or of the
 * key. Nothing is written unless the result is 0. */
QM_INTERNAL int32_t QMWriteSearchPolicy(uint32_t scope, uint32_t search_order,
                                        const QMWCHAR *ceiling);

/* What a discovery found: the search order and ceiling that it worked out
 * (or the defaults when no search policy was found), when the directory
 * answered; discovered is false when it did not, or an argument failed. */
struct QMFoundSearchPolicy {
    bool discovered;
    uint32_t search_order;
    QMWCHAR ceiling[QM_NAME_UNITS];
};

/* QMCacheSearchPolicy's work, with what it found written to found_out (when
 * not null) whether or not the registry took it: the result is the
 * export's. */
QM_INTERNAL int32_t QMDiscoverSearchPolicy(const QMWCHAR *tree_name, uint32_t scope,
                                           const QMWCHAR *object_name, QMFoundSearchPolicy *found_out);

#endif
