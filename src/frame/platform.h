/*
 * The one header through which the library reaches the platform: the Win32
 * names (registry, named mutexes, heaps, code pages: Windows' own, or the
 * declarations of include/platform/win32.h on other hosts), the wide-string helpers qm_wcslen, qm_wcscpy and qm_wcsicmp
 * over QMWCHAR, and the directory client (include/platform/dirclient.h).
 */
#ifndef QMUTIL_PLATFORM_H
#define QMUTIL_PLATFORM_H

#include "qmutil.h"

#if defined(_WIN32)
#include <wchar.h>
#include <windows.h>

static inline size_t qm_wcslen(const QMWCHAR *text) { return wcslen(text); }
static inline QMWCHAR *qm_wcscpy(QMWCHAR *destination, const QMWCHAR *source)
{
    return wcscpy(destination, source);
}
static inline int qm_wcsicmp(const QMWCHAR *left, const QMWCHAR *right)
{
    return _wcsicmp(left, right);
}
#else
#include "platform/win32.h"
#endif

#include "platform/dirclient.h"

#endif
