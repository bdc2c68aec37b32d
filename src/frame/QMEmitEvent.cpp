// The diagnostic events. The production library emits none (QMEmit is
// empty there). The diagnostic variant hands each event to the callback
// set with QMSetEventSink, then traces the line that the event's row of
// the table (include/qmutil_events.h) formats from the event's fields.
#include "frame/events.h"

#if QMUTIL_DIAGNOSTIC

#include "frame/sink_slot.h"
#include "frame/trace.h"

namespace {

struct EventRow {
    uint32_t id;
    uint32_t fields;
    uint32_t shown;
    const QMWCHAR *text; // the trace text; empty for an event without a line
};

// Test builds may reword every trace text; what reads events must not
// notice.
#if defined(QM_REWORDED_TRACE_TEXTS)
#define QM_ROW_TEXT(text) (sizeof(text) > 1 ? QM_TEXT("(reworded) ") QM_TEXT(text) : QM_TEXT(""))
#else
#define QM_ROW_TEXT(text) QM_TEXT(text)
#endif

#define QM_EVENT_ROW(name, id, fields, shown, text) {id, fields, shown, QM_ROW_TEXT(text)},
constexpr EventRow kRows[] = {{0, 0, 0, QM_TEXT("")}, QM_EVENT_LIST(QM_EVENT_ROW)};
#undef QM_EVENT_ROW
constexpr uint32_t kRowCount = sizeof kRows / sizeof kRows[0];

// The placeholder that a field's value fills: 's' for a name, 'u' or 'X'
// for a number.
constexpr bool IsNameField(uint32_t field)
{
    return (field & QM_FIELD_NAMES) != 0;
}

// Each row stands at its id; the field it shows is one of its fields and
// fills the text's one placeholder, of the right kind.
constexpr bool RowsAreSound()
{
    for (uint32_t i = 0; i < kRowCount; ++i) {
        const EventRow &row = kRows[i];
        if (row.id != i) return false;
        if (row.shown != 0 && ((row.shown & row.fields) != row.shown ||
                               (row.shown & (row.shown - 1)) != 0))
            return false;
        uint32_t placeholders = 0;
        for (const QMWCHAR *at = row.text; *at != 0; ++at) {
            if (*at != QM_TEXT('%')) continue;
            ++placeholders;
            const QMWCHAR kind = at[1];
            if (kind == QM_TEXT('s') ? !IsNameField(row.shown)
                : kind == QM_TEXT('u') || kind == QM_TEXT('X') ? row.shown == 0 || IsNameField(row.shown)
                                                               : true)
                return false;
        }
        if (placeholders != (row.shown != 0 ? 1u : 0u)) return false;
    }
    return true;
}
static_assert(RowsAreSound(), "an event row's shown field does not fit its trace text");
static_assert(kRowCount == QM_EVENT_END, "the event ids run from 1 without a gap");

const QMWCHAR *NameField(const QMEvent *event, uint32_t field)
{
    switch (field) {
    case QM_FIELD_OBJECT: return event->object;
    case QM_FIELD_PLACE: return event->place;
    case QM_FIELD_PACKAGE: return event->package;
    case QM_FIELD_FOUND: return event->found;
    case QM_FIELD_ATTRIBUTE: return event->attribute;
    case QM_FIELD_CLASS: return event->class_name;
    default: return event->ceiling;
    }
}

uint32_t NumberField(const QMEvent *event, uint32_t field)
{
    switch (field) {
    case QM_FIELD_CODE: return static_cast<uint32_t>(event->code);
    case QM_FIELD_ORDER: return event->order;
    case QM_FIELD_NUMBER: return event->number;
    case QM_FIELD_STEP: return event->step;
    default: return event->scope;
    }
}

constinit QMSinkSlot<QMEventSink> g_sink;

} // namespace

QM_INTERNAL void QMEmitEvent(const QMEventFields *fields)
{
    if (fields->id == 0 || fields->id >= kRowCount) return;
    const EventRow &row = kRows[fields->id];
    const QMEvent made = {sizeof(QMEvent),  fields->id,         row.fields,
                          fields->object,   fields->place,      fields->package,
                          fields->found,    fields->attribute,  fields->class_name,
                          fields->ceiling,  fields->code,       fields->order,
                          fields->number,   fields->step,       fields->scope};
    const QMEvent *event = &made;

    QMEventSink sink;
    void *user;
    g_sink.Current(&sink, &user);
    if (sink != nullptr) sink(event, user);

    if (row.text[0] == 0) return;
    if (row.shown == 0) QMTrace(row.text);
    else if (IsNameField(row.shown)) QMTrace(row.text, NameField(event, row.shown));
    else QMTrace(row.text, NumberField(event, row.shown));
}

void QMAPI QMSetEventSink(QMEventSink sink, void *user)
{
    g_sink.Switch(sink, user);
}

#endif
