/*
 * The resolution walk that the three lookups share: the search policy and
 * its discovery, the leaf test, and the step that each search-order byte
 * selects, run in the order of the search policy. The steps are below it:
 * the places (walk_places.h), the group list in its growing block
 * (walk_groups.h) and the climb through the containers up to the ceiling
 * (walk_containers.h); the two list lookups' name lists are above it
 * (walk_lists.h).
 */
#ifndef QMUTIL_RESOLVE_WALK_H
#define QMUTIL_RESOLVE_WALK_H

#include "resolve/walk_places.h"

/* The search policy of the lookup and the object as the walk sees it. */
struct QMSearchPlan {
    uint32_t search_order;
    QMWCHAR ceiling[QM_NAME_UNITS];
    QMWCHAR working_copy[QM_NAME_UNITS];
    bool leaf;
};

/* The object-name test of the three exports: 0; 2 for fewer than 3
 * characters; 87 for more than 256, which no name buffer holds. */
QM_INTERNAL int32_t QMCheckObjectName(const QMWCHAR *object_name);

/* The argument checks that the three exports share, made after their own
 * first ones: 87 when the tree name or the package class is null or empty,
 * or the object name or the output is null; then QMCheckObjectName. */
QM_INTERNAL int32_t QMCheckLookupArguments(const QMWCHAR *tree_name, const QMWCHAR *object_name,
                                           const QMWCHAR *package_class, const void *output);

/* CN, in any case, then '='. */
QM_INTERNAL bool QMIsLeafName(const QMWCHAR *name);

/* The step that a search-order byte selects, by its lowest set bit among
 * the three steps: SEARCH_STEP_OBJECT, _GROUPS, _CONTAINERS, or 0. */
QM_INTERNAL uint32_t QMStepOfByte(uint32_t step_byte);

/* Where the climb starts: a leaf's parent, or the leaf itself when it has
 * none; any other object itself. */
QM_INTERNAL const QMWCHAR *QMStartContainer(const QMSearchPlan *plan);

/* Reads the cached search policy of the scope into the plan; when the first
 * read fails the search policy is discovered once, in a context of its own,
 * and read again, and when that read fails too the plan takes what the
 * discovery found (the default order and an empty ceiling when the directory
 * did not answer it). Then the working copy of the object name and the leaf
 * test. The name must have passed QMCheckObjectName. */
QM_INTERNAL void QMPrepareSearch(QMSearchPlan *plan, const QMWCHAR *tree_name, uint32_t scope,
                                 const QMWCHAR *object_name);

/* The full walk: each byte of the search order runs the step it selects.
 * Returns the walk result: the code of the last step that ran, 2 when none
 * ran; when collecting, a 122 ends the walk at once. */
QM_INTERNAL int32_t QMWalkSearchOrder(const QMWalk *walk, const QMSearchPlan *plan);

/* The containers-only walk: the climb once when a byte of the search order
 * has the containers bit, else 2 without a place searched. */
QM_INTERNAL int32_t QMWalkContainersOnly(const QMWalk *walk, const QMSearchPlan *plan);

/* The walk that the mode asks for: the containers only for
 * RESOLVE_CONTAINERS_ONLY, else the full walk. */
QM_INTERNAL int32_t QMRunWalk(const QMWalk *walk, const QMSearchPlan *plan, uint32_t mode);

#endif
