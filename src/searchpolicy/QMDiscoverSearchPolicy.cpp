// Finds the search policy that governs an object in the directory, caches it
// in the registry for a scope and tells its caller what it found: the body
// of QMCacheSearchPolicy, and of the lookups' discovery.
#include <string.h>

#include "references/readers.h"
#include "frame/context.h"
#include "frame/scope_guard.h"
#include "frame/events.h"
#include "searchpolicy/searchpolicy.h"
#include "qmcommon/names.h"

namespace {

const QMWCHAR kRoot[] = QM_TEXT("[Root]");

// Search types: how the ceiling is chosen.
constexpr int32_t kSearchTypeParent = 1;
constexpr int32_t kSearchTypeBoundingContainer = 2;
constexpr int32_t kSearchTypeNamed = 3;

// Climbs the object's containers until one leads, through its package of
// class "Container Package", to an object of class "Search Policy", whose
// name goes into policy_name. The object itself is never searched. Returns
// 0 when the directory answered the read of at least one container (found
// or not); otherwise the code of the last container's read, which says why
// the directory was never consulted.
int32_t FindSearchPolicy(DirContext context, const QMWCHAR *object_name, QMWCHAR *policy_name,
                         bool *found)
{
    *found = false;
    int32_t unanswered = 0;
    bool any_answered = false;
    for (const QMWCHAR *container = qmcommon::ParentOfName(object_name);
         container != nullptr && *container != 0; container = qmcommon::ParentOfName(container)) {
        QMEmit({.id = QM_EVENT_DISCOVERY_CONTAINER, .place = container});
        QMWCHAR package_name[QM_NAME_UNITS];
        package_name[0] = 0;
        bool answered = false;
        int32_t status = QMGetPackageAssociationAnswered(
            context, container, QM_TEXT("Container Package"), package_name, &answered);
        if (answered) {
            any_answered = true;
        } else {
            unanswered = status;
        }
        if (status == 0 && package_name[0] != 0)
            status = QMGetPolicyAssociation(context, package_name, QM_TEXT("Search Policy"), 0,
                                            QM_NAME_BYTES, policy_name);
        else
            status = QM_ERROR_FILE_NOT_FOUND;
        // A package that names no policy leads nowhere: the climb goes on.
        if (status == 0 && policy_name[0] != 0) {
            *found = true;
            return 0;
        }
    }
    return any_answered ? 0 : unanswered;
}

// "DM:Search Order": one digit per step, '0' the object, '1' its groups, '2'
// its containers, at most four. The default stays unless a step was parsed.
void ReadSearchOrder(DirContext context, const QMWCHAR *policy_name, QMWCHAR *work_area,
                     uint32_t *search_order)
{
    if (QMGetAttributeValue(context, policy_name, QM_TEXT("DM:Search Order"), 0, QM_NAME_BYTES,
                            work_area) != 0)
        return;
    uint8_t steps[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < sizeof steps; ++i) {
        QMWCHAR digit = work_area[i];
        if (digit == QM_TEXT('0')) steps[i] = SEARCH_STEP_OBJECT;
        else if (digit == QM_TEXT('1')) steps[i] = SEARCH_STEP_GROUPS;
        else if (digit == QM_TEXT('2')) steps[i] = SEARCH_STEP_CONTAINERS;
        else break;
    }
    uint32_t parsed;
    memcpy(&parsed, steps, sizeof parsed);
    if (parsed != 0) *search_order = parsed;
}

// "DM:Search Type" chooses the ceiling: the object's parent, its bounding
// container, or the name in "DM:Search DN"; anything else sets no limit.
void ReadCeilingBySearchType(DirContext context, const QMWCHAR *policy_name,
                             const QMWCHAR *object_name, QMWCHAR *work_area,
                             int32_t *search_type, QMWCHAR *ceiling)
{
    *search_type = -1;
    if (QMGetAttributeValue(context, policy_name, QM_TEXT("DM:Search Type"), 0,
                            sizeof *search_type, search_type) != 0)
        return;
    switch (*search_type) {
    case kSearchTypeParent:
        qm_wcscpy(ceiling, qmcommon::ParentOfName(object_name));
        break;
    case kSearchTypeBoundingContainer:
        qm_wcscpy(ceiling, qmcommon::ParentOfName(object_name));
        if (FindBoundingContainer(context, object_name, work_area) == 0)
            NormalizeName(context, work_area, ceiling);
        break;
    case kSearchTypeNamed:
        work_area[0] = 0;
        QMGetAttributeValue(context, policy_name, QM_TEXT("DM:Search DN"), 0, QM_NAME_BYTES,
                            work_area);
        if (work_area[0] != 0) qm_wcscpy(ceiling, work_area);
        break;
    default:
        break;
    }
}

// "DM:Search Levels": a positive count moves the ceiling up by that many
// components; a negative one keeps only that many components from the top.
void ShiftCeilingByLevels(DirContext context, const QMWCHAR *policy_name,
                          const QMWCHAR *object_name, int32_t search_type, QMWCHAR *work_area,
                          QMWCHAR *ceiling)
{
    int32_t levels = 0;
    QMGetAttributeValue(context, policy_name, QM_TEXT("DM:Search Levels"), 0, sizeof levels,
                        &levels);
    if (levels > 0) {
        if (qm_wcsicmp(ceiling, kRoot) == 0) {
            ceiling[0] = 0;
            return;
        }
        // Up `levels` parents, or as far as the name goes.
        qm_wcscpy(work_area, ceiling);
        const QMWCHAR *above = work_area;
        for (int32_t counter = 0; counter < levels; ++counter) {
            const QMWCHAR *parent = qmcommon::ParentOfName(above);
            if (parent == nullptr) break;
            above = parent;
        }
        qm_wcscpy(ceiling, above);
    } else if (levels < 0) {
        if (search_type == kSearchTypeParent || search_type == kSearchTypeNamed) {
            ceiling[0] = 0;
            return;
        }
        qm_wcscpy(work_area, qm_wcsicmp(ceiling, kRoot) == 0 ? object_name : ceiling);
        int32_t counter = 0;
        for (size_t remaining = qm_wcslen(work_area); remaining > 0; --remaining) {
            const QMWCHAR *unit = work_area + remaining - 1;
            if (*unit != QM_TEXT('.')) continue;
            qm_wcscpy(ceiling, unit + 1);
            if (--counter == levels) break;
        }
    }
}

} // namespace

