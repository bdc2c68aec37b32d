/*
 * QMUTIL: which management objects in the directory apply to a user or a
 * workstation.
 *
 * Every export takes 32-bit arguments (pointers, handles, unsigned numbers)
 * and returns a 32-bit result code: 0 for success, a positive Windows error
 * code, or a negative directory code passed through unchanged. On 32-bit
 * Windows the exports use stdcall and are exported undecorated, ordinals 1-9
 * in alphabetical order; elsewhere they use the platform's C convention.
 *
 * Strings are NUL-terminated UTF-16. QMWCHAR is the 16-bit unit type: the
 * platform's wchar_t on Windows, char16_t elsewhere. QM_TEXT("...") makes a
 * literal of that type.
 */
#ifndef QMUTIL_H
#define QMUTIL_H

#include <stdint.h>

#if defined(_WIN32)
typedef wchar_t QMWCHAR;
#define QM_TEXT(s) L##s
#define QMAPI __stdcall
#else
#if defined(__cplusplus)
typedef char16_t QMWCHAR;
#else
#include <uchar.h>
typedef char16_t QMWCHAR;
#endif
#define QM_TEXT(s) u##s
#define QMAPI
#endif

/* Outside Windows the library is built with hidden visibility: the exports
 * alone keep default visibility, so that the shared library shows them. */
#if !defined(_WIN32)
#pragma GCC visibility push(default)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* Result codes (Windows error codes; directory codes are negative). */
#define QM_ERROR_SUCCESS 0
#define QM_ERROR_FILE_NOT_FOUND 2
#define QM_ERROR_NOT_ENOUGH_MEMORY 8
#define QM_ERROR_INVALID_PARAMETER 87
#define QM_ERROR_BUFFER_OVERFLOW 111
#define QM_ERROR_INSUFFICIENT_BUFFER 122
#define QM_ERROR_MORE_DATA 234
#define QM_DIR_ERROR_NO_CONTEXT (-328)
#define QM_DIR_ERROR_NO_SUCH_ATTRIBUTE (-603)

/* Search scopes: which registry entry of the search-policy cache is used. */
#define SEARCH_SCOPE_USER 1u
#define SEARCH_SCOPE_WORKSTATION 2u

/* Search-order steps: one per byte of a search order, byte 0 first. */
#define SEARCH_STEP_OBJECT 0x01u
#define SEARCH_STEP_GROUPS 0x02u
#define SEARCH_STEP_CONTAINERS 0x04u
#define SEARCH_ORDER_DEFAULT 0x00040201u

/* Lookup mode: search the containers only. Any other mode walks the whole
 * search order. */
#define RESOLVE_CONTAINERS_ONLY 1u

/* A directory name and its terminator: 257 units, 514 bytes. */
#define QM_NAME_UNITS 257u
#define QM_NAME_BYTES 514u
#define QM_MAX_NAME_LENGTH 256u

/* Answers the loader; does no work. TRUE (1) for the reasons 0-3, else 0. */
int32_t QMAPI DllEntry(void *module, uint32_t reason, void *reserved);

/* Reads the values of one attribute of one object into the caller's area,
 * in a directory context that the caller opened. all_values 0 reads the first
 * value; any other value packs every value behind the other. The area is
 * zero-filled once the arguments pass their checks.
 * 0; 87 for a null pointer or an empty name; 122 when a value is larger than
 * the room left; 8 when memory for a counted-bytes value ran out; otherwise
 * the directory's code. After a failure the area holds the values read before
 * it and zeroes. */
int32_t QMAPI QMGetAttributeValue(int32_t context, const QMWCHAR *object_name,
                                  const QMWCHAR *attribute_name,
                                  uint32_t all_values, uint32_t buffer_size,
                                  void *buffer);

/* Counts the values of one attribute and adds up their sizes in bytes.
 * 0 with both outputs written; 87, 8, or the directory's code, with both
 * outputs left as they were. */
int32_t QMAPI QMGetAttributeValueInfo(int32_t context, const QMWCHAR *object_name,
                                      const QMWCHAR *attribute_name,
                                      uint32_t *value_count, uint32_t *byte_total);

/* Finds the search policy that governs an object and caches it in the
 * registry for the scope. 0, 87, 8, or the registry's code. */
int32_t QMAPI QMCacheSearchPolicy(const QMWCHAR *tree_name, uint32_t scope,
                                  const QMWCHAR *object_name);

/* Deletes the cached search policy of a scope: 0, 87, or the registry's code
 * (2 when nothing was cached). */
int32_t QMAPI QMDeleteSearchPolicy(uint32_t scope);

/* The first policy of policy_class that reaches the object through a package
 * of package_class. name_out receives up to 257 units, on success only. */
int32_t QMAPI QMGetAssociatedObject(uint32_t mode, const QMWCHAR *tree_name,
                                    uint32_t scope, const QMWCHAR *object_name,
                                    const QMWCHAR *package_class,
                                    const QMWCHAR *policy_class,
                                    QMWCHAR *name_out);

/* Every policy of the class that reaches the object, one per place, as a list
 * of NUL-terminated names closed by an empty string. */
int32_t QMAPI QMGetAllAssociatedObjects(uint32_t mode, const QMWCHAR *tree_name,
                                        uint32_t scope, const QMWCHAR *object_name,
                                        const QMWCHAR *package_class,
                                        const QMWCHAR *policy_class,
                                        uint32_t buffer_size, void *buffer);

/* Every scheduled action that reaches the object, as a name list. */
int32_t QMAPI QMGetAllScheduledObjects(const QMWCHAR *tree_name, uint32_t scope,
                                       const QMWCHAR *object_name,
                                       const QMWCHAR *package_class,
                                       uint32_t buffer_size, void *buffer);

/* The 16-byte temporary hash of a wide string: 0, 87 or 8; the output is
 * written on success only. */
int32_t QMAPI QMGetTemporaryHash(const QMWCHAR *text, uint8_t *hash_out);

#if defined(__cplusplus)
}
#endif

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif

#endif
