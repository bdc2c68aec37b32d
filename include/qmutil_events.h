/*
 * QMUTIL's diagnostic events: what the library's routines did, step by
 * step, with their facts as typed fields (names as the library has them,
 * UTF-16; codes as 32-bit signed numbers; a search order as a 32-bit
 * number). The diagnostic variant of the library (qmutil-diag) hands each
 * event to the sink set with QMSetEventSink, and formats the event's trace
 * line from the same table below; the production library emits nothing.
 *
 * The table QM_EVENT_LIST gives, for each event, one row
 *   X(name, id, fields, shown, text)
 *   name    the event's constant (QM_EVENT_...);
 *   id      its number, QMEvent.id, from 1 on without a gap;
 *   fields  the QM_FIELD_ bits of the members of QMEvent that it sets;
 *   shown   the QM_FIELD_ bit of the member that fills the placeholder of
 *           its trace text (0: the text has none);
 *   text    its trace text, printf-style: %s a name, %u a number in
 *           decimal, 0x%X a code or order in upper-case hexadecimal; ""
 *           for an event that makes no trace line.
 * A reader of events looks at ids and fields only, never at the texts,
 * which are there for people.
 *
 * C: the header needs C99 or later, as qmutil.h does.
 */
#ifndef QMUTIL_EVENTS_H
#define QMUTIL_EVENTS_H

#include <stdint.h>

#include "qmutil.h"

/* The members of QMEvent, one bit each. */
#define QM_FIELD_OBJECT 0x0001u     /* object: the object a call is about */
#define QM_FIELD_PLACE 0x0002u      /* place: an object, group or container read */
#define QM_FIELD_PACKAGE 0x0004u    /* package: a package's name */
#define QM_FIELD_FOUND 0x0008u      /* found: a policy or scheduled action found */
#define QM_FIELD_ATTRIBUTE 0x0010u  /* attribute: an attribute's name */
#define QM_FIELD_CLASS 0x0020u      /* class_name: the package or policy class asked for */
#define QM_FIELD_CEILING 0x0040u    /* ceiling: a context ceiling */
#define QM_FIELD_CODE 0x0100u       /* code: a result code */
#define QM_FIELD_ORDER 0x0200u      /* order: a search order */
#define QM_FIELD_NUMBER 0x0400u     /* number: a count of bytes; QM_EVENT_CACHE_READ: 1 when the
                                       stored ceiling could not be used */
#define QM_FIELD_STEP 0x0800u       /* step: SEARCH_STEP_OBJECT, _GROUPS or _CONTAINERS */
#define QM_FIELD_SCOPE 0x1000u      /* scope: SEARCH_SCOPE_USER or _WORKSTATION */
/* The string members. */
#define QM_FIELD_NAMES 0x007Fu

