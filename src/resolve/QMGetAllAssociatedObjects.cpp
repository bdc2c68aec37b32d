// QMGetAllAssociatedObjects: every policy of a class that reaches an object,
// the first one of each place that yields one, as a name list.
#include "attributes/readers.h"
#include "frame/context.h"
#include "frame/scope_guard.h"
#include "frame/trace.h"
#include "resolve/resolve.h"
#include "resolve/walk.h"

namespace {

// The place's package, then its first policy of the class, appended at the
// write position. A name that does not fit the room left is reported as
// 122: the list would lack it.
int32_t TakeFirstPolicyIntoList(const QMWalk *walk, const QMWCHAR *place)
{
    QMWCHAR package_name[QM_NAME_UNITS];
    package_name[0] = 0;
    int32_t code = QMGetPackageAssociation(walk->context, place, walk->package_class,
                                           package_name);
    if (code != QM_ERROR_SUCCESS) return code;
    if (package_name[0] == 0) return QM_ERROR_FILE_NOT_FOUND;

    QMWalkOutput *output = walk->output;
    code = QMGetPolicyAssociation(walk->context, package_name, walk->policy_class, 0,
                                  output->room, output->write_position);
    if (code == QM_ERROR_BUFFER_OVERFLOW) return QM_ERROR_INSUFFICIENT_BUFFER;
    if (code == QM_ERROR_SUCCESS) return QMTakeWrittenNames(output);
    return code;
}

constexpr QMLookupRules kEveryPolicy = {
    TakeFirstPolicyIntoList,
    true,
    QM_ERROR_FILE_NOT_FOUND,
    QM_TEXT("Checking in Common Name\n"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

int32_t QMGetPoliciesFromObject(DirContext context, const QMWCHAR *name,
                                const QMWCHAR *package_class, const QMWCHAR *policy_class,
                                uint32_t *room, void *write_position)
{
    return QMRunListStep(room, write_position, [&](QMWalkOutput *output) {
        const QMWalk walk = {context, package_class, policy_class, &kEveryPolicy, output};
        return QMWalkObject(&walk, name);
    });
}

int32_t QMGetPoliciesFromGroups(DirContext context, const QMWCHAR *object_name,
                                const QMWCHAR *package_class, const QMWCHAR *policy_class,
                                uint32_t *room, void *write_position)
{
    return QMRunListStep(room, write_position, [&](QMWalkOutput *output) {
        const QMWalk walk = {context, package_class, policy_class, &kEveryPolicy, output};
        return QMWalkGroups(&walk, object_name);
    });
}

int32_t QMGetPoliciesFromContainers(DirContext context, const QMWCHAR *container,
                                    const QMWCHAR *ceiling, const QMWCHAR *package_class,
                                    const QMWCHAR *policy_class, uint32_t *room,
                                    void *write_position)
{
    return QMRunListStep(room, write_position, [&](QMWalkOutput *output) {
        const QMWalk walk = {context, package_class, policy_class, &kEveryPolicy, output};
        return QMWalkContainers(&walk, container, ceiling);
    });
}

int32_t QMAPI QMGetAllAssociatedObjects(uint32_t mode, const QMWCHAR *tree_name,
                                        uint32_t scope, const QMWCHAR *object_name,
                                        const QMWCHAR *package_class,
                                        const QMWCHAR *policy_class, uint32_t buffer_size,
                                        void *buffer)
{
    if (buffer_size == 0) return QM_ERROR_INSUFFICIENT_BUFFER;
    if (tree_name == nullptr || object_name == nullptr || buffer == nullptr ||
        package_class == nullptr || policy_class == nullptr)
        return QM_ERROR_INVALID_PARAMETER;
    if (tree_name[0] == 0 || policy_class[0] == 0 || package_class[0] == 0)
        return QM_ERROR_INVALID_PARAMETER;
    const int32_t name_check = QMCheckObjectName(object_name);
    if (name_check != QM_ERROR_SUCCESS) return name_check;

    DirContext context;
    if (QMSetUpContext(tree_name, &context) != QM_ERROR_SUCCESS)
        return QM_ERROR_NOT_ENOUGH_MEMORY;
    QMScopeGuard close_context([context] { CloseDirectoryContext(context); });

    QMSearchPlan plan;
    QMPrepareSearch(&plan, tree_name, scope, object_name);

    QMWalkOutput output = {nullptr, static_cast<uint8_t *>(buffer), buffer_size, false};
    const QMWalk walk = {context, package_class, policy_class, &kEveryPolicy, &output};
    const int32_t walk_result = QMRunWalk(&walk, &plan, mode);
    close_context.ReleaseNow();

    int32_t result = QMFinishNameList(&output, walk_result);
    // The object lacks the attribute that was read last: nothing found.
    if (result == DIR_ERR_NO_SUCH_ATTRIBUTE) result = QM_ERROR_FILE_NOT_FOUND;
    QMTrace(QM_TEXT("QMGetAllAssociatedObjects EXIT : 0x%X\n"), result);
    return result;
}
