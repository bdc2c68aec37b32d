// The resolution walk shared by the three lookups: the search policy, the
// names, and the order in which the steps run.
#include "resolve/walk.h"

#include "frame/events.h"
#include "resolve/walk_containers.h"
#include "resolve/walk_groups.h"
#include "searchpolicy/searchpolicy.h"
#include "qmcommon/search_order.h"

QM_INTERNAL int32_t QMCheckObjectName(const QMWCHAR *object_name)
{
    if (!QMHasUnits(object_name, 3)) return QM_ERROR_FILE_NOT_FOUND;
    if (QMHasUnits(object_name, QM_MAX_NAME_LENGTH + 1)) return QM_ERROR_INVALID_PARAMETER;
    return QM_ERROR_SUCCESS;
}

QM_INTERNAL int32_t QMCheckLookupArguments(const QMWCHAR *tree_name, const QMWCHAR *object_name,
                                           const QMWCHAR *package_class, const void *output)
{
    if (!QMHasUnits(tree_name, 1) || !QMHasUnits(package_class, 1) || object_name == nullptr ||
        output == nullptr)
        return QM_ERROR_INVALID_PARAMETER;
    return QMCheckObjectName(object_name);
}

QM_INTERNAL bool QMIsLeafName(const QMWCHAR *name)
{
    return (name[0] == QM_TEXT('C') || name[0] == QM_TEXT('c')) &&
           (name[1] == QM_TEXT('N') || name[1] == QM_TEXT('n')) && name[2] == QM_TEXT('=');
}

QM_INTERNAL uint32_t QMStepOfByte(uint32_t step_byte)
{
    return qmcommon::StepOfByte(step_byte);
}

QM_INTERNAL const QMWCHAR *QMStartContainer(const QMSearchPlan *plan)
{
    if (!plan->leaf) return plan->working_copy;
    const QMWCHAR *parent = QMParentName(plan->working_copy);
    return parent != nullptr ? parent : plan->working_copy;
}

QM_INTERNAL void QMPrepareSearch(QMSearchPlan *plan, const QMWCHAR *tree_name, uint32_t scope,
                                 const QMWCHAR *object_name)
{
    plan->search_order = SEARCH_ORDER_DEFAULT;
    plan->ceiling[0] = 0;
    // A failed read writes the default order and leaves the ceiling; the
    // discovery writes the cache for the second read. When that read fails
    // too (a store that cannot be written or read), this lookup walks with
    // what the discovery found, never beyond its ceiling; only a discovery
    // that the directory did not answer leaves what the reads left.
    if (QMReadSearchPolicy(scope, &plan->search_order, plan->ceiling) != 0) {
        QMFoundSearchPolicy found;
        QMDiscoverSearchPolicy(tree_name, scope, object_name, &found);
        if (QMReadSearchPolicy(scope, &plan->search_order, plan->ceiling) != 0 && found.discovered) {
            plan->search_order = found.search_order;
            qm_wcscpy(plan->ceiling, found.ceiling);
        }
    }

    qm_wcscpy(plan->working_copy, object_name);
    QMEmit({.id = QM_EVENT_LOOKUP_OBJECT, .object = object_name, .ceiling = plan->ceiling,
            .order = plan->search_order, .scope = scope});
    plan->leaf = QMIsLeafName(plan->working_copy);
    if (plan->leaf) QMEmit({.id = QM_EVENT_LOOKUP_LEAF, .object = plan->working_copy});
}

// Byte 0 of the search order (the least significant) comes first. The
// object and group steps run for a leaf only.
QM_INTERNAL int32_t QMWalkSearchOrder(const QMWalk *walk, const QMSearchPlan *plan)
{
    const QMLookupRules *rules = walk->rules;
    int32_t result = QM_ERROR_FILE_NOT_FOUND;
    for (uint32_t index = 0; index < 4; ++index) {
        const uint32_t step = QMStepOfByte((plan->search_order >> (8 * index)) & 0xFFu);
        int32_t code;
        uint32_t failure_event;
        if (step == SEARCH_STEP_OBJECT) {
            if (!plan->leaf) continue;
            QMEmit({.id = rules->object_step_event, .place = plan->working_copy,
                    .step = SEARCH_STEP_OBJECT});
            if (rules->room_event != 0) QMEmit({.id = rules->room_event, .number = walk->output->room});
            code = QMWalkObject(walk, plan->working_copy);
            failure_event = rules->object_failure_event;
        } else if (step == SEARCH_STEP_GROUPS) {
            if (!plan->leaf) continue;
            QMEmit({.id = QM_EVENT_STEP_GROUPS, .object = plan->working_copy,
                    .step = SEARCH_STEP_GROUPS});
            code = QMWalkGroups(walk, plan->working_copy);
            failure_event = rules->group_failure_event;
        } else if (step == SEARCH_STEP_CONTAINERS) {
            QMEmit({.id = QM_EVENT_STEP_CONTAINERS, .place = QMStartContainer(plan),
                    .ceiling = plan->ceiling, .step = SEARCH_STEP_CONTAINERS});
            code = QMWalkContainers(walk, QMStartContainer(plan), plan->ceiling);
            failure_event = rules->container_failure_event;
        } else {
            continue;
        }

        result = code;
        if (code == QM_ERROR_SUCCESS) {
            if (!rules->collect) return code;
            walk->output->found = true;
            continue;
        }
        // A name left out for want of room must not end in a success.
        if (rules->collect && code == QM_ERROR_INSUFFICIENT_BUFFER) return code;
        if (failure_event != 0) QMEmit({.id = failure_event, .code = code, .step = step});
    }
    return result;
}

// Once, however many bytes name the containers and wherever the other
// steps stand. Without such a byte no place is searched: nothing found.
QM_INTERNAL int32_t QMWalkContainersOnly(const QMWalk *walk, const QMSearchPlan *plan)
{
    const uint32_t container_bits = SEARCH_STEP_CONTAINERS * 0x01010101u;
    if ((plan->search_order & container_bits) == 0) return QM_ERROR_FILE_NOT_FOUND;
    QMEmit({.id = QM_EVENT_STEP_CONTAINERS_ONLY, .place = QMStartContainer(plan),
            .ceiling = plan->ceiling, .step = SEARCH_STEP_CONTAINERS});
    return QMWalkContainers(walk, QMStartContainer(plan), plan->ceiling);
}

QM_INTERNAL int32_t QMRunWalk(const QMWalk *walk, const QMSearchPlan *plan, uint32_t mode)
{
    if (mode == RESOLVE_CONTAINERS_ONLY) return QMWalkContainersOnly(walk, plan);
    return QMWalkSearchOrder(walk, plan);
}