/* The events, in the order of their ids. */
#define QM_EVENT_LIST(X)                                                                          \
    /* QMGetAttributeValue */                                                                     \
    X(QM_EVENT_ATTRIBUTE_REFUSED, 1, QM_FIELD_CODE, 0,                                            \
      "QMGetAttributeValue returning ERROR_INVALID_PARAMETER\n")                                  \
    X(QM_EVENT_ATTRIBUTE_ENTERED, 2, QM_FIELD_OBJECT | QM_FIELD_ATTRIBUTE, QM_FIELD_ATTRIBUTE,    \
      "QMGetAttributeValue for %s: entered\n")                                                    \
    X(QM_EVENT_ATTRIBUTE_READ_FAILED, 3, QM_FIELD_OBJECT | QM_FIELD_CODE, QM_FIELD_CODE,          \
      "QMGetAttributeValue:DSRead Error : 0x%X\n")                                                \
    X(QM_EVENT_ATTRIBUTE_EXIT, 4, QM_FIELD_OBJECT | QM_FIELD_ATTRIBUTE | QM_FIELD_CODE,           \
      QM_FIELD_CODE, "QMGetAttributeValue exit : 0x%X\n")                                         \
    /* QMGetAttributeValueInfo */                                                                 \
    X(QM_EVENT_ATTRIBUTE_INFO_ENTERED, 5, 0, 0, "QMGetAttributeValueInfo : entered\n")            \
    X(QM_EVENT_ATTRIBUTE_INFO_REFUSED, 6, QM_FIELD_CODE, 0,                                       \
      "QMGetAttributeValueInfo returning ERROR_INVALID_PARAMETER\n")                              \
    X(QM_EVENT_ATTRIBUTE_INFO_READ_FAILED, 7, QM_FIELD_OBJECT | QM_FIELD_CODE, QM_FIELD_CODE,     \
      "QMGetAttributeValueInfo:DSRead Error : 0x%X\n")                                            \
    X(QM_EVENT_ATTRIBUTE_INFO_EXIT, 8, QM_FIELD_OBJECT | QM_FIELD_ATTRIBUTE | QM_FIELD_CODE,      \
      QM_FIELD_CODE, "QMGetAttributeValueInfo exit : 0x%X\n")                                     \
    /* A place's package of the class (QMGetPackageAssociation) */                                \
    X(QM_EVENT_PACKAGE_ENTERED, 9, QM_FIELD_PLACE | QM_FIELD_CLASS, 0,                            \
      "QMGetPackageAssociation : entered\n")                                                      \
    X(QM_EVENT_PACKAGE_PLACE, 10, QM_FIELD_PLACE, QM_FIELD_PLACE, "\tObject to resolve : %s\n")   \
    X(QM_EVENT_PACKAGE_READ_FAILED, 11, QM_FIELD_PLACE | QM_FIELD_CODE, QM_FIELD_CODE,            \
      "QMGetPackageAssociation:DSRead Error : 0x%X\n")                                            \
    X(QM_EVENT_PACKAGE_FOUND, 12, QM_FIELD_PLACE | QM_FIELD_PACKAGE, QM_FIELD_PACKAGE,            \
      "Found Package DN : %s\n")                                                                  \
    X(QM_EVENT_PACKAGE_EXIT, 13, QM_FIELD_PLACE | QM_FIELD_CODE, QM_FIELD_CODE,                   \
      "QMGetPackageAssociation exit : 0x%X\n")                                                    \
    /* A package's policies of the class (QMGetPolicyAssociation) */                              \
    X(QM_EVENT_POLICY_ENTERED, 14, QM_FIELD_PACKAGE | QM_FIELD_CLASS, 0,                          \
      "QMGetPolicyAssociation : entered\n")                                                       \
    X(QM_EVENT_POLICY_PACKAGE, 15, QM_FIELD_PACKAGE, QM_FIELD_PACKAGE, "\tPackage      : %s\n")   \
    X(QM_EVENT_POLICY_CLASS, 16, QM_FIELD_PACKAGE | QM_FIELD_CLASS, QM_FIELD_CLASS,               \
      "\tPolicy Class : %s\n")                                                                    \
    X(QM_EVENT_POLICY_READ_FAILED, 17, QM_FIELD_PACKAGE | QM_FIELD_CODE, QM_FIELD_CODE,           \
      "QMGetPolicyAssociation:DSRead Error : 0x%X\n")                                             \
    X(QM_EVENT_POLICY_FOUND, 18, QM_FIELD_PACKAGE | QM_FIELD_FOUND, QM_FIELD_FOUND,               \
      "Found Policy : %s\n")                                                                      \
    X(QM_EVENT_POLICY_EXIT, 19, QM_FIELD_PACKAGE | QM_FIELD_CODE, QM_FIELD_CODE,                  \
      "QMGetPolicyAssociation exit : 0x%X\n")                                                     \
    /* A package's scheduled actions (QMGetScheduledPolicies) */                                  \
    X(QM_EVENT_ACTIONS_ENTERED, 20, QM_FIELD_PACKAGE, 0, "QMGetScheduledPolicies : entered\n")    \
    X(QM_EVENT_ACTIONS_READ_FAILED, 21, QM_FIELD_PACKAGE | QM_FIELD_CODE, QM_FIELD_CODE,          \
      "QMGetScheduledPolicies:DSRead Error : 0x%X\n")                                             \
    X(QM_EVENT_ACTION_FOUND, 22, QM_FIELD_PACKAGE | QM_FIELD_FOUND, QM_FIELD_FOUND,               \
      "Found Scheduled Action : %s\n")                                                            \
    X(QM_EVENT_ACTIONS_EXIT, 23, QM_FIELD_PACKAGE | QM_FIELD_CODE, QM_FIELD_CODE,                 \
      "QMGetScheduledPolicies exit : 0x%X\n")                                                     \
    /* The search-policy cache and the discovery (QMDeleteSearchPolicy,                           \
     * QMCacheSearchPolicy) */                                                                    \
    X(QM_EVENT_CACHE_DELETE, 24, QM_FIELD_SCOPE, 0, "QMDeleteSearchPolicy called!\n")             \
    X(QM_EVENT_DISCOVERY_ENTERED, 25, QM_FIELD_OBJECT | QM_FIELD_SCOPE, 0,                        \
      "QMCacheSearchPolicy called!\n")                                                            \
    X(QM_EVENT_DISCOVERY_CONTAINER, 26, QM_FIELD_PLACE, QM_FIELD_PLACE,                           \
      "Checking %s for a container package\n")                                                    \
    X(QM_EVENT_DISCOVERY_EXIT, 27, QM_FIELD_CODE | QM_FIELD_SCOPE, QM_FIELD_CODE,                 \
      "QMCacheSearchPolicy exit : 0x%X\n")                                                        \
    X(QM_EVENT_DISCOVERY_WRITING, 28, QM_FIELD_CEILING | QM_FIELD_ORDER | QM_FIELD_SCOPE, 0,      \
      "QMCacheSearchPolicy updating the registry\n")                                              \
    X(QM_EVENT_DISCOVERY_CEILING, 29, QM_FIELD_CEILING, QM_FIELD_CEILING,                         \
      "\tContext Ceiling %s\n")                                                                   \
    X(QM_EVENT_DISCOVERY_ORDER, 30, QM_FIELD_ORDER, QM_FIELD_ORDER, "\tPolicy Mask     0x%X\n")   \
    X(QM_EVENT_DISCOVERY_CACHED, 31,                                                              \
      QM_FIELD_CEILING | QM_FIELD_CODE | QM_FIELD_ORDER | QM_FIELD_SCOPE, 0, "")                  \
    /* The walk of the three lookups */                                                           \
    X(QM_EVENT_LOOKUP_OBJECT, 32,                                                                 \
      QM_FIELD_OBJECT | QM_FIELD_CEILING | QM_FIELD_ORDER | QM_FIELD_SCOPE, QM_FIELD_OBJECT,      \
      "Full Object DN : %s\n")                                                                    \
    X(QM_EVENT_LOOKUP_LEAF, 33, QM_FIELD_OBJECT, QM_FIELD_OBJECT, "%s is a leaf node\n")          \
    X(QM_EVENT_STEP_OBJECT, 34, QM_FIELD_PLACE | QM_FIELD_STEP, 0,                                \
      "Trying to resolve in common name\n")                                                       \
    X(QM_EVENT_STEP_OBJECT_COLLECTING, 35, QM_FIELD_PLACE | QM_FIELD_STEP, 0,                     \
      "Checking in Common Name\n")                                                                \
    X(QM_EVENT_STEP_ROOM, 36, QM_FIELD_NUMBER, QM_FIELD_NUMBER, "temp buffer size : %u\n")        \
    X(QM_EVENT_STEP_GROUPS, 37, QM_FIELD_OBJECT | QM_FIELD_STEP, 0,                               \
      "Trying to resolve in groups\n")                                                            \
    X(QM_EVENT_STEP_CONTAINERS, 38, QM_FIELD_PLACE | QM_FIELD_CEILING | QM_FIELD_STEP, 0,         \
      "Trying to resolve in containers\n")                                                        \
    X(QM_EVENT_STEP_CONTAINERS_ONLY, 39, QM_FIELD_PLACE | QM_FIELD_CEILING | QM_FIELD_STEP, 0,    \
      "Resolve in containers only!\n")                                                            \
    X(QM_EVENT_OBJECT_STEP_FAILED, 40, QM_FIELD_CODE | QM_FIELD_STEP, QM_FIELD_CODE,              \
      "Failed resolving common name : 0x%X\n")                                                    \
    X(QM_EVENT_GROUPS_STEP_FAILED, 41, QM_FIELD_CODE | QM_FIELD_STEP, QM_FIELD_CODE,              \
      "Failed resolving groups : 0x%X\n")                                                         \
    X(QM_EVENT_CONTAINERS_STEP_FAILED, 42, QM_FIELD_CODE | QM_FIELD_STEP, QM_FIELD_CODE,          \
      "Failed resolving containers : 0x%X\n")                                                     \
    X(QM_EVENT_GROUP, 43, QM_FIELD_PLACE, QM_FIELD_PLACE, "Group : %s\n")                         \
    X(QM_EVENT_CONTAINER, 44, QM_FIELD_PLACE, QM_FIELD_PLACE, "Checking ... %s\n")                \
    X(QM_EVENT_FOUND_IN_CONTAINER, 45, QM_FIELD_PLACE | QM_FIELD_FOUND, QM_FIELD_FOUND,           \
      "Found Object : %s\n")                                                                      \
    X(QM_EVENT_ASSOCIATED_LIST_EXIT, 46, QM_FIELD_CODE, QM_FIELD_CODE,                            \
      "QMGetAllAssociatedObjects EXIT : 0x%X\n")                                                  \
    X(QM_EVENT_SCHEDULED_LIST_EXIT, 47, QM_FIELD_CODE, QM_FIELD_CODE,                             \
      "QMGetAllScheduledObjects EXIT : 0x%X\n")                                                   \
    /* QMGetTemporaryHash */                                                                      \
    X(QM_EVENT_HASH_RESULT, 48, QM_FIELD_CODE, QM_FIELD_CODE,                                     \
      "Return from generate temporary hash : %u\n")                                              \
    /* A lookup's read of the cached search policy: the registry's code (0:                       \
     * read; 2: nothing cached), the order and ceiling the lookup takes from                      \
     * it (the default order and no ceiling when not read), and in number                         \
     * 1 when the stored ceiling could not be used (the order then lost its                       \
     * container steps). */                                                                       \
    X(QM_EVENT_CACHE_READ, 49,                                                                    \
      QM_FIELD_CEILING | QM_FIELD_CODE | QM_FIELD_ORDER | QM_FIELD_NUMBER | QM_FIELD_SCOPE, 0, "")

