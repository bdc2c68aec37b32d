// QMScrambleBuffer on small cases worked out by hand: the expected data and
// key bytes below were computed step by step, not by running the routine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hash/hash.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct ScrambleCase {
    const char *what;
    Bytes key;
    Bytes data;
    Bytes expected_data;
    Bytes expected_key;
};

Bytes Repeat(uint8_t value, size_t count) { return Bytes(count, value); }

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const std::vector<ScrambleCase> &Cases()
{
    static const std::vector<ScrambleCase> cases = {
        // Zero key bytes become 1: masks (1*j) ^ 1 for j = 0..3 after key[0]
        // has grown to 2, i.e. 1, 2^1, 4^1, 6^1.
        {"zero key bytes become 1", Repeat(0, 16), Repeat(0, 4),
         {0x01, 0x03, 0x05, 0x07},
         Join({{0x02, 0x02, 0x02, 0x02}, Repeat(0x01, 12)})},
        // After 16 bytes the position wraps to 0: key[15] took in key[0]
        // (already 2), so it is 3; the second pass starts from key[0] = 2.
        {"key position wraps after 16 bytes", Repeat(1, 16), Repeat(0, 18),
         {0x01, 0x03, 0x05, 0x07, 0x09, 0x0B, 0x0D, 0x0F, 0x11, 0x13, 0x15, 0x17, 0x19, 0x1B,
          0x1D, 0x1F, 0x02, 0x06},
         Join({{0x04, 0x04}, Repeat(0x02, 13), {0x03}})},
        // 0x80 + 0x80 and 0xFF + 0x01 reach 0 and become 1; the mask of the
        // next byte then uses key[0] = 1: (1*1) ^ 0x80 = 0x81.
        {"key bytes that reach 0 become 1", Join({{0x80, 0x80, 0x80, 0xFF}, Repeat(0x01, 12)}),
         {0x10, 0x20, 0x30, 0x40},
         {0x90, 0xA1, 0xB2, 0xBC},
         Join({{0x01, 0x01, 0x7F}, Repeat(0x01, 13)})},
        // key[0] * j is taken modulo 256: 0x91 * 15 = 0x87F gives 0x7F.
        {"mask product taken modulo 256", Join({{0x90}, Repeat(0x00, 15)}), Repeat(0, 16),
         {0x90, 0x90, 0x23, 0xB2, 0x45, 0xD4, 0x67, 0xF6, 0x89, 0x18, 0xAB, 0x3A, 0xCD, 0x5C,
          0xEF, 0x7E},
         Join({{0x91}, Repeat(0x02, 14), {0x92}})},
        // A key of 3 bytes wraps after 3; the last key byte takes in key[0]
        // as it stands after its own update.
        {"short key wraps at its length", {0x00, 0x10, 0xF0}, Repeat(0, 7),
         {0x01, 0x01, 0xD2, 0x11, 0x13, 0x25, 0x12},
         {0x14, 0x02, 0x13}},
        // The data is XORed, not replaced: the same masks over non-zero data.
        {"data is XORed with the masks", Repeat(0, 16), {0xFF, 0x00, 0x5A, 0x07},
         {0xFE, 0x03, 0x5F, 0x00},
         Join({{0x02, 0x02, 0x02, 0x02}, Repeat(0x01, 12)})},
        // Data length 0 fixes the zero key bytes and nothing else.
        {"data length 0 only fixes zero key bytes",
         Join({{0x00, 0x05, 0x00, 0xFF}, Repeat(0x00, 12)}), {},
         {},
         Join({{0x01, 0x05, 0x01, 0xFF}, Repeat(0x01, 12)})},
    };
    return cases;
}

