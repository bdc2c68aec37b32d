// QMGetAllAssociatedObjects: every policy of a class that reaches an object,
// the first one of each place that yields one, as a name list.
#include <string.h>

#include "attributes/readers.h"
#include "resolve/resolve.h"
#include "resolve/walk.h"

namespace {

// Whether the name written at the list's write position is the package's
// first policy of the class, read again into a name buffer (where every
// name fits). 0 when it is, 122 when it is another, else the read's code.
int32_t CheckFirstPolicy(const QMWalk *walk, const QMWCHAR *package_name)
{
    QMWCHAR first[QM_NAME_UNITS];
    const int32_t code = QMGetPolicyAssociation(walk->context, package_name, walk->policy_class,
                                                0, QM_NAME_BYTES, first);
    if (code != QM_ERROR_SUCCESS && code != QM_ERROR_INSUFFICIENT_BUFFER) return code;
    const size_t bytes = (qm_wcslen(first) + 1) * sizeof(QMWCHAR);
    const bool same = bytes <= walk->output->room &&
                      memcmp(walk->output->write_position, first, bytes) == 0;
    return same ? QM_ERROR_SUCCESS : QM_ERROR_INSUFFICIENT_BUFFER;
}

// The package's first policy of the class, appended at the write position.
// A name that does not fit the room left is reported as 122: the list
// would lack it. So is a first policy that the reader passed over for want
// of room, writing a later, shorter one in its place: that can happen only
// with less room than the longest name needs, and is then checked.
int32_t TakeFirstPolicyIntoList(const QMWalk *walk, const QMWCHAR *package_name)
{
    QMWalkOutput *output = walk->output;
    const int32_t code = QMGetPolicyAssociation(walk->context, package_name,
                                                walk->policy_class, 0, output->room,
                                                output->write_position);
    if (code == QM_ERROR_BUFFER_OVERFLOW) return QM_ERROR_INSUFFICIENT_BUFFER;
    if (code != QM_ERROR_SUCCESS) return code;
    if (output->room < QM_NAME_BYTES + sizeof(QMWCHAR)) {
        const int32_t checked = CheckFirstPolicy(walk, package_name);
        if (checked != QM_ERROR_SUCCESS) {
            // The list holds what was written before this place.
            memset(output->write_position, 0, output->room);
            return checked;
        }
    }
    return QMTakeWrittenNames(output);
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
    QM_TEXT("QMGetAllAssociatedObjects EXIT : 0x%X\n"),
    true,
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
    // A size of 0 is refused before any pointer is looked at.
    if (buffer_size == 0) return QM_ERROR_INSUFFICIENT_BUFFER;
    if (!QMHasUnits(policy_class, 1)) return QM_ERROR_INVALID_PARAMETER;
    const int32_t check = QMCheckLookupArguments(tree_name, object_name, package_class, buffer);
    if (check != QM_ERROR_SUCCESS) return check;

    return QMCollectNameList(&kEveryPolicy, mode, tree_name, scope, object_name, package_class,
                             policy_class, buffer_size, buffer);
}
