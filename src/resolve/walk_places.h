/*
 * The places of the resolution walk and what the walk carries to each: the
 * lookup's output, its rules and the lookup under way; the name helpers of
 * the steps, and one place looked up. Below the steps and the walk that runs
 * them.
 *
 * What differs between the lookups comes in with their QMLookupRules: what
 * is taken from a place's package, whether the first place that yields ends
 * the walk or every place is collected from, the lookup's own events,
 * and for the two lists the exit event and the mapping of -603.
 */
#ifndef QMUTIL_RESOLVE_WALK_PLACES_H
#define QMUTIL_RESOLVE_WALK_PLACES_H

#include "frame/internal.h"
#include "frame/platform.h"

/* Where the walk's findings go. The single lookup receives the policy name
 * in found_area (a 257-unit name buffer). The list lookups append at
 * write_position, which then points at the empty string closing the list,
 * and lower room by what they appended; found tells that a step of the full
 * walk appended something. */
struct QMWalkOutput {
    QMWCHAR *found_area = nullptr;
    uint8_t *write_position = nullptr;
    uint32_t room = 0;
    bool found = false;
};

struct QMWalk;

/* One lookup's rules, each built with designated initialisers: a member
 * left out is null, false or 0. */
struct QMLookupRules {
    /* Takes what the lookup wants from a place's package: the policy, or
     * the scheduled actions, into the output. 0 when something was taken,
     * else the failing code. */
    int32_t (*take_from_package)(const QMWalk *walk, const QMWCHAR *package_name) = nullptr;
    /* false: the first place that yields ends the walk, and the climb gives
     * 2 at the ceiling. true: every place is visited and collected from, and
     * a 122 ends the walk at once. */
    bool collect = false;
    /* The climb's code for an empty or one-character container. */
    int32_t short_container_code = 0;
    /* The events (QM_EVENT_...; 0: none). Emitted before each object step. */
    uint32_t object_step_event = 0;
    /* Emitted after object_step_event with the room left. */
    uint32_t room_event = 0;
    /* Emitted with the code when a step fails. */
    uint32_t object_failure_event = 0;
    uint32_t group_failure_event = 0;
    uint32_t container_failure_event = 0;
    /* Emitted with the found area when a level of the climb yields. */
    uint32_t found_in_container_event = 0;
    /* The list lookups: emitted with the result before the export returns,
     * once its context was opened. */
    uint32_t exit_event = 0;
    /* The list lookups: when nothing was found, -603 (the object lacks the
     * attribute read last) is reported as 2. */
    bool missing_attribute_is_nothing_found = false;
};

/* One lookup under way: its context and classes (policy_class is null for
 * the scheduled actions), its rules and its output. */
struct QMWalk {
    DirContext context = 0;
    const QMWCHAR *package_class = nullptr;
    const QMWCHAR *policy_class = nullptr;
    const QMLookupRules *rules = nullptr;
    QMWalkOutput *output = nullptr;
};

/* True when text has at least count units before its terminator; a null
 * text has none. Looks at no more than count units. */
QM_INTERNAL bool QMHasUnits(const QMWCHAR *text, uint32_t count);

/* The text after the first '.', or null for a top-level name. */
QM_INTERNAL const QMWCHAR *QMParentName(const QMWCHAR *name);

/* One place: its package of the package class, then what the lookup takes
 * from that package. A package without a name is nothing found (2). */
QM_INTERNAL int32_t QMTakeFromPlace(const QMWalk *walk, const QMWCHAR *place);

/* One place, the named object. */
QM_INTERNAL int32_t QMWalkObject(const QMWalk *walk, const QMWCHAR *name);

#endif
