/*
 * Control API of the Win32 stand-in (Linux only): refuse heap blocks, count
 * open blocks, registry keys and mutex handles, choose the registry store and the ANSI code
 * page.
 */
#ifndef QMWIN32_H
#define QMWIN32_H

#include <stdint.h>

#include "platform/win32.h"

#if defined(__cplusplus)
extern "C" {
#endif

#define QMWIN32_PROCESS_HEAP 1u
#define QMWIN32_LOCAL_HEAP 2u
#define QMWIN32_REFUSE_ALL 0xFFFFFFFFu

/* kind 1 process heap, 2 local heap: let `skip` more blocks through, then
 * refuse `count` (0xFFFFFFFF: every one); count 0 ends refusing. */
QMWIN32_API void QMWin32RefuseBlocks(uint32_t kind, uint32_t skip, uint32_t count);
QMWIN32_API uint32_t QMWin32OpenBlocks(uint32_t kind);
QMWIN32_API uint32_t QMWin32OpenKeys(void);
/* Mutex handles (CreateMutexW) not closed yet. */
QMWIN32_API uint32_t QMWin32OpenMutexes(void);
/* Switches every later registry call to the named store: 0, or non-zero when
 * it cannot be opened or created (switched all the same: reads then find no
 * key, writes give 5). A null or empty path goes back to the default store
 * (QM_REGISTRY, else the state folder). Handles opened on another store give
 * ERROR_KEY_DELETED. A read-only store gives ERROR_ACCESS_DENIED to the
 * calls that write (RegCreateKeyExA included); a file that is not a
 * database gives ERROR_BADDB (1009) to every call, a damaged database
 * ERROR_REGISTRY_CORRUPT (1015). Reads never wait for another process's
 * write; a call that finds the store locked by another process for more
 * than 500 ms fails with ERROR_LOCK_VIOLATION (33). A store that this
 * process may not write (another user's file, a read-only file system) is
 * opened for reading. A log (-wal) or index (-shm) removed while the store
 * is open is noticed (by every write, by reads within a millisecond): the
 * process's connections close and the store opens afresh once the last has
 * closed; until then calls fail with ERROR_REGISTRY_IO_FAILED (1016),
 * never answering from the old files. Named mutexes (CreateMutexW) are
 * lock files beside the store, "<store>-mutex-<name>", standing while one
 * is owned or after its owner ended. */
QMWIN32_API int32_t QMWin32SetRegistryPath(const char *path);
/* Copies the store at from_path (null or empty: the one the registry calls
 * use now) into a new store file at to_path, with SQLite's online backup in
 * one read transaction, so that a writer meanwhile cannot tear the copy.
 * The store copied from is neither created nor written, and a log beside it
 * is left as it was found. 0; ERROR_FILE_NOT_FOUND when no store stands at
 * from_path (nothing is made); 183 (ERROR_ALREADY_EXISTS) when to_path
 * exists; 87 for a null or empty to_path; else the store's code, nothing
 * left at to_path. */
QMWIN32_API int32_t QMWin32CopyRegistry(const char *from_path, const char *to_path);
/* 0, or ERROR_INVALID_PARAMETER for a page that cannot be converted here
 * (the page stays as it was); 0 goes back to QM_ACP, else 1252. */
QMWIN32_API int32_t QMWin32SetAnsiCodePage(uint32_t code_page);

#if defined(__cplusplus)
}
#endif

#endif
