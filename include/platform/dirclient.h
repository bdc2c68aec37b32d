/*
 * The directory client as QMUTIL sees it: the fifteen operations it imports
 * (by ordinal on Windows), their handle types, the context setting keys and
 * the value forms that NextReplyValue writes for each syntax.
 *
 * Every operation returns 0 for success or a negative directory code.
 */
#ifndef QMUTIL_PLATFORM_DIRCLIENT_H
#define QMUTIL_PLATFORM_DIRCLIENT_H

#include <stdint.h>

#include "qmutil.h"

#if defined(_WIN32)
#define DIRAPI __stdcall
#else
#define DIRAPI
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* A context is a positive 32-bit handle; a transfer buffer an opaque one. */
typedef int32_t DirContext;
typedef uint32_t DirBuffer;

/* Ordinals under which dirwin32 exports the operations (DIR_ORDINAL_...),
 * and DIR_OPERATION_TABLE(ROW) listing all fifteen: made by the build from
 * the export list, platform/directory/dirwin32.exports. */
#include "platform/dirclient_ordinals.h"

/*
 * The directory client's codes. -328, -601 and -603 have fixed meanings;
 * the others are the stand-in's own (its file store and its LDAP store,
 * Linux build). Each code is defined once below; DIR_CODE_TABLE lists them
 * all with a short meaning, for programs that name the codes they get (the
 * row's name is the code's macro: its value, and with # its name):
 *
 *   #define ROW(name, meaning) {name, #name, meaning},
 *   static const struct { int32_t code; const char *name, *meaning; }
 *       kCodes[] = {DIR_CODE_TABLE(ROW)};
 */
#define DIR_ERR_NO_CONTEXT (-328)          /* no context: the settings cannot be used */
#define DIR_ERR_NO_SUCH_OBJECT (-601)      /* no such object */
#define DIR_ERR_NO_SUCH_ATTRIBUTE (-603)   /* the object has none of the requested attributes */
#define DIRSIM_ERR_LOAD (-1)               /* DirSimLoad*: see DirSimLastError */
#define DIRSIM_ERR_OUT_OF_MEMORY (-150)    /* the stand-in itself ran out of memory */
#define DIRSIM_ERR_BAD_ARGUMENT (-302)     /* null pointer, bad size or key */
#define DIRSIM_ERR_BAD_ITERATION (-320)    /* unknown iteration handle */
#define DIRSIM_ERR_BAD_HANDLE (-322)       /* unknown context or buffer */
#define DIRSIM_ERR_SYNTAX_MISMATCH (-608)  /* asked for another syntax than the attribute's */
#define DIRSIM_ERR_NAME_TOO_LONG (-610)    /* a name of more than 256 units */
#define DIRSIM_ERR_BAD_VALUE (-613)        /* a value held in a form that its syntax cannot read */
#define DIRSIM_ERR_SERVER_DOWN (-625)      /* no connection to the server, or it broke and a second try failed */
#define DIRSIM_ERR_TIMEOUT (-626)          /* the server did not answer within the time-out */
#define DIRSIM_ERR_UNKNOWN_TREE (-632)     /* the context's tree is not loaded (or not on the server) */
#define DIRSIM_ERR_SERVER (-635)           /* the server refused the operation for another reason */
#define DIRSIM_ERR_TLS (-641)              /* TLS failed: the server's certificate did not verify */
#define DIRSIM_ERR_VALUE_TOO_LARGE (-649)  /* a value that no reply can hold */
#define DIRSIM_ERR_BIND_REFUSED (-669)     /* the server refused the bind: DN or password */
#define DIRSIM_ERR_NO_MORE (-765)          /* no more attributes or values in the part */

