/*
 * The group step of the walk: the object's groups, each one as a place.
 */
#ifndef QMUTIL_RESOLVE_WALK_GROUPS_H
#define QMUTIL_RESOLVE_WALK_GROUPS_H

#include "resolve/walk_places.h"

/* The group list block starts at this size and grows by it. */
#define QM_GROUP_BLOCK_STEP 0x8000u

/* Moves the group block on to its next size: 0, or 8 when the size would
 * pass 32 bits (the size then stays). */
QM_INTERNAL int32_t QMGrowGroupBlock(uint32_t *block_size);

/* The code of a refused heap block: the last error, or 8 when that is 0
 * (HeapAlloc need not set it). */
QM_INTERNAL int32_t QMRefusedBlockCode(void);

/* The object's groups, each one as a place. */
QM_INTERNAL int32_t QMWalkGroups(const QMWalk *walk, const QMWCHAR *object_name);

#endif
