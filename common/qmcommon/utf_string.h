// std::string and std::basic_string conveniences over the UTF core (utf.h)
// for the stand-ins, the tool and the tests. The library uses the core.
#ifndef QMCOMMON_UTF_STRING_H
#define QMCOMMON_UTF_STRING_H

#include <string>
#include <string_view>

#include "qmcommon/utf.h"

namespace qmcommon {

inline void AppendUtf8(std::string &out, uint32_t point)
{
    char bytes[4] = {};
    out.append(bytes, EncodeUtf8(point, bytes));
}

// UTF-16 text as UTF-8; an unpaired surrogate as the policy says (Refuse
// gives an empty text and false from the second form).
template <class Unit>
bool Utf8FromWide(const Unit *text, size_t units, Unpaired policy, std::string &out)
{
    out.clear();
    out.reserve(units);
    const bool whole = Utf8OfUtf16(text, text + units, policy,
                                   [&](const char *bytes, uint32_t count) { out.append(bytes, count); });
    if (!whole) out.clear();
    return whole;
}

template <class Unit>
std::string Utf8FromWide(const Unit *text, size_t units, Unpaired policy)
{
    std::string out;
    Utf8FromWide(text, units, policy, out);
    return out;
}

template <class Unit>
std::string Utf8FromWide(const std::basic_string<Unit> &text, Unpaired policy)
{
    return Utf8FromWide(text.data(), text.size(), policy);
}

// UTF-8 text as UTF-16: each ill-formed part one U+FFFD.
template <class Unit = char16_t>
std::basic_string<Unit> WideFromUtf8(std::string_view utf8)
{
    std::basic_string<Unit> out;
    out.reserve(utf8.size());
    Utf16OfUtf8<Unit>(utf8.data(), utf8.data() + utf8.size(), IllFormed::Replace,
                      [&](const Unit *units, uint32_t count) { out.append(units, count); });
    return out;
}

// UTF-8 text as UTF-16, or false (and an empty out) at the first ill-formed
// part; *fault_at is then the offset of the byte to blame.
template <class Unit>
bool WideFromUtf8(std::string_view utf8, std::basic_string<Unit> &out, size_t *fault_at = nullptr)
{
    out.clear();
    out.reserve(utf8.size());
    const bool whole = Utf16OfUtf8<Unit>(utf8.data(), utf8.data() + utf8.size(), IllFormed::Refuse,
                                         [&](const Unit *units, uint32_t count) { out.append(units, count); },
                                         fault_at);
    if (!whole) out.clear();
    return whole;
}

} // namespace qmcommon

#endif
