// QMGetScheduledPolicies: the scheduled actions that a package refers to
// through "DM:Policy", as a name list of their normalised names.
#include <string.h>

#include "references/readers.h"
#include "references/reference_frame.h"
#include "frame/events.h"

namespace {

struct ScheduleSearch {
    DirContext context;
    const QMWCHAR *package;
    QMWCHAR *write_position;
    uint32_t room;
    bool found;
    bool name_did_not_fit;
};

// Every reference with bit 0 set whose target holds an impersonation value
// of at most 4 bytes is a scheduled action; its name goes into the list when
// it fits.
int32_t ExamineScheduledReference(void *state, const DirPolicyReference *reference, bool *)
{
    ScheduleSearch *search = static_cast<ScheduleSearch *>(state);
    if (QMIsEmptyText(reference->target) || (reference->flags & 1u) == 0)
        return QM_ERROR_FILE_NOT_FOUND;

    QMWCHAR action_name[QM_NAME_UNITS];
    action_name[0] = 0;
    NormalizeName(search->context, reference->target, action_name);
    uint8_t impersonation[4];
    const int32_t code = QMGetAttributeValue(search->context, action_name,
                                             QM_TEXT("QM:SCHED Impersonation"), 0,
                                             sizeof impersonation, impersonation);
    // An action whose impersonation read fails is passed over with the read's
    // code. That includes 122 for a value too long for 4 bytes: no larger
    // list area would ever list it, so only a name that did not fit makes
    // the list's own 122.
    if (code != QM_ERROR_SUCCESS) return code;

    const size_t need = 2 * (qm_wcslen(action_name) + 1);
    if (search->room < need) {
        search->name_did_not_fit = true;
        return QM_ERROR_INSUFFICIENT_BUFFER;
    }
    QMEmit({.id = QM_EVENT_ACTION_FOUND, .package = search->package, .found = action_name});
    search->found = true;
    qm_wcscpy(search->write_position, action_name);
    search->write_position += need / sizeof(QMWCHAR);
    search->room -= static_cast<uint32_t>(need);
    return QM_ERROR_SUCCESS;
}

} // namespace

QM_INTERNAL int32_t QMGetScheduledPolicies(DirContext context, const QMWCHAR *package_name,
                                           uint32_t size, void *area)
{
    QMEmit({.id = QM_EVENT_ACTIONS_ENTERED, .package = package_name});
    memset(area, 0, size);

    ScheduleSearch search = {.context = context,
                             .package = package_name,
                             .write_position = static_cast<QMWCHAR *>(area),
                             .room = size,
                             .found = false,
                             .name_did_not_fit = false};
    const QMReferenceReader reader = {
        .read_error_event = QM_EVENT_ACTIONS_READ_FAILED,
        .refused_buffer_code = QM_ERROR_NOT_ENOUGH_MEMORY,
        .refused_block_code = QM_ERROR_NOT_ENOUGH_MEMORY,
        .examine = ExamineScheduledReference,
        .state = &search,
    };
    const int32_t last = QMReadPolicyReferences(context, package_name, &reader);

    // A name left out for want of room, or no room for the closing empty
    // string, asks the caller for a larger area; no other code of the last
    // value examined does.
    if (search.found) {
        if (search.name_did_not_fit || search.room < 2) return QM_ERROR_INSUFFICIENT_BUFFER;
        return QM_ERROR_SUCCESS;
    }
    int32_t result = QM_ERROR_FILE_NOT_FOUND;
    if (search.name_did_not_fit)
        result = QM_ERROR_INSUFFICIENT_BUFFER;
    else if (last == QM_ERROR_NOT_ENOUGH_MEMORY)
        result = QM_ERROR_NOT_ENOUGH_MEMORY;
    QMEmit({.id = QM_EVENT_ACTIONS_EXIT, .package = package_name, .code = result});
    return result;
}
