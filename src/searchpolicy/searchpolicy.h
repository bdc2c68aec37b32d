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

#endif
