// The resolution walk shared by the three lookups: the search policy, the
// names, and the order in which the steps run.
#include "resolve/walk.h"

#include "references/readers.h"
#include "frame/trace.h"
#include "searchpolicy/searchpolicy.h"
#include "qmcommon/names.h"
#include "qmcommon/search_order.h"

QM_INTERNAL bool QMHasUnits(const QMWCHAR *text, uint32_t count)
{
    if (text == nullptr) return count == 0;
    for (uint32_t i = 0; i < count; ++i)
        if (text[i] == 0) return false;
    return true;
}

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

QM_INTERNAL const QMWCHAR *QMParentName(const QMWCHAR *name)
{
    return qmcommon::ParentOfName(name);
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
    // too, the walk runs with what the reads left.
    if (QMReadSearchPolicy(scope, &plan->search_order, plan->ceiling) != 0) {
        QMCacheSearchPolicy(tree_name, scope, object_name);
        QMReadSearchPolicy(scope, &plan->search_order, plan->ceiling);
    }

    qm_wcscpy(plan->working_copy, object_name);
    QMTrace(QM_TEXT("Full Object DN : %s\n"), object_name);
    plan->leaf = QMIsLeafName(plan->working_copy);
    if (plan->leaf) QMTrace(QM_TEXT("%s is a leaf node\n"), plan->working_copy);
}

QM_INTERNAL int32_t QMTakeFromPlace(const QMWalk *walk, const QMWCHAR *place)
{
    QMWCHAR package_name[QM_NAME_UNITS];
    package_name[0] = 0;
    const int32_t code = QMGetPackageAssociation(walk->context, place, walk->package_class,
                                                 package_name);
    if (code != QM_ERROR_SUCCESS) return code;
    if (package_name[0] == 0) return QM_ERROR_FILE_NOT_FOUND;
    return walk->rules->take_from_package(walk, package_name);
}

QM_INTERNAL int32_t QMWalkObject(const QMWalk *walk, const QMWCHAR *name)
{
    if (!QMHasUnits(name, 3)) return QM_ERROR_FILE_NOT_FOUND;
    WriteContextSetting(walk->context, CONTEXT_KEY_NAME_CONTEXT, QM_TEXT("[Root]"));
    return QMTakeFromPlace(walk, name);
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
        const QMWCHAR *failure_text;
        if (step == SEARCH_STEP_OBJECT) {
            if (!plan->leaf) continue;
            QMTrace(rules->object_step_text);
            if (rules->room_text != nullptr) QMTrace(rules->room_text, walk->output->room);
            code = QMWalkObject(walk, plan->working_copy);
            failure_text = rules->object_failure_text;
        } else if (step == SEARCH_STEP_GROUPS) {
            if (!plan->leaf) continue;
            QMTrace(QM_TEXT("Trying to resolve in groups\n"));
            code = QMWalkGroups(walk, plan->working_copy);
            failure_text = rules->group_failure_text;
        } else if (step == SEARCH_STEP_CONTAINERS) {
            QMTrace(QM_TEXT("Trying to resolve in containers\n"));
            code = QMWalkContainers(walk, QMStartContainer(plan), plan->ceiling);
            failure_text = rules->container_failure_text;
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
        if (failure_text != nullptr) QMTrace(failure_text, code);
    }
    return result;
}

// Once, however many bytes name the containers and wherever the other
// steps stand. Without such a byte no place is searched: nothing found.
QM_INTERNAL int32_t QMWalkContainersOnly(const QMWalk *walk, const QMSearchPlan *plan)
{
    const uint32_t container_bits = SEARCH_STEP_CONTAINERS * 0x01010101u;
    if ((plan->search_order & container_bits) == 0) return QM_ERROR_FILE_NOT_FOUND;
    QMTrace(QM_TEXT("Resolve in containers only!\n"));
    return QMWalkContainers(walk, QMStartContainer(plan), plan->ceiling);
}

QM_INTERNAL int32_t QMRunWalk(const QMWalk *walk, const QMSearchPlan *plan, uint32_t mode)
{
    if (mode == RESOLVE_CONTAINERS_ONLY) return QMWalkContainersOnly(walk, plan);
    return QMWalkSearchOrder(walk, plan);
}
