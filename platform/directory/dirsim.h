/*
 * Control API of the directory client stand-in (dirwin32): load directory
 * files, inject faults, read call and open-resource counters.
 */
#ifndef DIRSIM_H
#define DIRSIM_H

#include <stddef.h>
#include <stdint.h>

/* On Windows the module definition file names the exports. */
#if defined(_WIN32)
#define DIRSIM_EXPORT
#else
#define DIRSIM_EXPORT __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* The stand-in's own codes, beside the fixed -328, -601 and -603. */
#define DIRSIM_ERR_BAD_ARGUMENT (-302)     /* null pointer, bad size or key */
#define DIRSIM_ERR_BAD_HANDLE (-322)       /* unknown context or buffer */
#define DIRSIM_ERR_BAD_ITERATION (-320)    /* unknown iteration handle */
#define DIRSIM_ERR_NO_MORE (-765)          /* no more attributes or values in the part */
#define DIRSIM_ERR_SYNTAX_MISMATCH (-608)  /* asked for another syntax than the attribute's */
#define DIRSIM_ERR_NAME_TOO_LONG (-610)    /* a name of more than 256 units */
#define DIRSIM_ERR_UNKNOWN_TREE (-632)     /* the context's tree is not loaded */
#define DIRSIM_ERR_VALUE_TOO_LARGE (-649)  /* a value that no reply can hold */
#define DIRSIM_ERR_LOAD (-1)               /* DirSimLoad*: see DirSimLastError */
#define DIRSIM_ERR_OUT_OF_MEMORY (-150)    /* the stand-in itself ran out of memory */

/*
 * A reply part counts each value at the size NextValueSize reports plus 4
 * bytes, and each attribute at 16 bytes, and never holds more than its
 * buffer's size. The part limit of DirSimSetMaxValuesPerPart, the file's
 * "max_values_per_part" and an attribute's "values_per_part" cap the values
 * of one attribute in one part: the smallest non-zero one wins, and an
 * attribute cut there ends the part.
 *
 * DirSimUnloadAll drops every tree and fault rule; counters and the part
 * limit stay. QM_DIRECTORY is read at the first operation of the process
 * when nothing was loaded before it.
 */

DIRSIM_EXPORT int32_t DirSimLoadFile(const char *path);
DIRSIM_EXPORT int32_t DirSimLoadJson(const char *text, size_t length);
DIRSIM_EXPORT void DirSimUnloadAll(void);
DIRSIM_EXPORT const char *DirSimLastError(void);
DIRSIM_EXPORT int32_t DirSimAddFault(const char *rule_json);
DIRSIM_EXPORT void DirSimClearFaults(void);
DIRSIM_EXPORT void DirSimSetMaxValuesPerPart(uint32_t n);
DIRSIM_EXPORT uint32_t DirSimCallCount(uint32_t ordinal);
DIRSIM_EXPORT void DirSimResetCounters(void);
DIRSIM_EXPORT uint32_t DirSimOpenContexts(void);
DIRSIM_EXPORT uint32_t DirSimOpenBuffers(void);

#if defined(__cplusplus)
}
#endif

#endif
