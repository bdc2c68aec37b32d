// The container step of the walk: the climb from the start container
// towards the top of the tree, up to and including the ceiling.
#include "resolve/walk_containers.h"

#include "frame/events.h"

QM_INTERNAL int32_t QMWalkContainers(const QMWalk *walk, const QMWCHAR *container,
                                     const QMWCHAR *ceiling)
{
    const QMLookupRules *rules = walk->rules;
    bool found_here = false;
    int32_t code;
    for (;;) {
        if (!QMHasUnits(container, 2)) {
            code = rules->short_container_code;
            break;
        }
        QMEmit({.id = QM_EVENT_CONTAINER, .place = container});
        WriteContextSetting(walk->context, CONTEXT_KEY_NAME_CONTEXT, QM_TEXT("[Root]"));

        code = QMTakeFromPlace(walk, container);
        if (code == QM_ERROR_SUCCESS) {
            if (!rules->collect) {
                if (rules->found_in_container_event != 0)
                    QMEmit({.id = rules->found_in_container_event, .place = container,
                            .found = walk->output->found_area});
                return code;
            }
            found_here = true;
        } else if (rules->collect && code == QM_ERROR_INSUFFICIENT_BUFFER) {
            // The level above would write over the name that did not fit.
            return code;
        }

        // The ceiling itself is searched, nothing above it.
        const bool at_ceiling = ceiling != nullptr && qm_wcsicmp(container, ceiling) == 0;
        if (at_ceiling && !rules->collect) return QM_ERROR_FILE_NOT_FOUND;
        const QMWCHAR *parent = QMParentName(container);
        if (at_ceiling || parent == nullptr) break;
        container = parent;
    }
    // Collecting, a level that found names outweighs the codes above it;
    // otherwise the topmost level visited decides.
    return found_here ? QM_ERROR_SUCCESS : code;
}
