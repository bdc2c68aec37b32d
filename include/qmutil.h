/*
 * QMUTIL: which management objects in the directory apply to a user or a
 * workstation.
 *
 * Every export takes 32-bit arguments (pointers, handles, unsigned numbers)
 * and returns a 32-bit result code: 0 for success, a positive Windows error
 * code, or a negative directory code passed through unchanged (-603 reads as
 * 0xFFFFFDA5 unsigned). On 32-bit Windows the exports use stdcall and are
 * exported undecorated, ordinals 1-9 in alphabetical order; elsewhere they
 * use the platform's C convention.
 *
 * Strings are NUL-terminated UTF-16. QMWCHAR is the 16-bit unit type: the
 * platform's wchar_t on Windows, char16_t elsewhere. QM_TEXT("...") makes a
 * literal of that type.
 *
 * Directory names are dot-separated typed names, the leaf first
 * (CN=WS1.OU=Sales.O=Corp lies in OU=Sales.O=Corp, which lies in O=Corp);
 * a name is a leaf when it begins with CN= (either case), and the parent of
 * a name is the text after its first '.'. Names are at most 256 characters.
 *
 * Argument checks come first: an export whose check fails returns at once,
 * before it takes any context, buffer, block or registry key, and writes
 * nothing. Every export releases what it took before it returns; the library
 * holds nothing between calls but the search-policy cache in the registry.
 * A name list is names back to back, each NUL-terminated, closed by an
 * empty string.
 *
 * The directory is the directory client's (dirwin32): the library names
 * only a tree. The project's stand-in of that client reads the directory
 * files and LDAP server URIs that the setting QM_DIRECTORY lists (':'
 * between them, ';' on Windows), or what its control API (dirsim.h) loaded.
 *
 * Where the directory and the cache live, on each build:
 *   Windows (qmutil.dll): the directory is dirwin32.dll's, the real client
 *     or the project's stand-in (directory files only: QM_DIRECTORY lists
 *     them; an LDAP URI there is reported and skipped). The search-policy
 *     cache is the system registry (HKEY_LOCAL_MACHINE, the keys below).
 *   Linux (libqmutil.so): the directory is the stand-in libdirwin32.so:
 *     QM_DIRECTORY's directory files, or the LDAP server of an ldap://,
 *     ldaps:// or ldapi:// URI there (its binds from QM_LDAP_BIND_DN,
 *     QM_LDAP_PASSWORD_FILE and QM_LDAP_SETTINGS). The registry is the
 *     Win32 stand-in libqmwin32.so: an SQLite store, the file QM_REGISTRY
 *     names, else $XDG_STATE_HOME/qmutil/registry.sqlite
 *     (~/.local/state/qmutil/registry.sqlite without it);
 *     QMWin32SetRegistryPath (qmwin32.h) switches it within a process.
 *   Both read the settings when the first call needs them; the man page
 *   qmutil(1) lists them under ENVIRONMENT.
 *
 * Result codes: QM_RESULT_TABLE below lists every code an export returns
 * of its own (0 and the positive Windows codes, the registry's among
 * them), with its name and meaning. A negative code is the directory
 * client's, passed through: DIR_CODE_TABLE in the client's header
 * (installed as qmutil/platform/dirclient.h) names them all; those the
 * exports' texts name are defined here as QM_DIR_ERROR_... too.
 *
 * Sizing a list's buffer: QMGetAllAssociatedObjects and
 * QMGetAllScheduledObjects fill a caller's area and return 122 when the
 * names do not fit; nothing tells the size needed, so the caller doubles
 * the area and asks again, up to a bound of its own:
 *
 *   uint32_t size = 4096;
 *   void *list = NULL;
 *   int32_t result = QM_ERROR_INSUFFICIENT_BUFFER;
 *   while (result == QM_ERROR_INSUFFICIENT_BUFFER && size <= (1u << 24)) {
 *       void *larger = realloc(list, size);
 *       if (larger == NULL) break;
 *       list = larger;
 *       result = QMGetAllAssociatedObjects(0, tree, SEARCH_SCOPE_WORKSTATION, object,
 *                                          package_class, policy_class, size, list);
 *       size *= 2;
 *   }
 *   ... use the list when result is 0; free(list) ...
 *
 * A name needs at most QM_NAME_BYTES (514) bytes and the closing empty
 * string 2, so (places x 514 + 2) always suffices, where places is the
 * object, its groups and its containers. An attribute's area is sized by
 * QMGetAttributeValueInfo's byte total (plus 4 bytes per counted-bytes
 * value, 2 per text value for its NUL).
 *
 * C: the header needs C99 (stdint.h) or later; with C11 QMWCHAR is
 * char16_t and QM_TEXT makes u"..." literals, with C99 it is
 * uint_least16_t (the same type) and QM_TEXT is not defined.
 */
