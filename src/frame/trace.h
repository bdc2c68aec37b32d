/*
 * The trace hook. Routines pass fixed wide texts with printf-style
 * placeholders: %s (a wide string), %u (decimal) and 0x%X (upper-case hex of
 * a 32-bit value). The production library does nothing with them; the
 * diagnostic variant formats each line and hands it, as UTF-8, to its sink
 * (QMSetTraceSink, declared in qmutil_events.h). The routines themselves
 * emit events (frame/events.h), whose trace lines come through here.
 */
#ifndef QMUTIL_TRACE_H
#define QMUTIL_TRACE_H

#include "frame/internal.h"

#include "qmutil.h"
#include "qmutil_events.h"

QM_INTERNAL void QMTrace(const QMWCHAR *format, ...);

#endif
