// QMGetAllScheduledObjects: every scheduled action of the packages that
// reach an object, as a name list.
#include "frame/events.h"
#include "references/readers.h"
#include "resolve/resolve.h"
#include "resolve/walk.h"
#include "resolve/walk_containers.h"
#include "resolve/walk_groups.h"
#include "resolve/walk_lists.h"

namespace {

// All of the package's scheduled actions, appended at the write position.
int32_t TakeScheduledActions(const QMWalk *walk, const QMWCHAR *package_name)
{
    // The reader zero-fills all the room it is given before it reads, so it must get the write
    // position and the room left, not the start of the list: names of earlier packages lie before
    // that position and survive.
    QMWalkOutput *output = walk->output;
    const int32_t code = QMGetScheduledPolicies(walk->context, package_name, output->room,
                                                output->write_position);
    // A shortage of room already arrives as 122 here, so no code needs translating. With 122 some
    // names may already stand in the area, but they are not taken.
    if (code != QM_ERROR_SUCCESS) return code;
    // A success means the closing zero unit fits too: a name of 5 units takes 12 bytes, so it
    // needs a room of at least 14; with 12 the reader returns 122.
    return QMTakeWrittenNames(output);
}

// The directory's -603 is handed on as it came.
constexpr QMLookupRules kScheduledActions = {
    .take_from_package = TakeScheduledActions,
    .collect = true,
    .short_container_code = QM_ERROR_INVALID_PARAMETER,
    .object_step_event = QM_EVENT_STEP_OBJECT_COLLECTING,
    .room_event = QM_EVENT_STEP_ROOM,
    .exit_event = QM_EVENT_SCHEDULED_LIST_EXIT,
    .missing_attribute_is_nothing_found = false,
};

} // namespace

// Runs the object step by itself. The walk names no policy class, because TakeScheduledActions
// selects by the reference's flag and the target's impersonation value instead.
QM_INTERNAL int32_t QMGetScheduledFromObject(DirContext context, const QMWCHAR *name,
                                             const QMWCHAR *package_class, uint32_t *room,
                                             void *write_position)
{
    return QMRunListStep(room, write_position, [&](QMWalkOutput *output) {
        const QMWalk walk = {.context = context, .package_class = package_class,
                             .rules = &kScheduledActions, .output = output};
        return QMWalkObject(&walk, name);
    });
}

QM_INTERNAL int32_t QMGetScheduledFromGroups(DirContext context, const QMWCHAR *object_name,
                                             const QMWCHAR *package_class, uint32_t *room,
                                             void *write_position)
{
    // The walk lives only inside this call and borrows the output that QMRunListStep hands in, so
    // nothing may keep a pointer to either afterwards.
    return QMRunListStep(room, write_position, [&](QMWalkOutput *output) {
        const QMWalk walk = {.context = context, .package_class = package_class,
                             .rules = &kScheduledActions, .output = output};
        return QMWalkGroups(&walk, object_name);
    });
}

// Shares its rules with the other two steps, but a container refused as too short gives an invalid
// parameter code here, where the policy list gives file not found.
QM_INTERNAL int32_t QMGetScheduledFromContainers(DirContext context, const QMWCHAR *container,
                                                 const QMWCHAR *ceiling,
                                                 const QMWCHAR *package_class, uint32_t *room,
                                                 void *write_position)
{
    return QMRunListStep(room, write_position, [&](QMWalkOutput *output) {
        const QMWalk walk = {.context = context, .package_class = package_class,
                             .rules = &kScheduledActions, .output = output};
        return QMWalkContainers(&walk, container, ceiling);
    });
}

int32_t QMAPI QMGetAllScheduledObjects(const QMWCHAR *tree_name, uint32_t scope,
                                       const QMWCHAR *object_name,
                                       const QMWCHAR *package_class, uint32_t buffer_size,
                                       void *buffer)
{
    // A size of 0 is refused before any pointer is looked at.
    if (buffer_size == 0) return QM_ERROR_INSUFFICIENT_BUFFER;
    // Comes after the size test, so a call with size 0 and null pointers gets 122 and not the code
    // of this check.
    const int32_t check = QMCheckLookupArguments(tree_name, object_name, package_class, buffer);
    if (check != QM_ERROR_SUCCESS) return check;

    // No mode: always the full walk.
    return QMCollectNameList(&kScheduledActions, 0, tree_name, scope, object_name,
                             package_class, nullptr, buffer_size, buffer);
}
