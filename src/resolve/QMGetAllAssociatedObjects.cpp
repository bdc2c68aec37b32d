// QMGetAllAssociatedObjects: every policy of a class that reaches an object,
// the first one of each place that yields one, as a name list.
#include "frame/events.h"
#include "references/readers.h"
#include "resolve/resolve.h"
#include "resolve/walk.h"
#include "resolve/walk_containers.h"
#include "resolve/walk_groups.h"
#include "resolve/walk_lists.h"

namespace {

// The package's first policy of the class, appended at the write position.
// A first policy whose name does not fit the room left is reported as 122:
// the list would lack it. The reader then wrote nothing, so the list holds
// the names of the places before.
int32_t TakeFirstPolicyIntoList(const QMWalk *walk, const QMWCHAR *package_name)
{
    QMWalkOutput *output = walk->output;
    const int32_t code = QMGetPolicyAssociation(walk->context, package_name,
                                                walk->policy_class, 0, output->room,
                                                output->write_position);
    if (code == QM_ERROR_BUFFER_OVERFLOW) return QM_ERROR_INSUFFICIENT_BUFFER;
    if (code != QM_ERROR_SUCCESS) return code;
    return QMTakeWrittenNames(output);
}

constexpr QMLookupRules kEveryPolicy = {
    .take_from_package = TakeFirstPolicyIntoList,
    .collect = true,
    .short_container_code = QM_ERROR_FILE_NOT_FOUND,
    .object_step_event = QM_EVENT_STEP_OBJECT_COLLECTING,
    .exit_event = QM_EVENT_ASSOCIATED_LIST_EXIT,
    .missing_attribute_is_nothing_found = true,
};

} // namespace

QM_INTERNAL int32_t QMGetPoliciesFromObject(DirContext context, const QMWCHAR *name,
                                            const QMWCHAR *package_class,
                                            const QMWCHAR *policy_class, uint32_t *room,
                                            void *write_position)
{
    return QMRunListStep(room, write_position, [&](QMWalkOutput *output) {
        const QMWalk walk = {.context = context, .package_class = package_class,
                             .policy_class = policy_class, .rules = &kEveryPolicy,
                             .output = output};
        return QMWalkObject(&walk, name);
    });
}

QM_INTERNAL int32_t QMGetPoliciesFromGroups(DirContext context, const QMWCHAR *object_name,
                                            const QMWCHAR *package_class,
                                            const QMWCHAR *policy_class, uint32_t *room,
                                            void *write_position)
{
    return QMRunListStep(room, write_position, [&](QMWalkOutput *output) {
        const QMWalk walk = {.context = context, .package_class = package_class,
                             .policy_class = policy_class, .rules = &kEveryPolicy,
                             .output = output};
        return QMWalkGroups(&walk, object_name);
    });
}

QM_INTERNAL int32_t QMGetPoliciesFromContainers(DirContext context, const QMWCHAR *container,
                                                const QMWCHAR *ceiling,
                                                const QMWCHAR *package_class,
                                                const QMWCHAR *policy_class, uint32_t *room,
                                                void *write_position)
{
    return QMRunListStep(room, write_position, [&](QMWalkOutput *output) {
        const QMWalk walk = {.context = context, .package_class = package_class,
                             .policy_class = policy_class, .rules = &kEveryPolicy,
                             .output = output};
        return QMWalkContainers(&walk, container, ceiling);
    });
}

int32_t QMAPI QMGetAllAssociatedObjects(uint32_t mode, const QMWCHAR *tree_name,
                                        uint32_t scope, const QMWCHAR *object_name,
                                        const QMWCHAR *package_class,
                                        const QMWCHAR *policy_class, uint32_t buffer_size,
                                        void *buffer)
{
    // A size of 0 is refused before any pointer is looked at.
    if (buffer_size == 0) return QM_ERROR_INSUFFICIENT_BUFFER;
    if (!QMHasUnits(policy_class, 1)) return QM_ERROR_INVALID_PARAMETER;
    const int32_t check = QMCheckLookupArguments(tree_name, object_name, package_class, buffer);
    if (check != QM_ERROR_SUCCESS) return check;

    return QMCollectNameList(&kEveryPolicy, mode, tree_name, scope, object_name, package_class,
                             policy_class, buffer_size, buffer);
}
