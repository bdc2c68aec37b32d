// The run-time's wcslen, wcscpy and _wcsicmp over 16-bit units.
#include "qmcommon/ascii.h"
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

// The C locale folds A-Z to a-z and nothing else.
extern "C" int qm_wcsicmp(const WCHAR *left, const WCHAR *right)
{
    return qmcommon::CompareFoldedAscii(left, right);
}