#define QM_EVENT_ENUMERATOR(name, id, fields, shown, text) name = id,
enum QMEventId { QM_EVENT_LIST(QM_EVENT_ENUMERATOR) QM_EVENT_END };
#undef QM_EVENT_ENUMERATOR

/* One event. The members that its row's fields do not name are null or 0;
 * a name is null only where the caller of an export passed none. Names
 * are NUL-terminated UTF-16 and, like the event itself, valid only during
 * the sink's call. */
typedef struct QMEvent {
    uint32_t size;   /* sizeof(QMEvent) as the library knows it */
    uint32_t id;     /* QM_EVENT_... */
    uint32_t fields; /* the row's fields */
    const QMWCHAR *object;
    const QMWCHAR *place;
    const QMWCHAR *package;
    const QMWCHAR *found;
    const QMWCHAR *attribute;
    const QMWCHAR *class_name;
    const QMWCHAR *ceiling;
    int32_t code;
    uint32_t order;
    uint32_t number;
    uint32_t step;
    uint32_t scope;
} QMEvent;

#if !defined(_WIN32)
#pragma GCC visibility push(default)
#endif
#if defined(__cplusplus)
extern "C" {
#endif

/* Diagnostic variant only (qmutil-diag). Sinks are called on the thread
 * that runs the routine, from any thread at once; switching a sink while
 * other threads emit is safe: each line or event reaches one whole sink,
 * the old or the new, with its own user word. */

/* Every later trace line, NUL-terminated UTF-8 with its "\n", goes to
 * sink(line, user) instead of stderr or the file named by QM_TRACE_FILE; a
 * null sink restores those. */
typedef void (*QMTraceSink)(const char *line, void *user);
void QMAPI QMSetTraceSink(QMTraceSink sink, void *user);

/* Every later event goes to sink(event, user), before its trace line; a
 * null sink ends that. Independent of the trace sink. */
typedef void (*QMEventSink)(const QMEvent *event, void *user);
void QMAPI QMSetEventSink(QMEventSink sink, void *user);

#if defined(__cplusplus)
}
#endif
#if !defined(_WIN32)
#pragma GCC visibility pop
#endif

#endif
