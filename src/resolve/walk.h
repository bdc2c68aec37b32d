/*
 * The resolution walk that the three lookups share: the search policy and
 * its discovery, the leaf test, the step that each search-order byte
 * selects, the group list in its growing block, and the climb through the
 * containers up to the ceiling.
 *
 * What differs between the lookups comes in with their QMLookupRules: what
 * is taken from a place's package, whether the first place that yields ends
 * the walk or every place is collected from, the lookup's own events,
 * and for the two lists the exit event and the mapping of -603.
 */
#ifndef QMUTIL_RESOLVE_WALK_H
#define QMUTIL_RESOLVE_WALK_H

#include "frame/internal.h"
#include "frame/platform.h"

/* The group list block starts at this size and grows by it. */
#define QM_GROUP_BLOCK_STEP 0x8000u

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

/* The search policy of the lookup and the object as the walk sees it. */
struct QMSearchPlan {
    uint32_t search_order;
    QMWCHAR ceiling[QM_NAME_UNITS];
    QMWCHAR working_copy[QM_NAME_UNITS];
    bool leaf;
};

/* True when text has at least count units before its terminator; a null
 * text has none. Looks at no more than count units. */
QM_INTERNAL bool QMHasUnits(const QMWCHAR *text, uint32_t count);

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

/* The text after the first '.', or null for a top-level name. */
QM_INTERNAL const QMWCHAR *QMParentName(const QMWCHAR *name);

/* The step that a search-order byte selects, by its lowest set bit among
 * the three steps: SEARCH_STEP_OBJECT, _GROUPS, _CONTAINERS, or 0. */
QM_INTERNAL uint32_t QMStepOfByte(uint32_t step_byte);

/* Where the climb starts: a leaf's parent, or the leaf itself when it has
 * none; any other object itself. */
QM_INTERNAL const QMWCHAR *QMStartContainer(const QMSearchPlan *plan);

/* Moves the group block on to its next size: 0, or 8 when the size would
 * pass 32 bits (the size then stays). */
QM_INTERNAL int32_t QMGrowGroupBlock(uint32_t *block_size);

/* The code of a refused heap block: the last error, or 8 when that is 0
 * (HeapAlloc need not set it). */
QM_INTERNAL int32_t QMRefusedBlockCode(void);

/* Bytes of the names at the start of area, before the empty string that
 * closes them, counting only names that end within room. */
QM_INTERNAL uint32_t QMNameListBytes(const uint8_t *area, uint32_t room);

/* Takes over the names that a reader has just written at the write
 * position: the position moves to their closing empty string and room goes
 * down by their bytes. 0, or 2 when the reader wrote no name. */
QM_INTERNAL int32_t QMTakeWrittenNames(QMWalkOutput *output);

/* Reads the cached search policy of the scope into the plan (the default
 * order and an empty ceiling when there is none); when the first read fails
 * the search policy is discovered once, in a context of its own, and read
 * again. Then the working copy of the object name and the leaf test. The
 * name must have passed QMCheckObjectName. */
QM_INTERNAL void QMPrepareSearch(QMSearchPlan *plan, const QMWCHAR *tree_name, uint32_t scope,
                                 const QMWCHAR *object_name);

/* One place: its package of the package class, then what the lookup takes
 * from that package. A package without a name is nothing found (2). */
QM_INTERNAL int32_t QMTakeFromPlace(const QMWalk *walk, const QMWCHAR *place);

/* One place, the named object. */
QM_INTERNAL int32_t QMWalkObject(const QMWalk *walk, const QMWCHAR *name);

/* The object's groups, each one as a place. */
QM_INTERNAL int32_t QMWalkGroups(const QMWalk *walk, const QMWCHAR *object_name);

/* The container and the containers above it, up to and including the
 * ceiling (none when it is empty). */
QM_INTERNAL int32_t QMWalkContainers(const QMWalk *walk, const QMWCHAR *container,
                                     const QMWCHAR *ceiling);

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

/* Closes the list of a list export after its walk: 122 stays 122; when
 * something was found the empty string that closes the list is written and
 * the result is 0, or 122 when there is no room for it; else the walk
 * result. */
QM_INTERNAL int32_t QMFinishNameList(QMWalkOutput *output, int32_t walk_result);

/* A list export once its arguments have passed: sets up the context on the
 * tree name, prepares the search, runs the walk that the mode asks for into
 * the caller's buffer, closes the context, closes the list and emits the
 * rules' exit event with the result. 8, untraced, when no context could be
 * opened. policy_class is null for the scheduled actions. */
QM_INTERNAL int32_t QMCollectNameList(const QMLookupRules *rules, uint32_t mode,
                                      const QMWCHAR *tree_name, uint32_t scope,
                                      const QMWCHAR *object_name, const QMWCHAR *package_class,
                                      const QMWCHAR *policy_class, uint32_t buffer_size,
                                      void *buffer);

/* Runs a list step on the caller's room and write position, and writes the
 * room left back. */
template <typename Step>
QM_INTERNAL int32_t QMRunListStep(uint32_t *room, void *write_position, Step step)
{
    QMWalkOutput output = {.write_position = static_cast<uint8_t *>(write_position), .room = *room};
    const int32_t code = step(&output);
    *room = output.room;
    return code;
}

#endif
