/*
 * The library's internal readers of "DM:Policy" references. They work in the
 * context of the export that called them and test no arguments.
 */
#ifndef QMUTIL_READERS_H
#define QMUTIL_READERS_H

#include "frame/internal.h"
#include "frame/platform.h"

/* The place's package of package_class, as NormalizeName gives it, into a
 * 257-unit name buffer whose first unit is set to zero on entry. */
QM_INTERNAL int32_t QMGetPackageAssociation(DirContext context, const QMWCHAR *object_name,
                                            const QMWCHAR *package_class,
                                            QMWCHAR *package_name_out);

/* The same read, which also tells whether the directory answered it: *answered
 * is set when a ReadEntry of the place gave a part or said that the place or
 * its "DM:Policy" is not there (-601, -603), and cleared when every read
 * failed before that (a refused transfer buffer, any other directory code);
 * the result then is that code. */
QM_INTERNAL int32_t QMGetPackageAssociationAnswered(DirContext context, const QMWCHAR *object_name,
                                                    const QMWCHAR *package_class,
                                                    QMWCHAR *package_name_out, bool *answered);

/* The package's policies of policy_class as a name list in area (zero-filled
 * first). All 0 takes the first one only: when its name does not fit, 111
 * with nothing written, whatever follows it. */
QM_INTERNAL int32_t QMGetPolicyAssociation(DirContext context, const QMWCHAR *package_name,
                                           const QMWCHAR *policy_class, uint32_t all, uint32_t size,
                                           void *area);

/* The package's scheduled actions as a name list in area (zero-filled
 * first): 0, 2, 8 or 122. */
QM_INTERNAL int32_t QMGetScheduledPolicies(DirContext context, const QMWCHAR *package_name,
                                           uint32_t size, void *area);

#endif
