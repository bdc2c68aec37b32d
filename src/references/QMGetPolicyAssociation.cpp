// QMGetPolicyAssociation: the policies of a class that a package refers to
// through "DM:Policy", as a name list in the caller's area.
#include <string.h>

#include "references/readers.h"
#include "references/reference_frame.h"
#include "frame/events.h"

namespace {

struct PolicySearch {
    const QMWCHAR *package;
    const QMWCHAR *policy_class;
    uint32_t all;
    QMWCHAR *write_position;
    uint32_t room;
    bool found;
    bool name_did_not_fit;
};

// A policy of the class with bit 0 of its flags set goes into the list when
// its name fits. With the all flag 0 the first such policy ends the reading,
// written or not: a later, shorter one is no first policy, and a caller
// must not take it for one.
int32_t ExaminePolicyReference(void *state, const DirPolicyReference *reference, bool *done)
{
    PolicySearch *search = static_cast<PolicySearch *>(state);
    if (QMIsEmptyText(reference->class_name) || (reference->flags & 1u) == 0 ||
        qm_wcsicmp(reference->class_name, search->policy_class) != 0 ||
        QMIsEmptyText(reference->target))
        return QM_ERROR_FILE_NOT_FOUND;
    const size_t need = 2 * (qm_wcslen(reference->target) + 1);
    if (search->room < need) {
        search->name_did_not_fit = true;
        if (search->all == 0) *done = true;
        return QM_ERROR_BUFFER_OVERFLOW;
    }
    qm_wcscpy(search->write_position, reference->target);
    QMEmit({.id = QM_EVENT_POLICY_FOUND, .package = search->package,
            .found = search->write_position});
    search->found = true;
    search->write_position += need / sizeof(QMWCHAR);
    search->room -= static_cast<uint32_t>(need);
    if (search->all == 0) *done = true;
    return QM_ERROR_SUCCESS;
}

} // namespace

QM_INTERNAL int32_t QMGetPolicyAssociation(DirContext context, const QMWCHAR *package_name,
                                           const QMWCHAR *policy_class, uint32_t all, uint32_t size,
                                           void *area)
{
    QMEmit({.id = QM_EVENT_POLICY_ENTERED, .package = package_name, .class_name = policy_class});
    QMEmit({.id = QM_EVENT_POLICY_PACKAGE, .package = package_name});
    QMEmit({.id = QM_EVENT_POLICY_CLASS, .package = package_name, .class_name = policy_class});
    memset(area, 0, size);

    PolicySearch search = {.package = package_name,
                           .policy_class = policy_class,
                           .all = all,
                           .write_position = static_cast<QMWCHAR *>(area),
                           .room = size,
                           .found = false,
                           .name_did_not_fit = false};
    const QMReferenceReader reader = {
        .read_error_event = QM_EVENT_POLICY_READ_FAILED,
        .refused_buffer_code = 0,
        .refused_block_code = QM_ERROR_NOT_ENOUGH_MEMORY,
        .examine = ExaminePolicyReference,
        .state = &search,
    };
    int32_t result = QMReadPolicyReferences(context, package_name, &reader);

    // The zero unit behind the last name closes the list; without room for
    // it the caller must try again with more.
    // A policy whose name did not fit stays reported when nothing was
    // written, whatever the references after it were: a caller that appends
    // to a list must learn that a name is missing for want of room.
    if (search.found)
        result = search.room >= 2 ? QM_ERROR_SUCCESS : QM_ERROR_INSUFFICIENT_BUFFER;
    else if (search.name_did_not_fit)
        result = QM_ERROR_BUFFER_OVERFLOW;
    else if (result == QM_ERROR_SUCCESS)
        result = QM_ERROR_FILE_NOT_FOUND;
    if (result != QM_ERROR_SUCCESS)
        QMEmit({.id = QM_EVENT_POLICY_EXIT, .package = package_name, .code = result});
    return result;
}
