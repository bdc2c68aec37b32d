// Text helpers: case folding as the Windows run-time does it (A-Z only),
// UTF-8 to UTF-16 and back, and the caller's NUL-terminated names.
#include <cstring>

#include "dirwin32_internal.h"

namespace dirwin32 {

static char16_t FoldUnit(char16_t unit)
{
    return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

WideString Fold(const WideString &text)
{
    WideString folded(text);
    for (char16_t &unit : folded) unit = FoldUnit(unit);
    return folded;
}

bool EqualFolded(const WideString &left, const WideString &right)
{
    if (left.size() != right.size()) return false;
    for (size_t i = 0; i < left.size(); ++i)
        if (FoldUnit(left[i]) != FoldUnit(right[i])) return false;
    return true;
}

// The JSON parser has checked the UTF-8 already.
WideString WideFromUtf8(const std::string &utf8)
{
    WideString out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t c = static_cast<unsigned char>(utf8[i]);
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) c &= 0x3Fu >> extra;
        ++i;
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3Fu);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

void AppendUtf8(std::string &out, uint32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string Utf8FromWide(const WideString &wide)
{
    std::string out;
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t c = wide[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00u);
            ++i;
        }
        AppendUtf8(out, c);
    }
    return out;
}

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