#define DIR_CODE_TABLE(ROW)                                                  \
    ROW(DIR_ERR_NO_CONTEXT, "no context")                                    \
    ROW(DIR_ERR_NO_SUCH_OBJECT, "no such object")                            \
    ROW(DIR_ERR_NO_SUCH_ATTRIBUTE, "no such attribute")                      \
    ROW(DIRSIM_ERR_LOAD, "directory file refused")                           \
    ROW(DIRSIM_ERR_OUT_OF_MEMORY, "out of memory")                           \
    ROW(DIRSIM_ERR_BAD_ARGUMENT, "bad argument")                             \
    ROW(DIRSIM_ERR_BAD_ITERATION, "bad iteration handle")                    \
    ROW(DIRSIM_ERR_BAD_HANDLE, "bad handle")                                 \
    ROW(DIRSIM_ERR_SYNTAX_MISMATCH, "syntax mismatch")                       \
    ROW(DIRSIM_ERR_NAME_TOO_LONG, "name too long")                           \
    ROW(DIRSIM_ERR_BAD_VALUE, "unreadable value")                            \
    ROW(DIRSIM_ERR_SERVER_DOWN, "server down")                               \
    ROW(DIRSIM_ERR_TIMEOUT, "time-out")                                      \
    ROW(DIRSIM_ERR_UNKNOWN_TREE, "unknown tree")                             \
    ROW(DIRSIM_ERR_SERVER, "refused by the server")                          \
    ROW(DIRSIM_ERR_TLS, "TLS failed")                                        \
    ROW(DIRSIM_ERR_VALUE_TOO_LARGE, "value too large")                       \
    ROW(DIRSIM_ERR_BIND_REFUSED, "bind refused")                             \
    ROW(DIRSIM_ERR_NO_MORE, "no more values")

/* Context setting keys. */
#define CONTEXT_KEY_FLAGS 1u        /* uint32_t flags word */
#define CONTEXT_KEY_NAME_CONTEXT 3u /* wide string; "[Root]": absolute names */
#define CONTEXT_KEY_TREE_NAME 11u   /* wide string */

#define CONTEXT_FLAGS_CLEAR 0x06u
#define CONTEXT_FLAGS_SET 0x10u

#define DIR_TRANSFER_BUFFER_SIZE 0xFC00u
#define DIR_REQUEST_READ 3u
#define DIR_INFO_NAMES_AND_VALUES 1u
#define DIR_ITERATION_START (-1)
/* The attribute name area handed to NextReplyAttribute: 32 units and NUL. */
#define DIR_ATTRIBUTE_NAME_UNITS 34u

/* Syntaxes. */
#define DIR_SYNTAX_DIRECTORY_NAME 1u
#define DIR_SYNTAX_TEXT 2u
#define DIR_SYNTAX_NUMBER 8u
#define DIR_SYNTAX_COUNTED_BYTES 9u
#define DIR_SYNTAX_POLICY_REFERENCE 15u

/* The structures below stand at the start of a value's block with every
 * byte written: the padding that a host with 64-bit pointers puts behind
 * the 32-bit word is zero. */

/* Syntax 9: followed in the block by the bytes that data points to. */
typedef struct DirCountedBytes {
    uint32_t length;
    const uint8_t *data;
} DirCountedBytes;

/* Syntax 15: followed in the block by both strings; an absent one is null.
 * Bit 0 of flags is the only bit that QMUTIL tests. */
typedef struct DirPolicyReference {
    uint32_t flags;
    const QMWCHAR *target;
    const QMWCHAR *class_name;
} DirPolicyReference;

int32_t DIRAPI OpenDirectoryContext(void);
int32_t DIRAPI CloseDirectoryContext(DirContext context);
int32_t DIRAPI ReadContextSetting(DirContext context, uint32_t key, void *value);
int32_t DIRAPI WriteContextSetting(DirContext context, uint32_t key, const void *value);
int32_t DIRAPI AllocateTransferBuffer(uint32_t size, DirBuffer *buffer);
int32_t DIRAPI ReleaseTransferBuffer(DirBuffer buffer);
int32_t DIRAPI PrepareRequest(DirContext context, uint32_t operation, DirBuffer request);
int32_t DIRAPI RequestAttribute(DirContext context, DirBuffer request,
                                const QMWCHAR *attribute_name);
int32_t DIRAPI ReadEntry(DirContext context, const QMWCHAR *object_name,
                         uint32_t info_type, uint32_t all_attributes,
                         DirBuffer request, int32_t *iteration, DirBuffer reply);
int32_t DIRAPI ReplyAttributeCount(DirContext context, DirBuffer reply, uint32_t *count);
int32_t DIRAPI NextReplyAttribute(DirContext context, DirBuffer reply,
                                  QMWCHAR *attribute_name, uint32_t *value_count,
                                  uint32_t *syntax);
int32_t DIRAPI NextValueSize(DirContext context, DirBuffer reply, uint32_t syntax,
                             uint32_t *size);
int32_t DIRAPI NextReplyValue(DirContext context, DirBuffer reply, uint32_t syntax,
                              void *block);
int32_t DIRAPI NormalizeName(DirContext context, const QMWCHAR *name, QMWCHAR *name_out);
int32_t DIRAPI FindBoundingContainer(DirContext context, const QMWCHAR *object_name,
                                     QMWCHAR *name_out);

#if defined(__cplusplus)
}
#endif

#endif
