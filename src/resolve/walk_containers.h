/*
 * The container step of the walk: the climb towards the top of the tree.
 */
#ifndef QMUTIL_RESOLVE_WALK_CONTAINERS_H
#define QMUTIL_RESOLVE_WALK_CONTAINERS_H

#include "resolve/walk_places.h"

/* The container and the containers above it, up to and including the
 * ceiling (none when it is empty). */
QM_INTERNAL int32_t QMWalkContainers(const QMWalk *walk, const QMWCHAR *container,
                                     const QMWCHAR *ceiling);

#endif