#ifndef QMUTIL_H
#define QMUTIL_H

#include <stdint.h>

/* The version of this header and of the library it describes.
 * QMUTIL_VERSION is 0xMMmmpp (major, minor, patch), for comparisons. */
#define QMUTIL_VERSION_MAJOR 0
#define QMUTIL_VERSION_MINOR 1
#define QMUTIL_VERSION_PATCH 0
#define QMUTIL_VERSION_STRING "0.1.0"
#define QMUTIL_VERSION \
    ((QMUTIL_VERSION_MAJOR << 16) | (QMUTIL_VERSION_MINOR << 8) | QMUTIL_VERSION_PATCH)

#if defined(_WIN32)
typedef wchar_t QMWCHAR;
#define QM_TEXT(s) L##s
#define QMAPI __stdcall
#else
#if defined(__cplusplus)
typedef char16_t QMWCHAR;
#define QM_TEXT(s) u##s
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <uchar.h>
typedef char16_t QMWCHAR;
#define QM_TEXT(s) u##s
#else
/* C99: the same 16-bit unit type (C11's char16_t is uint_least16_t); C99
 * has no u"..." literals, so QM_TEXT is not defined there. */
typedef uint_least16_t QMWCHAR;
#endif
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
#define QM_ERROR_ACCESS_DENIED 5
#define QM_ERROR_INVALID_HANDLE 6
#define QM_ERROR_NOT_ENOUGH_MEMORY 8
#define QM_ERROR_INVALID_PARAMETER 87
#define QM_ERROR_BUFFER_OVERFLOW 111
#define QM_ERROR_INSUFFICIENT_BUFFER 122
#define QM_ERROR_MORE_DATA 234
#define QM_ERROR_BADDB 1009
#define QM_ERROR_BADKEY 1010
#define QM_ERROR_CANTREAD 1012
#define QM_ERROR_CANTWRITE 1013
#define QM_ERROR_REGISTRY_CORRUPT 1015
#define QM_ERROR_REGISTRY_IO_FAILED 1016
#define QM_ERROR_KEY_DELETED 1018
#define QM_ERROR_TIMEOUT 1460
/* Directory codes the exports' texts name (the directory client's header
 * has them all, DIR_CODE_TABLE). */
#define QM_DIR_ERROR_NO_CONTEXT (-328)
#define QM_DIR_ERROR_NO_SUCH_OBJECT (-601)
#define QM_DIR_ERROR_NO_SUCH_ATTRIBUTE (-603)
#define QM_DIR_ERROR_SERVER_DOWN (-625)
#define QM_DIR_ERROR_TIMEOUT (-626)
#define QM_DIR_ERROR_UNKNOWN_TREE (-632)
#define QM_DIR_ERROR_BIND_REFUSED (-669)

/* Every code an export returns of its own: ROW(value, name, meaning), the
 * name as Windows spells the code. Header only; for example
 *
 *   #define QM_ROW(value, name, meaning) {value, name, meaning},
 *   static const struct { int32_t code; const char *name, *meaning; }
 *       codes[] = {QM_RESULT_TABLE(QM_ROW)};
 *
 * A code not in it is the directory client's (negative) or a registry code
 * the system gave. */
