// Scrambles a buffer with a rolling key: each data byte is XORed with a mask
// from the key byte at the current position, and that key byte then takes
// in its neighbour. Key bytes are kept non-zero throughout.
//
// With the 16-byte key that the hash passes, each pass of the key over 16
// data bytes is done eight bytes at a time: within one pass every mask is
// (key[0] after its update) x j XOR key[j] as it was before the pass (j = 0
// takes key[0] before its update, as j x anything is 0 there), and every new
// key[j] is key[j] + key[j + 1] as they were before, but for key[15], which
// takes in the new key[0]; a last, shorter pass changes the key bytes of
// the positions it reaches only. Other key lengths go a byte at a time.
#include <string.h>

#include <bit>

#include "hash/hash.h"

namespace {

constexpr uint64_t kLowSevenBits = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kEvenLaneBytes = 0x00FF00FF00FF00FFull;

// Eight bytes as one word, the first byte lowest, whatever the host's order.
inline uint64_t LoadBytes(const uint8_t *bytes)
{
    uint64_t word;
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(&word, bytes, sizeof word);
    } else {
        word = 0;
        for (unsigned i = 0; i < 8; ++i) word |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    return word;
}

inline void StoreBytes(uint8_t *bytes, uint64_t word)
{
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(bytes, &word, sizeof word);
    } else {
        for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// The byte-wise sums modulo 256 of two words' bytes.
inline uint64_t AddBytes(uint64_t a, uint64_t b)
{
    return ((a & kLowSevenBits) + (b & kLowSevenBits)) ^ ((a ^ b) & kHighBits);
}

// Every byte that is 0 becomes 1.
inline uint64_t RaiseZeroBytes(uint64_t word)
{
    const uint64_t zero = ~(((word & kLowSevenBits) + kLowSevenBits) | word | kLowSevenBits);
    return word | (zero >> 7);
}

// The low bytes of factor x j for the eight j whose 16-bit lane products
// `even` (j of bytes 0, 2, 4, 6) and `odd` (j of bytes 1, 3, 5, 7) hold:
// each product stays below 2^16, so no lane carries into the next.
inline uint64_t MultiplyBytes(uint64_t factor, uint64_t even, uint64_t odd)
{
    return ((factor * even) & kEvenLaneBytes) | (((factor * odd) & kEvenLaneBytes) << 8);
}

// The multipliers j = 0..7 and 8..15 in 16-bit lanes, even and odd j apart.
constexpr uint64_t kEvenLow = 0x0006000400020000ull;
constexpr uint64_t kOddLow = 0x0007000500030001ull;
constexpr uint64_t kEvenHigh = 0x000E000C000A0008ull;
constexpr uint64_t kOddHigh = 0x000F000D000B0009ull;

// One pass of the 16-byte key (low: key[0..7], high: key[8..15]) over
// `length` data bytes, 16 or fewer: a shorter last pass changes only the
// key bytes of the positions it reached.
inline void ScramblePass(uint64_t &low, uint64_t &high, uint8_t *data, uint32_t length)
{
    uint64_t new_low = RaiseZeroBytes(AddBytes(low, (low >> 8) | (high << 56)));
    const uint64_t first = new_low & 0xFF;  // key[0] after its update
    uint64_t new_high = RaiseZeroBytes(AddBytes(high, (high >> 8) | (first << 56)));
    const uint64_t mask_low = MultiplyBytes(first, kEvenLow, kOddLow) ^ low;
    const uint64_t mask_high = MultiplyBytes(first, kEvenHigh, kOddHigh) ^ high;

    if (length == 16) {
        StoreBytes(data, LoadBytes(data) ^ mask_low);
        StoreBytes(data + 8, LoadBytes(data + 8) ^ mask_high);
    } else {
        uint8_t part[16] = {};
        memcpy(part, data, length);
        StoreBytes(part, LoadBytes(part) ^ mask_low);
        StoreBytes(part + 8, LoadBytes(part + 8) ^ mask_high);
        memcpy(data, part, length);
        // Positions at and after `length` keep their key bytes.
        const uint64_t reached_low = length >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
        const uint64_t reached_high = length <= 8 ? 0 : (uint64_t{1} << (8 * (length - 8))) - 1;
        new_low = (new_low & reached_low) | (low & ~reached_low);
        new_high = (new_high & reached_high) | (high & ~reached_high);
    }
    low = new_low;
    high = new_high;
}

// A 16-byte key over the whole data, a pass at a time.
void ScrambleWithSixteenByteKey(uint8_t *key, uint32_t data_length, uint8_t *data)
{
    uint64_t low = LoadBytes(key);
    uint64_t high = LoadBytes(key + 8);
    uint32_t done = 0;
    for (; data_length - done >= 16; done += 16) ScramblePass(low, high, data + done, 16);
    if (done < data_length) ScramblePass(low, high, data + done, data_length - done);
    StoreBytes(key, low);
    StoreBytes(key + 8, high);
}

} // namespace

QM_INTERNAL void QMScrambleBuffer(uint32_t key_length, uint8_t *key, uint32_t data_length,
                                  uint8_t *data)
{
    for (uint32_t k = 0; k < key_length; ++k)
        if (key[k] == 0) key[k] = 1;

    if (key_length == 16) {
        ScrambleWithSixteenByteKey(key, data_length, data);
        return;
    }
    uint32_t position = 0;
    for (uint32_t i = 0; i < data_length; ++i) {
        const uint8_t mask = static_cast<uint8_t>(key[0] * position) ^ key[position];
        data[i] = static_cast<uint8_t>(data[i] ^ mask);

        const uint8_t next = position + 1 < key_length ? key[position + 1] : key[0];
        const uint8_t updated = static_cast<uint8_t>(key[position] + next);
        key[position] = updated == 0 ? 1 : updated;

        if (++position == key_length) position = 0;
    }
}
