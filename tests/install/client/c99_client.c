/* qmutil.h and qmutil_events.h under C99 with -pedantic: the version
 * macros, a call with a string made without u"..." literals, which C99 does
 * not have, the events' table turned into a table of the client's own, and
 * the result codes' table naming a code. */
#include <stdio.h>
#include <string.h>

#include <qmutil.h>
#include <qmutil_events.h>

struct event_row {
    const char *name;
    uint32_t id;
    uint32_t fields;
    const char *text;
};
#define CLIENT_EVENT_ROW(name, id, fields, shown, text) {#name, id, fields, text},
static const struct event_row event_rows[] = {QM_EVENT_LIST(CLIENT_EVENT_ROW)};

struct result_row {
    int32_t code;
    const char *name;
    const char *meaning;
};
#define CLIENT_RESULT_ROW(value, name, meaning) {value, name, meaning},
static const struct result_row result_rows[] = {QM_RESULT_TABLE(CLIENT_RESULT_ROW)};

static const struct result_row *find_result(int32_t code)
{
    size_t i;
    for (i = 0; i < sizeof result_rows / sizeof result_rows[0]; ++i)
        if (result_rows[i].code == code) return &result_rows[i];
    return NULL;
}

#if QMUTIL_VERSION != ((QMUTIL_VERSION_MAJOR << 16) | (QMUTIL_VERSION_MINOR << 8) | QMUTIL_VERSION_PATCH)
#error QMUTIL_VERSION does not match its parts
#endif

int main(void)
{
    static const char text[] = "CN=WS1.OU=Sales.O=Corp";
    QMWCHAR name[sizeof text];
    uint8_t hash[16];
    size_t i;
    int32_t result;

    for (i = 0; i < sizeof text; ++i) name[i] = (QMWCHAR)(unsigned char)text[i];
    result = QMGetTemporaryHash(name, hash);
    if (result != QM_ERROR_SUCCESS) {
        fprintf(stderr, "QMGetTemporaryHash: %d\n", (int)result);
        return 1;
    }
    printf("version %s\n", QMUTIL_VERSION_STRING);
    for (i = 0; i < sizeof event_rows / sizeof event_rows[0]; ++i)
        if (event_rows[i].id != i + 1 || event_rows[i].name == NULL || event_rows[i].text == NULL) {
            fprintf(stderr, "event row %u out of order\n", (unsigned)i);
            return 1;
        }
    if (sizeof event_rows / sizeof event_rows[0] != QM_EVENT_END - 1) return 1;

    for (i = 0; i < 16; ++i) printf("%02x", hash[i]);
    printf("\n");

    /* A list call with no room: the table names its 122. */
    result = QMGetAllScheduledObjects(name, SEARCH_SCOPE_WORKSTATION, name, name, 0, hash);
    if (find_result(result) == NULL) {
        fprintf(stderr, "QMGetAllScheduledObjects: %d is not in QM_RESULT_TABLE\n", (int)result);
        return 1;
    }
    printf("%d %s: %s\n", (int)result, find_result(result)->name, find_result(result)->meaning);
    return 0;
}
