// The trace lines of the diagnostic library, collected while a collector
// lives; outside one they go nowhere. For the suites that link the
// diagnostic library. A collector also takes the library's events and
// checks each line against the event before it: the line must be the
// event's text of the table in qmutil_events.h formatted with the event's
// fields, and the event must set exactly the fields its row names.
#ifndef QMTEST_TRACE_LINES_H
#define QMTEST_TRACE_LINES_H

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "qmtest.h"
#include "qmutil_events.h"

inline void DiscardTrace(const char *, void *) {}

// The table's rows as a reader of the header sees them.
struct EventTextRow {
    uint32_t id;
    uint32_t fields;
    uint32_t shown;
    const char *text;
};
#define QMTEST_EVENT_ROW(name, id, fields, shown, text) {id, fields, shown, text},
inline constexpr EventTextRow kEventTextRows[] = {QM_EVENT_LIST(QMTEST_EVENT_ROW)};
#undef QMTEST_EVENT_ROW

inline const EventTextRow *EventTextRowOf(uint32_t id)
{
    for (const EventTextRow &row : kEventTextRows)
        if (row.id == id) return &row;
    return nullptr;
}

inline const QMWCHAR *EventName(const QMEvent &event, uint32_t field)
{
    switch (field) {
    case QM_FIELD_OBJECT: return event.object;
    case QM_FIELD_PLACE: return event.place;
    case QM_FIELD_PACKAGE: return event.package;
    case QM_FIELD_FOUND: return event.found;
    case QM_FIELD_ATTRIBUTE: return event.attribute;
    case QM_FIELD_CLASS: return event.class_name;
    case QM_FIELD_CEILING: return event.ceiling;
    default: return nullptr;
    }
}

inline uint32_t EventNumber(const QMEvent &event, uint32_t field)
{
    switch (field) {
    case QM_FIELD_CODE: return static_cast<uint32_t>(event.code);
    case QM_FIELD_ORDER: return event.order;
    case QM_FIELD_NUMBER: return event.number;
    case QM_FIELD_STEP: return event.step;
    case QM_FIELD_SCOPE: return event.scope;
    default: return 0;
    }
}

// The event's line: its row's text, the placeholder filled from the field
// the row shows. "" for an event without a line.
inline std::string EventLine(const QMEvent &event)
{
    const EventTextRow *row = EventTextRowOf(event.id);
    if (row == nullptr) return "(no row for event " + std::to_string(event.id) + ")";
    std::string line;
    for (const char *at = row->text; *at != 0; ++at) {
        if (at[0] != '%') {
            line.push_back(*at);
            continue;
        }
        ++at;
        if (*at == 's') {
            const QMWCHAR *name = EventName(event, row->shown);
            line += name != nullptr ? Narrow(name) : "(null)";
        } else {
            char number[16];
            std::snprintf(number, sizeof number, *at == 'X' ? "%X" : "%u",
                          static_cast<unsigned>(EventNumber(event, row->shown)));
            line += number;
        }
    }
    return line;
}

// What is wrong with the event's fields: a member its row does not name
// that is set, or a name that it names that is null. "" when none.
inline std::string EventFieldFault(const QMEvent &event)
{
    const EventTextRow *row = EventTextRowOf(event.id);
    if (row == nullptr) return "no row";
    if (event.size != sizeof(QMEvent)) return "size " + std::to_string(event.size);
    if (event.fields != row->fields) return "fields " + std::to_string(event.fields);
    for (uint32_t field = 1; field <= QM_FIELD_SCOPE; field <<= 1) {
        const bool named = (row->fields & field) != 0;
        if ((field & QM_FIELD_NAMES) != 0) {
            const bool set = EventName(event, field) != nullptr;
            // The discovery's entry comes before its arguments are tested.
            if (named != set && !(named && event.id == QM_EVENT_DISCOVERY_ENTERED))
                return "name field " + std::to_string(field) + (set ? " set" : " missing");
        } else if (!named && EventNumber(event, field) != 0) {
            return "number field " + std::to_string(field) + " set";
        }
    }
    return "";
}

// Lines as the diagnostic library formats them, newline included, in the
// order they came (from any thread).
class TraceCollector {
public:
    TraceCollector()
    {
        Expected().clear();
        QMSetEventSink(&TraceCollector::TakeEvent, this);
        QMSetTraceSink(&TraceCollector::Take, this);
    }
    ~TraceCollector()
    {
        QMSetTraceSink(DiscardTrace, nullptr);
        QMSetEventSink(nullptr, nullptr);
        EXPECT_EQ(std::vector<std::string>{}, faults_) << "lines that are not their events' lines";
    }
    TraceCollector(const TraceCollector &) = delete;
    TraceCollector &operator=(const TraceCollector &) = delete;

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }
    // How often the line came.
    size_t Count(const std::string &line) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    // The lines that begin with one of the prefixes, in order.
    std::vector<std::string> LinesStartingWith(const std::vector<std::string> &prefixes) const
    {
        std::vector<std::string> out;
        for (const std::string &line : Lines())
            for (const std::string &prefix : prefixes)
                if (line.compare(0, prefix.size(), prefix) == 0) {
                    out.push_back(line);
                    break;
                }
        return out;
    }
    // Called with each line, before it is stored.
    void OnLine(void (*observer)(const std::string &line, void *user), void *user)
    {
        observer_ = observer;
        observer_user_ = user;
    }

private:
    // The line that the last event of this thread makes, until it comes.
    static std::string &Expected()
    {
        static thread_local std::string expected;
        return expected;
    }

    static void TakeEvent(const QMEvent *event, void *user)
    {
        auto *self = static_cast<TraceCollector *>(user);
        const std::string fault = EventFieldFault(*event);
        if (!fault.empty()) self->Fault("event " + std::to_string(event->id) + ": " + fault);
        const std::string line = EventLine(*event);
        if (line.empty()) return;
        if (!Expected().empty()) self->Fault("no line for: " + Expected());
        Expected() = line;
    }

    static void Take(const char *line, void *user)
    {
        auto *self = static_cast<TraceCollector *>(user);
        const std::string text = line;
        std::string &expected = Expected();
        // A line too long for the library's area is cut, and ends in "...".
        const bool cut = text.size() >= 1000 && text.compare(text.size() - 4, 4, "...\n") == 0 &&
                         expected.compare(0, text.size() - 4, text, 0, text.size() - 4) == 0;
        if (text != expected && !cut) self->Fault("line " + text + " after the event of " + expected);
        expected.clear();
        if (self->observer_) self->observer_(line, self->observer_user_);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->lines_.push_back(line);
    }

    void Fault(const std::string &fault)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (faults_.size() < 10) faults_.push_back(fault);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> faults_;
    void (*observer_)(const std::string &, void *) = nullptr;
    void *observer_user_ = nullptr;
};

#endif
