/*
 * The Win32 functions that QMUTIL calls, for hosts that do not have them:
 * the registry, named mutexes, the process and local heaps, the last error,
 * the ANSI code page conversions, and 16-bit wide-string helpers. Types have the Windows
 * widths (DWORD 32-bit unsigned, LONG 32-bit signed, handles pointer-sized)
 * and constants their Windows values.
 */
#ifndef QMUTIL_PLATFORM_WIN32_H
#define QMUTIL_PLATFORM_WIN32_H

#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

/* Default visibility keeps these functions exported even from a shared library that is built with
   hidden visibility. */
#define QMWIN32_API __attribute__((visibility("default")))
#define WINAPI

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef size_t SIZE_T;
/* The 16-bit unit, as qmutil.h's QMWCHAR: char16_t in C++ and C11, its
 * type uint_least16_t in C99, which has no char16_t. */
#if defined(__cplusplus)
typedef char16_t WCHAR;
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <uchar.h>
typedef char16_t WCHAR;
#else
typedef uint_least16_t WCHAR;
#endif
typedef void *HANDLE;
typedef void *LPVOID;
typedef void *HLOCAL;
typedef DWORD *LPDWORD;
typedef BYTE *LPBYTE;
typedef BOOL *LPBOOL;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef const char *LPCCH;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef const WCHAR *LPCWCH;
typedef DWORD REGSAM;
typedef struct QMWin32Key *HKEY;
typedef HKEY *PHKEY;
typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0

#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NOT_OWNER 288L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_TIMEOUT 1460L

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
/* The combined masks contain the single rights above: 0x20019 is 0x20000 with query (0x1),
   enumerate (0x8) and notify (0x10), and KEY_WRITE is 0x20000 with set (0x2) and create (0x4). A
   key opened with KEY_READ alone therefore carries no right to set values. */
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_CREATED_NEW_KEY 0x1u
#define REG_OPENED_EXISTING_KEY 0x2u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define HEAP_ZERO_MEMORY 0x00000008u
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u

/* As in Win32, the registry functions return their error code directly; GetLastError is not the
   place to look for it. */
QMWIN32_API LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options,
                                      REGSAM access, PHKEY result);
QMWIN32_API LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved,
                                        LPSTR key_class, DWORD options, REGSAM access,
                                        LPSECURITY_ATTRIBUTES security, PHKEY result,
                                        LPDWORD disposition);
/* data_size goes both ways: the room in bytes on entry, the value's size on return. A stored
   string need not end in a NUL, so a reader must not rely on one. */
QMWIN32_API LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved,
                                         LPDWORD type, LPBYTE data, LPDWORD data_size);
/* For string types data_size counts the terminator too: "[Root]" takes 7 bytes. */
QMWIN32_API LONG WINAPI RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved,
                                       DWORD type, const BYTE *data, DWORD data_size);
QMWIN32_API LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR value_name);
QMWIN32_API LONG WINAPI RegDeleteKeyA(HKEY key, LPCSTR sub_key);
QMWIN32_API LONG WINAPI RegCloseKey(HKEY key);

/* Named mutexes: a name is one object for every process that shares the
 * registry store (the stand-in keeps it as a lock file beside the store);
 * ownership is the calling thread's and counts repeated waits. A wait ends
 * WAIT_OBJECT_0, WAIT_ABANDONED (the previous owner's process ended while
 * it owned the mutex: now owned by the caller), WAIT_TIMEOUT or
 * WAIT_FAILED (GetLastError tells why). */
QMWIN32_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initial_owner,
                                       LPCWSTR name);
QMWIN32_API DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
QMWIN32_API BOOL WINAPI ReleaseMutex(HANDLE mutex);
QMWIN32_API BOOL WINAPI CloseHandle(HANDLE handle);

QMWIN32_API HANDLE WINAPI GetProcessHeap(void);
QMWIN32_API LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
QMWIN32_API BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block);
QMWIN32_API HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
/* Success is a null result, the reverse of HeapFree, which returns nonzero. */
QMWIN32_API HLOCAL WINAPI LocalFree(HLOCAL block);
QMWIN32_API DWORD WINAPI GetLastError(void);
QMWIN32_API void WINAPI SetLastError(DWORD code);

/* With text_bytes -1 the text is read up to its NUL, and the NUL is counted in the result: "abc"
   gives 4. With wide_units 0 nothing is written and the result is the room needed; 0 means
   failure. */
QMWIN32_API int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH text,
                                           int text_bytes, LPWSTR wide, int wide_units);
QMWIN32_API int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH wide,
                                           int wide_units, LPSTR text, int text_bytes,
                                           LPCCH default_char, LPBOOL used_default);

/* The run-time's wcslen, wcscpy and _wcsicmp over 16-bit units; the
 * comparison folds only A-Z, as the Windows run-time does in the C locale. */
QMWIN32_API size_t qm_wcslen(const WCHAR *text);
/* No size is passed, so the destination must already have room for the source and its NUL. */
QMWIN32_API WCHAR *qm_wcscpy(WCHAR *destination, const WCHAR *source);
QMWIN32_API int qm_wcsicmp(const WCHAR *left, const WCHAR *right);

#if defined(__cplusplus)
}
#endif

#endif
