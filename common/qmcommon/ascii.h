// ASCII case folding: A-Z to a-z and nothing else, as the Windows run-time
// folds in its default C locale, so that both builds compare names alike.
#ifndef QMCOMMON_ASCII_H
#define QMCOMMON_ASCII_H

#include <cstddef>
#include <type_traits>

namespace qmcommon {

// One unit (char, char16_t, wchar_t, a code point) with A-Z folded.
template <class Unit>
constexpr Unit FoldAscii(Unit unit)
{
    return (unit >= Unit('A') && unit <= Unit('Z')) ? static_cast<Unit>(unit + (Unit('a') - Unit('A'))) : unit;
}

// A string (std::string, std::u16string ...) with A-Z folded.
template <class Text>
Text FoldedAscii(Text text)
{
    for (auto &unit : text) unit = FoldAscii(unit);
    return text;
}

// Equal but for the case of A-Z.
template <class Unit>
constexpr bool EqualFoldedAscii(const Unit *left, size_t left_units, const Unit *right, size_t right_units)
{
    if (left_units != right_units) return false;
    for (size_t i = 0; i < left_units; ++i)
        if (FoldAscii(left[i]) != FoldAscii(right[i])) return false;
    return true;
}

template <class Text>
bool EqualFoldedAscii(const Text &left, const Text &right)
{
    return EqualFoldedAscii(left.data(), left.size(), right.data(), right.size());
}

// Compares NUL-terminated texts with A-Z folded: <0, 0 or >0, unit by unit
// (as _wcsicmp and _stricmp do in the C locale).
template <class Unit>
constexpr int CompareFoldedAscii(const Unit *left, const Unit *right)
{
    using Value = std::make_unsigned_t<Unit>;
    for (;; ++left, ++right) {
        const int a = static_cast<Value>(FoldAscii(*left)), b = static_cast<Value>(FoldAscii(*right));
        if (a != b || a == 0) return a - b;
    }
}

// True when text[at...] starts with `prefix` (given in lower case), A-Z folded.
template <class Text>
bool StartsWithFoldedAscii(const Text &text, size_t at, const char *prefix)
{
    for (size_t i = 0; prefix[i] != 0; ++i) {
        if (at + i >= text.size()) return false;
        if (FoldAscii(text[at + i]) != static_cast<decltype(FoldAscii(text[at + i]))>(prefix[i])) return false;
    }
    return true;
}

} // namespace qmcommon

#endif
