/*
 * Control API of the directory-client stand-in (dirwin32): load directory
 * files, inject faults, read call and open-resource counters.
 */
#ifndef DIRSIM_H
#define DIRSIM_H

#include <stddef.h>
#include <stdint.h>

#include "platform/dirclient.h"

/* On Windows the module definition file names the exports. */
#if defined(_WIN32)
#define DIRWIN32_EXPORT
#else
#define DIRWIN32_EXPORT __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* The codes, the stand-in's own among them (DIRSIM_ERR_*), and their
 * table DIR_CODE_TABLE are in the directory client's header. */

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
 *
 * DirSimLastFailure: why the directory itself last failed the calling
 * thread: settings that cannot be used (the -328 of OpenDirectoryContext,
 * which QMUTIL's exports report as 8), no more contexts, or a server that
 * could not be reached, did not answer, failed TLS or refused the bind
 * (the LDAP store's codes). "" when there was none. Unlike DirSimLastError
 * (which also gets these texts), loads and fault rules leave it alone. The
 * text names files and server URIs as they were given, never what a
 * password file holds. The pointer stays valid until the thread's next
 * such failure.
 */

/*
 * DirSimLoadFile and DirSimLoadJson give 0, DIRSIM_ERR_LOAD for a document
 * refused (the reason in DirSimLastError), or DIRSIM_ERR_OUT_OF_MEMORY when
 * memory ran out while loading ("out of memory while loading FILE"); a
 * refused document leaves what was loaded before as it was. A file that is
 * not a regular file, or of more bytes than the limit, is refused before it
 * is read. The limit: DirSimSetMaxFileBytes(n) for n > 0, else the setting
 * QM_DIRECTORY_MAX_BYTES (bytes), else 1 GiB; DirSimSetMaxFileBytes(0)
 * goes back to the setting.
 */
DIRWIN32_EXPORT int32_t DirSimLoadFile(const char *path);
DIRWIN32_EXPORT int32_t DirSimLoadJson(const char *text, size_t length);
DIRWIN32_EXPORT void DirSimSetMaxFileBytes(uint64_t bytes);
DIRWIN32_EXPORT void DirSimUnloadAll(void);
DIRWIN32_EXPORT const char *DirSimLastError(void);
DIRWIN32_EXPORT const char *DirSimLastFailure(void);
DIRWIN32_EXPORT int32_t DirSimAddFault(const char *rule_json);
DIRWIN32_EXPORT void DirSimClearFaults(void);
DIRWIN32_EXPORT void DirSimSetMaxValuesPerPart(uint32_t n);
DIRWIN32_EXPORT uint32_t DirSimCallCount(uint32_t ordinal);
DIRWIN32_EXPORT void DirSimResetCounters(void);
DIRWIN32_EXPORT uint32_t DirSimOpenContexts(void);
DIRWIN32_EXPORT uint32_t DirSimOpenBuffers(void);

/*
 * LDAP store (Linux build). A QM_DIRECTORY entry that is an ldap://,
 * ldaps:// or ldapi:// URI selects it; the base DN is the URI's. The other
 * settings (bind DN, password file, CA, time-outs, mapping file) come from
 * QM_LDAP_BIND_DN, QM_LDAP_PASSWORD_FILE and the file QM_LDAP_SETTINGS.
 * DirSimLoad* then write into the server (with the administrator's bind of
 * the settings file, else the reading bind): the first load of a tree since
 * the process began or since DirSimUnloadAll makes the tree afresh (it
 * deletes the entries of class qmObject below the tree's root first), and
 * DirSimUnloadAll deletes the entries that this process's loads wrote.
 * OpenDirectoryContext gives -328 when the settings cannot be used; reads
 * give the codes above when the server cannot be reached, does not answer
 * in time, fails TLS or refuses the bind. README.md tells the settings.
 *
 * DirSimLdapRoundTrips: the times the store sent requests and waited for
 * their answers (requests sent together count once), DirSimLdapRequests
 * the requests sent (each search, add, modify or delete); DirSimResetCounters
 * sets both to 0. DirSimLdapSetCaching(0) makes every read one search of its
 * own, with no entry cache and nothing fetched ahead; 1, the default: the
 * per-context cache, and entries kept across contexts where the server
 * keeps a contextCSN; 2: the per-context cache alone. DirSimLdapOpenConnections counts the connections the
 * pool holds (idle or in use), DirSimLdapBusyConnections those in use;
 * DirSimLdapCloseConnections closes the idle ones. On the Windows build and
 * with the file store these count 0 and do nothing.
 */
DIRWIN32_EXPORT uint32_t DirSimLdapRoundTrips(void);
DIRWIN32_EXPORT uint32_t DirSimLdapRequests(void);
DIRWIN32_EXPORT void DirSimLdapSetCaching(uint32_t enabled);
DIRWIN32_EXPORT uint32_t DirSimLdapOpenConnections(void);
DIRWIN32_EXPORT uint32_t DirSimLdapBusyConnections(void);
DIRWIN32_EXPORT void DirSimLdapCloseConnections(void);

/*
 * Writes a directory file as LDIF for QMUTIL's LDAP schema, its objects
 * below base_dn (with shared non-zero, below the tree's own qmTreeName
 * entry under base_dn), handing the text to sink piece by piece. 0, or
 * DIRSIM_ERR_LOAD and DirSimLastError. Linux build only (elsewhere it
 * refuses).
 */
typedef void (*DirSimTextSink)(const char *text, size_t length, void *user);
DIRWIN32_EXPORT int32_t DirSimWriteLdif(const char *path, const char *base_dn, uint32_t shared,
                                      DirSimTextSink sink, void *user);

/*
 * DirSimDescribeDirectory: which store and trees a directory list names, as
 * the client reads it. directory: a list as QM_DIRECTORY takes it (entries
 * separated by ':', ';' on Windows), or with DIRSIM_DESCRIBE_ONE_ENTRY a
 * single entry (a file path or an LDAP URI); null: the setting QM_DIRECTORY
 * itself. An entry is a server when it starts with ldap://, ldaps:// or
 * ldapi:// in any case. Nothing is loaded, connected or changed (but see
 * DIRSIM_DESCRIBE_ASK_SERVERS): each file
 * is read and checked as DirSimLoadFile would, each URI is read with the
 * LDAP settings (QM_LDAP_SETTINGS, QM_LDAP_BIND_DN, QM_LDAP_PASSWORD_FILE).
 * The answer, handed to sink in one piece, is a JSON object:
 *   "setting"     "QM_DIRECTORY", or null for a given directory string
 *   "store"       "ldap" when a server URI chooses the LDAP store (Linux
 *                 build), else "files"
 *   "servers"     [{"uri": as given, "shown": as messages show it (no user
 *                 part, of the extensions x-tree, x-owned and StartTLS only),
 *                 "tree": its x-tree, or null, "dialect": what the store
 *                 learnt of the server, or null: {"profile": openldap, 389,
 *                 ad or unknown, "read_plan": entrydn, distinguishedname,
 *                 base or undecided, "change_indicator": contextCSN,
 *                 highestCommittedUSN or none, "member_of": direct or
 *                 nested, "forced": the settings chose, "vendor",
 *                 "naming_contexts"}, "dialect_error": why asking failed,
 *                 or null}]
 *   "files"       [{"path", "tree": the file's tree, or null, "error": the
 *                 loader's verdict (DirSimLastError's text), or null}]
 *   "tree"        the LDAP store's: the first x-tree; the file store's: the
 *                 first file's tree; null when there is none
 *   "error"       why the LDAP settings cannot be used (what
 *                 DirSimLastFailure gives after "LDAP settings: " when a
 *                 context cannot be opened), or null
 *   "bind_names"  the DNs the settings bind as, for callers that keep them
 *                 out of what they show
 * 0, or DIRSIM_ERR_BAD_ARGUMENT (no sink, unknown flags) or
 * DIRSIM_ERR_OUT_OF_MEMORY, with DirSimLastError. The calling thread's
 * DirSimLastError is otherwise left as it was.
 */

/*
 * DirSimExportDirectory: what the LDAP store's servers serve of one tree,
 * as a directory file (the format DirSimLoadFile reads), handed to sink in
 * one piece. directory: a list as QM_DIRECTORY takes it, or null for the
 * setting itself; its server URIs are read with the LDAP settings, as the
 * store reads them. tree: the tree to export, or null for the first
 * x-tree of the URIs. The whole subtree of the tree's root is read with
 * the reading bind, paged, from the first of the tree's servers that
 * answers, within the settings' call time-out; each entry of class
 * qmObject becomes an object as the store's reads make it, and values held
 * in a form that their syntax cannot read are left out. Nothing is written
 * to the server. 0, or with DirSimLastError: DIRSIM_ERR_BAD_ARGUMENT (no
 * sink, no server URI, no tree named), -328 (settings that cannot be
 * used), DIRSIM_ERR_UNKNOWN_TREE (no server for the tree, or its root is
 * not there), the store's codes for a server that cannot be reached, does
 * not answer in time, fails TLS or refuses the bind or the search
 * (DIRSIM_ERR_SERVER_DOWN, DIRSIM_ERR_TIMEOUT, DIRSIM_ERR_TLS,
 * DIRSIM_ERR_BIND_REFUSED, DIRSIM_ERR_SERVER), DIRSIM_ERR_OUT_OF_MEMORY.
 * The Windows build has no LDAP store: it refuses with
 * DIRSIM_ERR_BAD_ARGUMENT.
 */
DIRWIN32_EXPORT int32_t DirSimExportDirectory(const char *directory, const char *tree, DirSimTextSink sink,
                                            void *user);

#define DIRSIM_DESCRIBE_ONE_ENTRY 1u
/* Each LDAP server's dialect (profile, read plan, change indicator) not yet
 * learnt in this process is asked of the server now: its root DSE and the
 * probes of the tree's root, with the reading bind; nothing is written. */
#define DIRSIM_DESCRIBE_ASK_SERVERS 2u
DIRWIN32_EXPORT int32_t DirSimDescribeDirectory(const char *directory, uint32_t flags, DirSimTextSink sink,
                                              void *user);

#if defined(__cplusplus)
}
#endif

#endif