TEST(ScrambleBuffer, HandWorkedCases)
{
    for (const ScrambleCase &c : Cases()) {
        SCOPED_TRACE(c.what);
        // Data and key between canaries, so a write past either is seen.
        Bytes key = Join({Repeat(0xA5, 8), c.key, Repeat(0xA5, 8)});
        Bytes data = Join({Repeat(0xA5, 8), c.data, Repeat(0xA5, 8)});
        QMScrambleBuffer(static_cast<uint32_t>(c.key.size()), key.data() + 8,
                         static_cast<uint32_t>(c.data.size()), data.data() + 8);
        EXPECT_EQ(Join({Repeat(0xA5, 8), c.expected_data, Repeat(0xA5, 8)}), data);
        EXPECT_EQ(Join({Repeat(0xA5, 8), c.expected_key, Repeat(0xA5, 8)}), key);
    }
}

// The rule a byte at a time, as written: the routine takes a 16-byte key
// over whole passes in words, so it must agree with this on every length,
// whole passes and a part of one, with keys whose bytes reach 0 and wrap.
void ScrambleByteByByte(Bytes &key, Bytes &data)
{
    for (uint8_t &k : key)
        if (k == 0) k = 1;
    size_t j = 0;
    for (uint8_t &d : data) {
        d = static_cast<uint8_t>(d ^ (static_cast<uint8_t>(key[0] * j) ^ key[j]));
        const uint8_t next = j + 1 < key.size() ? key[j + 1] : key[0];
        key[j] = static_cast<uint8_t>(key[j] + next);
        if (key[j] == 0) key[j] = 1;
        if (++j == key.size()) j = 0;
    }
}

TEST(ScrambleBuffer, SixteenByteKeyAgreesWithTheRuleOnEveryLength)
{
    const std::vector<Bytes> keys = {
        Repeat(0x00, 16),  // all 1 after the fix
        Repeat(0x80, 16),  // sums of 256 turn to 1 in every pass
        Repeat(0xFF, 16),
        {0x00, 0x13, 0xFE, 0x80, 0x80, 0x01, 0x77, 0x00, 0x42, 0xC3, 0x10, 0x20, 0x00, 0x99, 0xAB, 0x01},
        // key[0] large, so that key[0] x j wraps past 256 in every lane
        {0xF1, 0x0F, 0x7F, 0x81, 0xFE, 0x02, 0xFD, 0x03, 0x80, 0x80, 0xC0, 0x40, 0xE0, 0x20, 0x01, 0xFF},
    };
    for (size_t k = 0; k < keys.size(); ++k) {
        for (size_t length = 0; length <= 83; ++length) {
            SCOPED_TRACE("key " + std::to_string(k) + ", " + std::to_string(length) + " bytes");
            Bytes data(length);
            for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 91 + 7 * k);
            Bytes expected_key = keys[k], expected_data = data;
            ScrambleByteByByte(expected_key, expected_data);

            Bytes key = Join({Repeat(0xA5, 8), keys[k], Repeat(0xA5, 8)});
            Bytes area = Join({Repeat(0xA5, 8), data, Repeat(0xA5, 8)});
            QMScrambleBuffer(16, key.data() + 8, static_cast<uint32_t>(length), area.data() + 8);
            EXPECT_EQ(Join({Repeat(0xA5, 8), expected_data, Repeat(0xA5, 8)}), area);
            EXPECT_EQ(Join({Repeat(0xA5, 8), expected_key, Repeat(0xA5, 8)}), key);
        }
    }
}

// Scrambling twice with the same starting key restores the data: the masks
// depend on the key alone, never on the data.
TEST(ScrambleBuffer, SameKeyUndoesItself)
{
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    const Bytes original = data;
    const Bytes start_key = {0x00, 0x13, 0xFE, 0x80, 0x80, 0x01, 0x77, 0x00,
                             0x42, 0xC3, 0x10, 0x20, 0x00, 0x99, 0xAB, 0x01};
    Bytes key = start_key;
    QMScrambleBuffer(16, key.data(), static_cast<uint32_t>(data.size()), data.data());
    EXPECT_NE(original, data);
    for (uint8_t k : key) EXPECT_NE(0, k);
    key = start_key;
    QMScrambleBuffer(16, key.data(), static_cast<uint32_t>(data.size()), data.data());
    EXPECT_EQ(original, data);
}

}  // namespace
