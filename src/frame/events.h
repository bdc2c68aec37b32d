/*
 * The library's diagnostic events (include/qmutil_events.h). Routines emit
 * each one with its fields, named in the order of QMEvent's members; the
 * fields left out are null or 0:
 *
 *     QMEmit({.id = QM_EVENT_GROUP, .place = group_name});
 *
 * The diagnostic variant hands the event to its sink and traces the line
 * that its row of the table formats from it. In the production library
 * QMEmit is empty: no event is made, no text formatted.
 */
#ifndef QMUTIL_EVENTS_INTERNAL_H
#define QMUTIL_EVENTS_INTERNAL_H

#include "frame/internal.h"

#include "qmutil_events.h"

/* QMEvent's members that a routine sets. */
struct QMEventFields {
    uint32_t id = 0;
    const QMWCHAR *object = nullptr;
    const QMWCHAR *place = nullptr;
    const QMWCHAR *package = nullptr;
    const QMWCHAR *found = nullptr;
    const QMWCHAR *attribute = nullptr;
    const QMWCHAR *class_name = nullptr;
    const QMWCHAR *ceiling = nullptr;
    int32_t code = 0;
    uint32_t order = 0;
    uint32_t number = 0;
    uint32_t step = 0;
    uint32_t scope = 0;
};

#if QMUTIL_DIAGNOSTIC
/* Makes the event, hands it to the sink and traces its line. An id of 0
 * emits nothing. */
QM_INTERNAL void QMEmitEvent(const QMEventFields *fields);
#endif

static inline void QMEmit(const QMEventFields &fields)
{
#if QMUTIL_DIAGNOSTIC
    QMEmitEvent(&fields);
#else
    (void)fields;
#endif
}

#endif
