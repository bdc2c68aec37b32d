// Bytes as lower-case hex text, two digits a byte and nothing between them:
// the form in which tests write digests and counted byte strings.
#ifndef QMTEST_HEX_TEXT_H
#define QMTEST_HEX_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string Hex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

#endif