QM_INTERNAL int32_t QMDiscoverSearchPolicy(const QMWCHAR *tree_name, uint32_t scope,
                                           const QMWCHAR *object_name, QMFoundSearchPolicy *found_out)
{
    if (found_out != nullptr) found_out->discovered = false;
    QMEmit({.id = QM_EVENT_DISCOVERY_ENTERED, .object = object_name, .scope = scope});
    if (tree_name == nullptr || object_name == nullptr || tree_name[0] == 0 ||
        object_name[0] == 0 || scope == 0 || scope > SEARCH_SCOPE_WORKSTATION)
        return QM_ERROR_INVALID_PARAMETER;
    // The object's name and every name taken from it must fit in a name
    // buffer.
    if (qm_wcslen(object_name) > QM_MAX_NAME_LENGTH) return QM_ERROR_INVALID_PARAMETER;

    DirContext context;
    if (QMSetUpContext(tree_name, &context) != 0) return QM_ERROR_NOT_ENOUGH_MEMORY;
    QMScopeGuard close_context([&] { CloseDirectoryContext(context); });

    uint32_t search_order = SEARCH_ORDER_DEFAULT;
    QMWCHAR ceiling[QM_NAME_UNITS];
    qm_wcscpy(ceiling, kRoot);

    QMWCHAR policy_name[QM_NAME_UNITS];
    bool found = false;
    // A directory that answered none of the containers' reads (down, bind
    // refused, tree unknown) was never asked: the defaults would be no
    // finding of it, so nothing is written and the next lookup asks again.
    const int32_t unanswered = FindSearchPolicy(context, object_name, policy_name, &found);
    if (unanswered != 0) {
        close_context.ReleaseNow();
        QMEmit({.id = QM_EVENT_DISCOVERY_EXIT, .code = unanswered, .scope = scope});
        return unanswered;
    }
    if (found) {
        QMWCHAR work_area[QM_NAME_UNITS];
        int32_t search_type;
        ReadSearchOrder(context, policy_name, work_area, &search_order);
        ReadCeilingBySearchType(context, policy_name, object_name, work_area, &search_type,
                                ceiling);
        ShiftCeilingByLevels(context, policy_name, object_name, search_type, work_area,
                             ceiling);
    }

    // The directory is done with before the registry is touched.
    close_context.ReleaseNow();
    if (found_out != nullptr) {
        found_out->discovered = true;
        found_out->search_order = search_order;
        qm_wcscpy(found_out->ceiling, ceiling);
    }
    QMEmit({.id = QM_EVENT_DISCOVERY_WRITING, .ceiling = ceiling, .order = search_order,
            .scope = scope});
    QMEmit({.id = QM_EVENT_DISCOVERY_CEILING, .ceiling = ceiling});
    QMEmit({.id = QM_EVENT_DISCOVERY_ORDER, .order = search_order});
    const int32_t written = QMWriteSearchPolicy(scope, search_order, ceiling);
    QMEmit({.id = QM_EVENT_DISCOVERY_CACHED, .ceiling = ceiling, .code = written,
            .order = search_order, .scope = scope});
    return written;
}
