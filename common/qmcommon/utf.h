// UTF-8 and UTF-16, one code point at a time: no heap, no exceptions, so
// that the library's trace formatter can use it as the stand-ins do.
//
// One policy for text that is not well formed:
// - UTF-8 to UTF-16: each maximal ill-formed part (the longest start of a
//   sequence that could still have become a character, else one byte) is
//   either one U+FFFD (Replace) or the end of the conversion (Refuse).
// - UTF-16 to UTF-8: an unpaired surrogate is U+FFFD (Replace), the end of
//   the conversion (Refuse), or written as the three bytes of its own value
//   (Keep), which keeps names that differ only there apart.
#ifndef QMCOMMON_UTF_H
#define QMCOMMON_UTF_H

#include <cstddef>
#include <cstdint>

namespace qmcommon {

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;
// What a step gives for a unit or byte sequence that is no character.
inline constexpr uint32_t kNoCodePoint = 0xFFFFFFFFu;

enum class IllFormed { Replace, Refuse };
enum class Unpaired { Replace, Refuse, Keep };

constexpr bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
constexpr bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }
constexpr bool IsSurrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xE000; }
// A byte that starts a sequence of two to four bytes.
constexpr bool IsUtf8Lead(uint32_t byte) { return byte >= 0xC2 && byte <= 0xF4; }

// The code point at `at` of UTF-16 text that ends before `end`, and the
// units it takes (1 or 2); kNoCodePoint for an unpaired surrogate (1 unit).
template <class Unit>
constexpr uint32_t NextUtf16(const Unit *at, const Unit *end, uint32_t *point)
{
    const uint32_t unit = static_cast<uint16_t>(*at);
    if (IsHighSurrogate(unit) && at + 1 < end) {
        const uint32_t low = static_cast<uint16_t>(at[1]);
        if (IsLowSurrogate(low)) {
            *point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            return 2;
        }
    }
    *point = IsSurrogate(unit) ? kNoCodePoint : unit;
    return 1;
}

// The UTF-16 units of a code point (at most 0x10FFFF); returns 1 or 2.
template <class Unit>
constexpr uint32_t EncodeUtf16(uint32_t point, Unit *units)
{
    if (point >= 0x10000) {
        point -= 0x10000;
        units[0] = static_cast<Unit>(0xD800 + (point >> 10));
        units[1] = static_cast<Unit>(0xDC00 + (point & 0x3FF));
        return 2;
    }
    units[0] = static_cast<Unit>(point);
    return 1;
}

// The UTF-8 bytes of a code point (a surrogate's value included); 1 to 4.
constexpr uint32_t EncodeUtf8(uint32_t point, char *bytes)
{
    if (point < 0x80) {
        bytes[0] = static_cast<char>(point);
        return 1;
    }
    if (point < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (point >> 6));
        bytes[1] = static_cast<char>(0x80 | (point & 0x3F));
        return 2;
    }
    if (point < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (point >> 12));
        bytes[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (point & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<char>(0xF0 | (point >> 18));
    bytes[1] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (point & 0x3F));
    return 4;
}

// One step through UTF-8: the code point (kNoCodePoint for an ill-formed
// part), the bytes taken (the maximal ill-formed part, at least one), and
// for an ill-formed part the byte to blame, counted from the step's first:
// the first byte that is no continuation byte where one was due, else 0.
struct Utf8Step {
    uint32_t point;
    uint32_t taken;
    uint32_t fault;
};

constexpr Utf8Step NextUtf8(const unsigned char *at, const unsigned char *end)
{
    const uint32_t lead = at[0];
    if (lead < 0x80) return {lead, 1, 0};
    uint32_t extra = 0, point = 0;
    uint32_t low = 0x80, high = 0xBF;
    if (!IsUtf8Lead(lead)) return {kNoCodePoint, 1, 0};
    if (lead <= 0xDF) {
        extra = 1;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;  // no overlong form
        if (lead == 0xED) high = 0x9F; // no surrogate
    } else {
        extra = 3;
        point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;  // no overlong form
        if (lead == 0xF4) high = 0x8F; // nothing beyond U+10FFFF
    }
    uint32_t taken = 1;
    for (uint32_t k = 0; k < extra; ++k) {
        const bool whole = at + taken < end;
        const uint32_t next = whole ? at[taken] : 0;
        if (!whole || next < (k == 0 ? low : 0x80) || next > (k == 0 ? high : 0xBF)) {
            uint32_t fault = 0;
            for (uint32_t i = 1; i <= extra && at + i < end; ++i)
                if ((at[i] & 0xC0) != 0x80) {
                    fault = i;
                    break;
                }
            return {kNoCodePoint, taken, fault};
        }
        point = (point << 6) | (next & 0x3F);
        ++taken;
    }
    return {point, taken, 0};
}

// UTF-16 [at, end) to UTF-8, handed to sink(const char *bytes, uint32_t
// count) one character at a time. False (and nothing more handed on) when
// the policy refuses an unpaired surrogate.
template <class Unit, class Sink>
constexpr bool Utf8OfUtf16(const Unit *at, const Unit *end, Unpaired policy, Sink &&sink)
{
    while (at < end) {
        uint32_t point = 0;
        const Unit *const start = at;
        at += NextUtf16(at, end, &point);
        if (point == kNoCodePoint) {
            if (policy == Unpaired::Refuse) return false;
            point = policy == Unpaired::Keep ? static_cast<uint16_t>(*start) : kReplacementCharacter;
        }
        char bytes[4] = {};
        sink(static_cast<const char *>(bytes), EncodeUtf8(point, bytes));
    }
    return true;
}

// UTF-8 [at, end) to UTF-16, handed to sink(const Unit *units, uint32_t
// count) one character at a time. False when the policy refuses an
// ill-formed part; *fault_at (when given) is then the offset of the byte
// to blame (see Utf8Step).
template <class Unit, class Sink>
constexpr bool Utf16OfUtf8(const char *text, const char *text_end, IllFormed policy, Sink &&sink,
                           size_t *fault_at = nullptr)
{
    const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *const end = reinterpret_cast<const unsigned char *>(text_end);
    const unsigned char *const begin = at;
    while (at < end) {
        const Utf8Step step = NextUtf8(at, end);
        uint32_t point = step.point;
        if (point == kNoCodePoint) {
            if (policy == IllFormed::Refuse) {
                if (fault_at != nullptr) *fault_at = static_cast<size_t>(at - begin) + step.fault;
                return false;
            }
            point = kReplacementCharacter;
        }
        Unit units[2] = {};
        sink(static_cast<const Unit *>(units), EncodeUtf16(point, units));
        at += step.taken;
    }
    return true;
}

} // namespace qmcommon

#endif
