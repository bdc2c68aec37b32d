/* The diagnostic variant's events through the installed header: a sink
 * that keeps what a hash call emits, and its trace line beside it. */
#include <stdio.h>
#include <string.h>

#include <qmutil.h>
#include <qmutil_events.h>

struct seen {
    unsigned events;
    uint32_t id;
    int32_t code;
    char line[128];
};

static void take_event(const QMEvent *event, void *user)
{
    struct seen *seen = (struct seen *)user;
    ++seen->events;
    seen->id = event->id;
    if (event->fields & QM_FIELD_CODE) seen->code = event->code;
}

static void take_line(const char *line, void *user)
{
    struct seen *seen = (struct seen *)user;
    strncpy(seen->line, line, sizeof seen->line - 1);
}

int main(void)
{
    static const QMWCHAR text[] = {'a', 'b', 'c', 0};
    struct seen seen = {0, 0, -1, {0}};
    uint8_t hash[16];

    QMSetEventSink(take_event, &seen);
    QMSetTraceSink(take_line, &seen);
    if (QMGetTemporaryHash(text, hash) != QM_ERROR_SUCCESS) return 1;
    QMSetEventSink(NULL, NULL);
    printf("events %u, id %s, code %d, line %s", seen.events,
           seen.id == QM_EVENT_HASH_RESULT ? "QM_EVENT_HASH_RESULT" : "other", (int)seen.code,
           seen.line);
    return 0;
}
