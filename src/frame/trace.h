/*
 * The trace hook. Routines pass fixed wide texts with printf-style
 * placeholders: %s (a wide string), %u (decimal) and 0x%X (upper-case hex of
 * a 32-bit value). The production library does nothing with them; the
 * diagnostic variant formats each line and hands it, as UTF-8, to its sink.
 */
#ifndef QMUTIL_TRACE_H
#define QMUTIL_TRACE_H

#include "frame/internal.h"

#include "qmutil.h"

QM_INTERNAL void QMTrace(const QMWCHAR *format, ...);

#if !defined(_WIN32)
#pragma GCC visibility push(default)
#endif
#if defined(__cplusplus)
extern "C" {
#endif
/* Diagnostic variant only: every later line goes to sink(line, user) instead
 * of stderr or the file named by QM_TRACE_FILE; a null sink restores those. */
typedef void (*QMTraceSink)(const char *line, void *user);
void QMAPI QMSetTraceSink(QMTraceSink sink, void *user);
#if defined(__cplusplus)
}
#endif
#if !defined(_WIN32)
#pragma GCC visibility pop
#endif

#endif