#define QM_RESULT_TABLE(ROW)                                                               \
    ROW(QM_ERROR_SUCCESS, "ERROR_SUCCESS", "success")                                      \
    ROW(QM_ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND",                                   \
        "nothing found, or nothing cached (a registry key or value that is not there)")    \
    ROW(QM_ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED",                                     \
        "the registry refused: no right to write under HKEY_LOCAL_MACHINE")                \
    ROW(QM_ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "the registry refused a key handle") \
    ROW(QM_ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY",                             \
        "no directory context could be opened, or no memory")                             \
    ROW(QM_ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER",                             \
        "an argument failed its check: nothing was read or written")                      \
    ROW(QM_ERROR_BUFFER_OVERFLOW, "ERROR_BUFFER_OVERFLOW", "a name read was too long")     \
    ROW(QM_ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER",                         \
        "the caller's area is too small (or a value is longer than it may be)")           \
    ROW(QM_ERROR_MORE_DATA, "ERROR_MORE_DATA", "a registry value is larger than expected") \
    ROW(QM_ERROR_BADDB, "ERROR_BADDB", "the registry's store is damaged")                  \
    ROW(QM_ERROR_BADKEY, "ERROR_BADKEY", "the registry refused a key")                     \
    ROW(QM_ERROR_CANTREAD, "ERROR_CANTREAD", "the registry could not be read")             \
    ROW(QM_ERROR_CANTWRITE, "ERROR_CANTWRITE", "the registry could not be written")        \
    ROW(QM_ERROR_REGISTRY_CORRUPT, "ERROR_REGISTRY_CORRUPT", "the registry is corrupt")    \
    ROW(QM_ERROR_REGISTRY_IO_FAILED, "ERROR_REGISTRY_IO_FAILED", "the registry's I/O failed") \
    ROW(QM_ERROR_KEY_DELETED, "ERROR_KEY_DELETED", "the registry key was deleted meanwhile") \
    ROW(QM_ERROR_TIMEOUT, "ERROR_TIMEOUT",                                                 \
        "another writer of the scope's search policy held its mutex too long: nothing written")

/* Search scopes: which registry entry of the search-policy cache is used. */
#define SEARCH_SCOPE_USER 1u
#define SEARCH_SCOPE_WORKSTATION 2u

/* The registry entries of the search-policy cache, under HKEY_LOCAL_MACHINE:
 * each scope's key, the value that holds its search order (REG_DWORD) and
 * the one that holds its context ceiling (REG_SZ in the system's ANSI code
 * page, at most QM_CEILING_ANSI_BYTES with the NUL; "[Root]" or none: no
 * limit). SEARCH_SCOPE_USER has the user entry, SEARCH_SCOPE_WORKSTATION
 * the workstation entry. */
#define QM_USER_SEARCH_POLICY_KEY "SOFTWARE\\Orvane\\User Search Policy"
#define QM_USER_SEARCH_ORDER_VALUE "Search Order"
#define QM_USER_CONTEXT_CEILING_VALUE "Context Ceiling"
#define QM_WORKSTATION_SEARCH_POLICY_KEY "SOFTWARE\\Orvane\\Quillmast\\Search Policy"
#define QM_WORKSTATION_SEARCH_ORDER_VALUE "Workstation Search Order"
#define QM_WORKSTATION_CONTEXT_CEILING_VALUE "Workstation Context Ceiling"
#define QM_CEILING_ANSI_BYTES 257u
/* The same as one table, ROW(scope, key, order value, ceiling value), for
 * programs that read or write the entries themselves (header only):
 *
 *   #define QM_ENTRY(scope, key, order, ceiling) {scope, key, order, ceiling},
 *   static const struct { uint32_t scope; const char *key, *order, *ceiling; }
 *       entries[] = {QM_SEARCH_POLICY_TABLE(QM_ENTRY)};
 */
#define QM_SEARCH_POLICY_TABLE(ROW)                                                       \
    ROW(SEARCH_SCOPE_USER, QM_USER_SEARCH_POLICY_KEY, QM_USER_SEARCH_ORDER_VALUE,         \
        QM_USER_CONTEXT_CEILING_VALUE)                                                    \
    ROW(SEARCH_SCOPE_WORKSTATION, QM_WORKSTATION_SEARCH_POLICY_KEY,                       \
        QM_WORKSTATION_SEARCH_ORDER_VALUE, QM_WORKSTATION_CONTEXT_CEILING_VALUE)

/* The writers of one scope's entry take turns, across processes, through a
 * named mutex of the scope (in the global namespace, as the registry entry
 * is the machine's): it is held only while the entry's values are written,
 * never by a reader. A writer that cannot have it within
 * QM_SEARCH_POLICY_WRITE_WAIT_MS gives up with QM_ERROR_TIMEOUT and writes
 * nothing; an owner that ended while holding it (WAIT_ABANDONED) left an
 * entry that is whole or not cached, and the mutex is taken as usual. */
#define QM_USER_SEARCH_POLICY_MUTEX "Global\\Quillmast Search Policy User"
#define QM_WORKSTATION_SEARCH_POLICY_MUTEX "Global\\Quillmast Search Policy Workstation"
#define QM_SEARCH_POLICY_WRITE_WAIT_MS 2000u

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

/* The DLL's entry point, exported as well. Answers the loader and does no
 * other work: no initialisation, no clean-up, no trace.
 *   module, reserved: not looked at.
 *   reason: 0 (process detach), 1 (process attach), 2 (thread attach) or
 *           3 (thread detach).
 * Returns TRUE (1) for the reasons 0 to 3, FALSE (0) for any other. */
int32_t QMAPI DllEntry(void *module, uint32_t reason, void *reserved);

/* Reads the values of one attribute of one object into the caller's area.
 *   context: a directory context that the caller opened (and set up: tree
 *            name, name context); it is neither opened nor closed here.
 *   object_name, attribute_name: the object, named as the context resolves
 *            names, and the one attribute to read.
 *   all_values: 0 reads the first value only; any other value packs every
 *            value, in the order the directory delivers them, one behind the
 *            other with nothing between them.
 *   buffer_size, buffer: the caller's area, buffer_size bytes (0 allowed).
 * Each value stands in its form: counted bytes (syntax 9) as a 32-bit
 * little-endian byte count and the bytes; text as a NUL-terminated UTF-16
 * string; a number as 32 bits. A packed read moves on by 4 + n bytes for
 * counted bytes and by the size of a wide string for every other syntax, so
 * a packed read of a text attribute leaves a name list when at least 2 bytes
 * are left; read numbers singly.
 * Results:
 *   0    the values stand in the area; an attribute without values leaves it
 *        all zero.
 *   87   object_name, attribute_name or buffer is null, or a name is empty;
 *        the area is not touched.
 *   122  a value is larger than the room left.
 *   8    no memory for a counted-bytes value.
 *   <0   the directory client's code (the object or attribute does not
 *        exist, the read failed, ...).
 * Once the arguments pass their checks the whole area is set to zero; after
 * a failure it holds the values read before it (for 122, those before the
 * one that did not fit) and zeroes. Nothing tells the size needed:
 * QMGetAttributeValueInfo does. */
int32_t QMAPI QMGetAttributeValue(int32_t context, const QMWCHAR *object_name,
                                  const QMWCHAR *attribute_name,
                                  uint32_t all_values, uint32_t buffer_size,
                                  void *buffer);

/* Counts the values of one attribute of one object and adds up their sizes
 * in bytes, as the directory client sizes them; keeps none of the values.
 *   context, object_name, attribute_name: as for QMGetAttributeValue.
 *   value_count, byte_total: receive the count and the total.
 * Results:
 *   0    both outputs written (0 and 0 for an attribute without values).
 *   87   a pointer other than context is null, or a name is empty.
 *   8    no memory for a value of more than 4,096 bytes.
 *   <0   the directory client's code.
 * On any failure both outputs keep what the caller put there. */
int32_t QMAPI QMGetAttributeValueInfo(int32_t context, const QMWCHAR *object_name,
                                      const QMWCHAR *attribute_name,
                                      uint32_t *value_count, uint32_t *byte_total);

/* Finds the search policy that governs an object in the directory and
 * caches it in the registry entry of the scope, so that the lookups of that
 * scope read it from there.
 *   tree_name: the directory tree; object_name: the user or workstation.
 *   scope: SEARCH_SCOPE_USER or SEARCH_SCOPE_WORKSTATION, which registry
 *          entry is written; it plays no part in the search.
 * The containers above the object are climbed, nearest first; the first
 * whose "Container Package" leads to an object of class "Search Policy"
 * decides. Its "DM:Search Order" gives the search order, and its
 * "DM:Search Type", "DM:Search DN" and "DM:Search Levels" the context
 * ceiling. Without one the defaults are cached: SEARCH_ORDER_DEFAULT and the
 * ceiling "[Root]" (no limit).
 * Results:
 *   0    the registry entry was written.
 *   87   tree_name or object_name is null or empty, object_name is longer
 *        than 256 characters, or scope is not 1 or 2; nothing is read or
 *        written.
 *   8    no directory context could be opened; nothing is written.
 *   < 0  the directory answered none of the containers' reads (none gave a
 *        reply or said that the container or its "DM:Policy" is not
 *        there): the directory's code of the last container's read
 *        (QM_DIR_ERROR_SERVER_DOWN, QM_DIR_ERROR_TIMEOUT,
 *        QM_DIR_ERROR_BIND_REFUSED, QM_DIR_ERROR_UNKNOWN_TREE, ...) or of its
 *        refused transfer buffer. Nothing is written, not
 *        even the key; an entry already cached stays. An object name
 *        without '.' has no container to read: the defaults are written.
 *   1460 (QM_ERROR_TIMEOUT) another writer of the scope held its mutex
 *        for longer than QM_SEARCH_POLICY_WRITE_WAIT_MS: the directory was
 *        searched, nothing is written.
 *   else the registry's code for the key that could not be created or
 *        opened (5 without the right to write under HKEY_LOCAL_MACHINE), or
 *        the code of the writers' mutex that could not be had: the
 *        directory was searched, nothing is cached.
 * Once the directory answered a container's read, what it answers for the
 * others (or for the packages and search policy) never reaches the result.
 * The entry is written so that a reader finds it whole or not at all. */
int32_t QMAPI QMCacheSearchPolicy(const QMWCHAR *tree_name, uint32_t scope,
                                  const QMWCHAR *object_name);

/* Deletes the cached search policy of a scope, so that the next lookup of
 * that scope discovers it again (QMCacheSearchPolicy).
 *   scope: SEARCH_SCOPE_USER or SEARCH_SCOPE_WORKSTATION.
 * Results: 0 when the scope's registry key was deleted; 87 for any other
 * scope, without touching the registry; otherwise the registry's code, 2
 * when nothing was cached. */
int32_t QMAPI QMDeleteSearchPolicy(uint32_t scope);

/* The first policy of policy_class that reaches the object through a package
 * of package_class.
 *   mode: RESOLVE_CONTAINERS_ONLY searches the containers only; any other
 *         value walks the whole search order.
 *   tree_name: the directory tree.
 *   scope: whose cached search policy orders the search (1 the user's, any
 *         other value the workstation's). When none is cached it is found in
 *         the directory and cached first (QMCacheSearchPolicy); when it
 *         cannot be cached or read back (a store that may not be written or
 *         read, a writer's mutex held past its wait), the search policy
 *         found is used for this call alone; only when the directory
 *         answered none of the discovery's reads, the default order and no
 *         ceiling are used.
 *   object_name: the user or workstation, 3 to 256 characters.
 *   package_class, policy_class: class names, compared without regard to
 *         case.
 *   name_out: room for 257 units (a name and its NUL).
 * The search order's four steps run in turn: the object itself and its
 * groups ("Group Membership"), for a leaf only, and the containers from the
 * object's parent (from the object itself when it is no leaf) up to and
 * including the context ceiling. At each place the "DM:Policy" reference of
 * the package class leads to a package, whose first reference of the policy
 * class with flag bit 0 set is the policy; the first place that yields one
 * ends the search.
 * Results:
 *   0    name_out holds the policy's name, as the directory spells it.
 *   87   a pointer is null, tree_name or a class is empty, or object_name is
 *        longer than 256 characters.
 *   2    object_name is shorter than 3 characters (checked before any
 *        context is opened), or nothing was found and the last step that ran
 *        said so, or no step ran (also in containers-only mode when the
 *        search order has no container step).
 *   8    no directory context could be opened.
 *   else nothing was found: the code of the last step that ran (a directory
 *        code such as -603, or 111, 122).
 * name_out is written on success only. */
int32_t QMAPI QMGetAssociatedObject(uint32_t mode, const QMWCHAR *tree_name,
                                    uint32_t scope, const QMWCHAR *object_name,
                                    const QMWCHAR *package_class,
                                    const QMWCHAR *policy_class,
                                    QMWCHAR *name_out);

/* Every policy of policy_class that reaches the object: the places of
 * QMGetAssociatedObject are all searched, in the same order, and each one
 * whose package of package_class refers to a policy of the class adds that
 * package's first one. Names are not de-duplicated.
 *   mode, tree_name, scope, object_name, package_class, policy_class: as for
 *         QMGetAssociatedObject.
 *   buffer_size, buffer: the caller's area, buffer_size bytes; receives the
 *         name list.
 * Results:
 *   0    the list stands in buffer, closed by an empty string.
 *   122  buffer_size is 0 (tested before anything else), or the names do not
 *        fit: the buffer holds the names written so far, perhaps without the
 *        closing empty string. Nothing tells the size needed.
 *   87   a pointer is null, tree_name or a class is empty, or object_name is
 *        longer than 256 characters.
 *   2    object_name is shorter than 3 characters, or nothing was found and
 *        the last step said 2 or -603, or no step ran.
 *   8    no directory context could be opened.
 *   else nothing was found: the code of the last step that ran.
 * The checks write nothing; after them the first policy read zero-fills the
 * buffer, so that a failure leaves it zero but for the names written. */
int32_t QMAPI QMGetAllAssociatedObjects(uint32_t mode, const QMWCHAR *tree_name,
                                        uint32_t scope, const QMWCHAR *object_name,
                                        const QMWCHAR *package_class,
                                        const QMWCHAR *policy_class,
                                        uint32_t buffer_size, void *buffer);

/* Every scheduled action that reaches the object: the places of
 * QMGetAssociatedObject are all searched, in the same order, and each one
 * whose package of package_class refers to scheduled actions adds all of
 * them, in the package's order. A scheduled action is a reference of the
 * package with flag bit 0 set, of any class, whose target's
 * "QM:SCHED Impersonation" reads into 4 bytes; names are not de-duplicated.
 *   tree_name, scope, object_name, package_class: as for
 *         QMGetAssociatedObject (always the whole search order).
 *   buffer_size, buffer: the caller's area, buffer_size bytes; receives the
 *         name list.
 * Results:
 *   0    the list stands in buffer, closed by an empty string.
 *   122  buffer_size is 0 (tested before anything else), the names do not
 *        fit, or an action's impersonation value is longer than 4 bytes
 *        where that decided the step: the buffer holds what was written.
 *   87   a pointer is null, tree_name or package_class is empty, object_name
 *        is longer than 256 characters, or the climb met a container name of
 *        fewer than 2 characters and nothing was found.
 *   2    object_name is shorter than 3 characters, or nothing was found and
 *        the last step said so, or no step ran.
 *   8    no directory context or no memory.
 *   else nothing was found: the code of the last step that ran, a directory
 *        code such as -603 included.
 * The checks write nothing; after them the first scheduled-action read
 * zero-fills the buffer from its start. */
int32_t QMAPI QMGetAllScheduledObjects(const QMWCHAR *tree_name, uint32_t scope,
                                       const QMWCHAR *object_name,
                                       const QMWCHAR *package_class,
                                       uint32_t buffer_size, void *buffer);

/* The 16-byte temporary hash of a wide string: the MD5 digest of the
 * string's bytes (its units little-endian, without the terminator) keys a
 * scramble of a copy of the string, and the MD5 digest of the scrambled
 * copy, up to its first zero unit, is the hash. The same string always gives
 * the same 16 bytes; no case folding or other normalisation is done.
 *   text: the string; hash_out: 16 bytes of the caller's.
 * Results: 0; 87 when text or hash_out is null; 8 when no memory for the
 * copy. hash_out is written on success only. */
int32_t QMAPI QMGetTemporaryHash(const QMWCHAR *text, uint8_t *hash_out);

#if defined(__cplusplus)
}
#endif

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif

#endif
