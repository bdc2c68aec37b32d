// The trace hook. The production library ignores every text. The diagnostic
// variant formats each one into a line of UTF-8 on the stack and hands it to
// the sink: the callback set with QMSetTraceSink, else the file named by
// QM_TRACE_FILE (appended), else stderr. No heap block is taken.
#include <stdarg.h>
#include <stdint.h>

#include "frame/trace.h"

#if !QMUTIL_DIAGNOSTIC

QM_INTERNAL void QMTrace(const QMWCHAR *format, ...)
{
    (void)format;
}

#else

#include <stdio.h>
#include <stdlib.h>

#include "frame/sink_slot.h"

#include "qmcommon/utf.h"

namespace {

// Longer lines are cut, at a whole character, and end in "...\n".
constexpr uint32_t kLineBytes = 1024;
constexpr char kCutMark[] = "...\n";
constexpr uint32_t kCutMarkBytes = sizeof(kCutMark) - 1;

// One line being formatted into a fixed area. Once a piece does not fit,
// nothing more is added, so a cut line never has a hole in it.
class TraceLine {
public:
    void PutByte(char byte) { PutBytes(&byte, 1); }

    void PutBytes(const char *bytes, uint32_t count)
    {
        if (cut_) return;
        if (count > kLineBytes - kCutMarkBytes - 1 - length_) {
            cut_ = true;
            return;
        }
        for (uint32_t i = 0; i < count; ++i) text_[length_++] = bytes[i];
    }

    // Wide text up to its NUL or up to stop_at_unit, a whole character at
    // a time; a surrogate without its partner becomes U+FFFD. Returns where
    // it stopped.
    const QMWCHAR *PutWide(const QMWCHAR *text, const QMWCHAR *stop_at_unit = nullptr)
    {
        const QMWCHAR *end = text;
        while (*end != 0 && end != stop_at_unit) ++end;
        qmcommon::Utf8OfUtf16(text, end, qmcommon::Unpaired::Replace,
                              [this](const char *bytes, uint32_t count) { PutBytes(bytes, count); });
        return end;
    }

    // A number in the base; `negative` puts a minus sign before it.
    void PutNumber(uint32_t magnitude, uint32_t base, bool upper, bool negative = false)
    {
        const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char reversed[10];
        uint32_t count = 0;
        do {
            reversed[count++] = digits[magnitude % base];
            magnitude /= base;
        } while (magnitude != 0);
        char bytes[11];
        uint32_t length = 0;
        if (negative) bytes[length++] = '-';
        while (count > 0) bytes[length++] = reversed[--count];
        PutBytes(bytes, length);
    }

    // The finished line, NUL-terminated.
    const char *Finish()
    {
        if (cut_)
            for (uint32_t i = 0; i < kCutMarkBytes; ++i) text_[length_++] = kCutMark[i];
        text_[length_] = 0;
        return text_;
    }

private:
    char text_[kLineBytes];
    uint32_t length_ = 0;
    bool cut_ = false;
};

constinit QMSinkSlot<QMTraceSink> g_sink;

void Emit(const char *line)
{
    QMTraceSink sink;
    void *user;
    g_sink.Current(&sink, &user);
    if (sink != nullptr) {
        sink(line, user);
        return;
    }
    const char *path = getenv("QM_TRACE_FILE");
    if (path != nullptr && path[0] != 0) {
        FILE *file = fopen(path, "ab");
        if (file != nullptr) {
            fputs(line, file);
            fclose(file);
            return;
        }
    }
    fputs(line, stderr);
}

} // namespace

QM_INTERNAL void QMTrace(const QMWCHAR *format, ...)
{
    if (format == nullptr) return;
    TraceLine line;
    va_list arguments;
    va_start(arguments, format);
    const QMWCHAR *at = format;
    while (*at != 0) {
        // Plain text up to the next placeholder.
        const QMWCHAR *percent = at;
        while (*percent != 0 && *percent != QM_TEXT('%')) ++percent;
        at = line.PutWide(at, percent);
        if (*at == 0) break;

        QMWCHAR kind = at[1];
        if (kind == QM_TEXT('s')) {
            const QMWCHAR *text = va_arg(arguments, const QMWCHAR *);
            if (text != nullptr) line.PutWide(text);
            else line.PutBytes("(null)", 6);
        } else if (kind == QM_TEXT('u')) {
            line.PutNumber(va_arg(arguments, unsigned int), 10, false);
        } else if (kind == QM_TEXT('d')) {
            int32_t value = static_cast<int32_t>(va_arg(arguments, int));
            uint32_t magnitude = static_cast<uint32_t>(value);
            line.PutNumber(value < 0 ? 0u - magnitude : magnitude, 10, false, value < 0);
        } else if (kind == QM_TEXT('X') || kind == QM_TEXT('x')) {
            line.PutNumber(va_arg(arguments, unsigned int), 16, kind == QM_TEXT('X'));
        } else if (kind == QM_TEXT('%')) {
            line.PutByte('%');
        } else {
            // Not a placeholder of the trace texts: shown as it stands, and
            // no argument is taken for it.
            line.PutByte('%');
            at += 1;
            continue;
        }
        at += 2;
    }
    va_end(arguments);
    Emit(line.Finish());
}

void QMAPI QMSetTraceSink(QMTraceSink sink, void *user)
{
    g_sink.Switch(sink, user);
}

#endif
