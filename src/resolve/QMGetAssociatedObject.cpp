// QMGetAssociatedObject: the first policy of a class that reaches an object
// through a package of a class, searched in the order of the search policy.
#include "references/readers.h"
#include "frame/context.h"
#include "frame/events.h"
#include "frame/scope_guard.h"
#include "resolve/resolve.h"
#include "resolve/walk.h"
#include "resolve/walk_containers.h"
#include "resolve/walk_groups.h"

namespace {

// The package's first policy of the class, into the found area. A policy
// without a name is nothing found.
int32_t TakeFirstPolicy(const QMWalk *walk, const QMWCHAR *package_name)
{
    QMWCHAR *found_area = walk->output->found_area;
    // The area must hold QM_NAME_BYTES, since the reader clears that many bytes before it reads.
    // The 0 makes it stop at the first matching policy, even one whose name does not fit.
    const int32_t code = QMGetPolicyAssociation(walk->context, package_name,
                                                walk->policy_class, 0, QM_NAME_BYTES,
                                                found_area);
    // The code alone tells whether a policy was found: when a name fits but leaves less than 2
    // bytes for the closing zero unit, the reader returns 122 with the name already in the area.
    if (code != QM_ERROR_SUCCESS) return code;
    if (found_area[0] == 0) return QM_ERROR_FILE_NOT_FOUND;
    return QM_ERROR_SUCCESS;
}

// With collect false the result is a single name in the found area, so the walks below set up no
// room or write position. Rules left out keep their defaults.
constexpr QMLookupRules kFirstPolicy = {
    .take_from_package = TakeFirstPolicy,
    .collect = false,
    .short_container_code = QM_ERROR_FILE_NOT_FOUND,
    .object_step_event = QM_EVENT_STEP_OBJECT,
    .object_failure_event = QM_EVENT_OBJECT_STEP_FAILED,
    .group_failure_event = QM_EVENT_GROUPS_STEP_FAILED,
    .container_failure_event = QM_EVENT_CONTAINERS_STEP_FAILED,
    .found_in_container_event = QM_EVENT_FOUND_IN_CONTAINER,
};

} // namespace

// The found area must hold QM_NAME_BYTES and receives the name as the package stores it; only
// QMGetAssociatedObject normalises it. The context stays the caller's to close.
QM_INTERNAL int32_t QMGetPolicyFromObject(DirContext context, const QMWCHAR *name,
                                          const QMWCHAR *package_class, const QMWCHAR *policy_class,
                                          QMWCHAR *found_area)
{
    QMWalkOutput output = {.found_area = found_area};
    const QMWalk walk = {.context = context, .package_class = package_class,
                         .policy_class = policy_class, .rules = &kFirstPolicy, .output = &output};
    return QMWalkObject(&walk, name);
}

QM_INTERNAL int32_t QMGetPolicyFromGroups(DirContext context, const QMWCHAR *object_name,
                                          const QMWCHAR *package_class, const QMWCHAR *policy_class,
                                          QMWCHAR *found_area)
{
    // The output only points at the caller's area, so the name outlives this local structure.
    QMWalkOutput output = {.found_area = found_area};
    const QMWalk walk = {.context = context, .package_class = package_class,
                         .policy_class = policy_class, .rules = &kFirstPolicy, .output = &output};
    return QMWalkGroups(&walk, object_name);
}

// Container and ceiling go to the walk untested; a caller must have checked its arguments first.
QM_INTERNAL int32_t QMGetPolicyFromContainers(DirContext context, const QMWCHAR *container,
                                              const QMWCHAR *ceiling, const QMWCHAR *package_class,
                                              const QMWCHAR *policy_class, QMWCHAR *found_area)
{
    QMWalkOutput output = {.found_area = found_area};
    const QMWalk walk = {.context = context, .package_class = package_class,
                         .policy_class = policy_class, .rules = &kFirstPolicy, .output = &output};
    return QMWalkContainers(&walk, container, ceiling);
}

// Takes no size for name_out, so the caller must provide room for any name that fits in
// QM_NAME_UNITS. The copy at the end is the only write made here, after the search has succeeded.
int32_t QMAPI QMGetAssociatedObject(uint32_t mode, const QMWCHAR *tree_name, uint32_t scope,
                                    const QMWCHAR *object_name, const QMWCHAR *package_class,
                                    const QMWCHAR *policy_class, QMWCHAR *name_out)
{
    if (!QMHasUnits(policy_class, 1)) return QM_ERROR_INVALID_PARAMETER;
    const int32_t check = QMCheckLookupArguments(tree_name, object_name, package_class, name_out);
    if (check != QM_ERROR_SUCCESS) return check;

    DirContext context;
    // Whatever code the setup gives, the caller sees only the out of memory code. The guard below
    // is made after this test, so it closes only a context that was set up, and does so on every
    // later return.
    if (QMSetUpContext(tree_name, &context) != QM_ERROR_SUCCESS)
        return QM_ERROR_NOT_ENOUGH_MEMORY;
    QMScopeGuard close_context([context] { CloseDirectoryContext(context); });

    QMSearchPlan plan;
    QMPrepareSearch(&plan, tree_name, scope, object_name);

    // The search writes here and not into name_out, because the name still has to be converted and
    // the stored form must remain at hand if that fails.
    QMWCHAR found_area[QM_NAME_UNITS];
    found_area[0] = 0;
    QMWalkOutput output = {.found_area = found_area};
    const QMWalk walk = {.context = context, .package_class = package_class,
                         .policy_class = policy_class, .rules = &kFirstPolicy, .output = &output};
    const int32_t result = QMRunWalk(&walk, &plan, mode);
    if (result != QM_ERROR_SUCCESS) return result;

    // A name the directory would not convert is handed on as the package
    // stores it: name out never comes back unwritten from a success.
    QMWCHAR normalized[QM_NAME_UNITS];
    // Makes the emptiness test below valid even when NormalizeName writes nothing.
    normalized[0] = 0;
    // Both tests are needed: a return of 0 with an empty result still counts as not converted, and
    // the stored name is copied instead.
    const bool converted =
        NormalizeName(context, found_area, normalized) == 0 && normalized[0] != 0;
    qm_wcscpy(name_out, converted ? normalized : found_area);
    return QM_ERROR_SUCCESS;
}
