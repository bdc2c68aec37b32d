// Text helpers: the caller's NUL-terminated names and output areas, and
// names made absolute.
#include <cstring>

#include "dirwin32_internal.h"

namespace dirwin32 {

bool ReadCallerName(const QMWCHAR *name, WideString &out, size_t max_units)
{
    out.clear();
    for (size_t i = 0; name[i] != 0; ++i) {
        if (i == max_units) return false;
        out.push_back(static_cast<char16_t>(name[i]));
    }
    return true;
}

void WriteCallerText(QMWCHAR *area, const WideString &text)
{
    for (size_t i = 0; i < text.size(); ++i) area[i] = static_cast<QMWCHAR>(text[i]);
    area[text.size()] = 0;
}

WideString ResolveName(const WideString &name, const WideString &name_context)
{
    if (name_context.empty() || EqualFolded(name_context, u"[Root]")) return name;
    return name + u"." + name_context;
}

} // namespace dirwin32
