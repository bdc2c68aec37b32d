// The run-time's wcslen, wcscpy and _wcsicmp over 16-bit units.
#include "qmwin32.h"

extern "C" size_t qm_wcslen(const WCHAR *text)
{
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

extern "C" WCHAR *qm_wcscpy(WCHAR *destination, const WCHAR *source)
{
    size_t i = 0;
    do {
        destination[i] = source[i];
    } while (source[i++] != 0);
    return destination;
}

namespace {
// The C locale folds A-Z to a-z and nothing else.
inline unsigned FoldUnit(WCHAR unit)
{
    unsigned value = static_cast<uint16_t>(unit);
    return value >= 'A' && value <= 'Z' ? value + ('a' - 'A') : value;
}
}

extern "C" int qm_wcsicmp(const WCHAR *left, const WCHAR *right)
{
    for (size_t i = 0;; ++i) {
        unsigned l = FoldUnit(left[i]);
        unsigned r = FoldUnit(right[i]);
        if (l != r || l == 0) return static_cast<int>(l) - static_cast<int>(r);
    }
}
