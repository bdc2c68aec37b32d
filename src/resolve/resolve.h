/*
 * The steps of the three lookups, each over the walk that they share. They
 * work in the context of the export that called them and test no pointer.
 *
 * The single lookup's steps return 0 with the policy's name in found_area
 * (a 257-unit name buffer). The list steps write at write_position, lower
 * *room by the bytes of the names they appended and leave behind them the
 * empty string that closes the list; a caller that goes on appending moves
 * its write position on by as much.
 */
#ifndef QMUTIL_RESOLVE_H
#define QMUTIL_RESOLVE_H

#include "frame/internal.h"
#include "frame/platform.h"

QM_INTERNAL int32_t QMGetPolicyFromObject(DirContext context, const QMWCHAR *name,
                                          const QMWCHAR *package_class, const QMWCHAR *policy_class,
                                          QMWCHAR *found_area);
QM_INTERNAL int32_t QMGetPolicyFromGroups(DirContext context, const QMWCHAR *object_name,
                                          const QMWCHAR *package_class, const QMWCHAR *policy_class,
                                          QMWCHAR *found_area);
QM_INTERNAL int32_t QMGetPolicyFromContainers(DirContext context, const QMWCHAR *container,
                                              const QMWCHAR *ceiling, const QMWCHAR *package_class,
                                              const QMWCHAR *policy_class, QMWCHAR *found_area);

QM_INTERNAL int32_t QMGetPoliciesFromObject(DirContext context, const QMWCHAR *name,
                                            const QMWCHAR *package_class,
                                            const QMWCHAR *policy_class, uint32_t *room,
                                            void *write_position);
QM_INTERNAL int32_t QMGetPoliciesFromGroups(DirContext context, const QMWCHAR *object_name,
                                            const QMWCHAR *package_class,
                                            const QMWCHAR *policy_class, uint32_t *room,
                                            void *write_position);
QM_INTERNAL int32_t QMGetPoliciesFromContainers(DirContext context, const QMWCHAR *container,
                                                const QMWCHAR *ceiling,
                                                const QMWCHAR *package_class,
                                                const QMWCHAR *policy_class, uint32_t *room,
                                                void *write_position);

QM_INTERNAL int32_t QMGetScheduledFromObject(DirContext context, const QMWCHAR *name,
                                             const QMWCHAR *package_class, uint32_t *room,
                                             void *write_position);
QM_INTERNAL int32_t QMGetScheduledFromGroups(DirContext context, const QMWCHAR *object_name,
                                             const QMWCHAR *package_class, uint32_t *room,
                                             void *write_position);
QM_INTERNAL int32_t QMGetScheduledFromContainers(DirContext context, const QMWCHAR *container,
                                                 const QMWCHAR *ceiling,
                                                 const QMWCHAR *package_class, uint32_t *room,
                                                 void *write_position);

#endif
