// MD5 (RFC 1321). The block function is unrolled in full: the four state
// words stay in registers and each message word is read straight from the
// block where a step needs it.
#include "hash/md5.h"

#include <string.h>

namespace {

// Message words and the digest are little-endian. Both targets (x86-64 and
// i686) are little-endian hosts, so a plain copy does the conversion; a
// big-endian host would have to swap the bytes of each word here.
inline uint32_t LoadWord(const uint8_t *block, unsigned index)
{
    uint32_t word;
    memcpy(&word, block + 4 * index, sizeof word);
    return word;
}

inline void StoreWord(uint8_t *out, uint32_t word) { memcpy(out, &word, sizeof word); }

inline uint32_t RotateLeft(uint32_t value, unsigned count)
{
    return (value << count) | (value >> (32 - count));
}

// One step of each round: a := b + ((a + f(b, c, d) + X[k] + T[i]) <<< s).
// The auxiliary functions are written so that the part that does not depend
// on b (the newest word) can be worked out while b is still being computed:
//   F = (b & c) | (~b & d) = d ^ (b & (c ^ d))
//   G = (b & d) | (c & ~d) = (c & ~d) + (b & d)    (the two terms share no bit)
//   H = b ^ c ^ d
//   I = c ^ (b | ~d)
#define QM_MD5_F(a, b, c, d, k, t, s)                              \
    a += LoadWord(block, k) + (t) + ((d) ^ ((b) & ((c) ^ (d))));   \
    a = RotateLeft(a, s) + (b)
#define QM_MD5_G(a, b, c, d, k, t, s)                              \
    a += LoadWord(block, k) + (t) + ((c) & ~(d));                  \
    a += (b) & (d);                                                \
    a = RotateLeft(a, s) + (b)
#define QM_MD5_H(a, b, c, d, k, t, s)                              \
    a += LoadWord(block, k) + (t) + ((b) ^ (c) ^ (d));             \
    a = RotateLeft(a, s) + (b)
#define QM_MD5_I(a, b, c, d, k, t, s)                              \
    a += LoadWord(block, k) + (t) + ((c) ^ ((b) | ~(d)));          \
    a = RotateLeft(a, s) + (b)

// Runs the block function over `count` whole 64-byte blocks.
void ProcessBlocks(uint32_t state[4], const uint8_t *block, size_t count)
{
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];

    for (; count != 0; --count, block += QM_MD5_BLOCK_BYTES) {
        const uint32_t aa = a;
        const uint32_t bb = b;
        const uint32_t cc = c;
        const uint32_t dd = d;

        // Round 1: X[k] for k = 0..15; shifts 7, 12, 17, 22.
        QM_MD5_F(a, b, c, d, 0, 0xd76aa478u, 7);
        QM_MD5_F(d, a, b, c, 1, 0xe8c7b756u, 12);
        QM_MD5_F(c, d, a, b, 2, 0x242070dbu, 17);
        QM_MD5_F(b, c, d, a, 3, 0xc1bdceeeu, 22);
        QM_MD5_F(a, b, c, d, 4, 0xf57c0fafu, 7);
        QM_MD5_F(d, a, b, c, 5, 0x4787c62au, 12);
        QM_MD5_F(c, d, a, b, 6, 0xa8304613u, 17);
        QM_MD5_F(b, c, d, a, 7, 0xfd469501u, 22);
        QM_MD5_F(a, b, c, d, 8, 0x698098d8u, 7);
        QM_MD5_F(d, a, b, c, 9, 0x8b44f7afu, 12);
        QM_MD5_F(c, d, a, b, 10, 0xffff5bb1u, 17);
        QM_MD5_F(b, c, d, a, 11, 0x895cd7beu, 22);
        QM_MD5_F(a, b, c, d, 12, 0x6b901122u, 7);
        QM_MD5_F(d, a, b, c, 13, 0xfd987193u, 12);
        QM_MD5_F(c, d, a, b, 14, 0xa679438eu, 17);
        QM_MD5_F(b, c, d, a, 15, 0x49b40821u, 22);

        // Round 2: k = (1 + 5i) mod 16; shifts 5, 9, 14, 20.
        QM_MD5_G(a, b, c, d, 1, 0xf61e2562u, 5);
        QM_MD5_G(d, a, b, c, 6, 0xc040b340u, 9);
        QM_MD5_G(c, d, a, b, 11, 0x265e5a51u, 14);
        QM_MD5_G(b, c, d, a, 0, 0xe9b6c7aau, 20);
        QM_MD5_G(a, b, c, d, 5, 0xd62f105du, 5);
        QM_MD5_G(d, a, b, c, 10, 0x02441453u, 9);
        QM_MD5_G(c, d, a, b, 15, 0xd8a1e681u, 14);
        QM_MD5_G(b, c, d, a, 4, 0xe7d3fbc8u, 20);
        QM_MD5_G(a, b, c, d, 9, 0x21e1cde6u, 5);
        QM_MD5_G(d, a, b, c, 14, 0xc33707d6u, 9);
        QM_MD5_G(c, d, a, b, 3, 0xf4d50d87u, 14);
        QM_MD5_G(b, c, d, a, 8, 0x455a14edu, 20);
        QM_MD5_G(a, b, c, d, 13, 0xa9e3e905u, 5);
        QM_MD5_G(d, a, b, c, 2, 0xfcefa3f8u, 9);
        QM_MD5_G(c, d, a, b, 7, 0x676f02d9u, 14);
        QM_MD5_G(b, c, d, a, 12, 0x8d2a4c8au, 20);

        // Round 3: k = (5 + 3i) mod 16; shifts 4, 11, 16, 23.
        QM_MD5_H(a, b, c, d, 5, 0xfffa3942u, 4);
        QM_MD5_H(d, a, b, c, 8, 0x8771f681u, 11);
        QM_MD5_H(c, d, a, b, 11, 0x6d9d6122u, 16);
        QM_MD5_H(b, c, d, a, 14, 0xfde5380cu, 23);
        QM_MD5_H(a, b, c, d, 1, 0xa4beea44u, 4);
        QM_MD5_H(d, a, b, c, 4, 0x4bdecfa9u, 11);
        QM_MD5_H(c, d, a, b, 7, 0xf6bb4b60u, 16);
        QM_MD5_H(b, c, d, a, 10, 0xbebfbc70u, 23);
        QM_MD5_H(a, b, c, d, 13, 0x289b7ec6u, 4);
        QM_MD5_H(d, a, b, c, 0, 0xeaa127fau, 11);
        QM_MD5_H(c, d, a, b, 3, 0xd4ef3085u, 16);
        QM_MD5_H(b, c, d, a, 6, 0x04881d05u, 23);
        QM_MD5_H(a, b, c, d, 9, 0xd9d4d039u, 4);
        QM_MD5_H(d, a, b, c, 12, 0xe6db99e5u, 11);
        QM_MD5_H(c, d, a, b, 15, 0x1fa27cf8u, 16);
        QM_MD5_H(b, c, d, a, 2, 0xc4ac5665u, 23);

        // Round 4: k = 7i mod 16; shifts 6, 10, 15, 21.
        QM_MD5_I(a, b, c, d, 0, 0xf4292244u, 6);
        QM_MD5_I(d, a, b, c, 7, 0x432aff97u, 10);
        QM_MD5_I(c, d, a, b, 14, 0xab9423a7u, 15);
        QM_MD5_I(b, c, d, a, 5, 0xfc93a039u, 21);
        QM_MD5_I(a, b, c, d, 12, 0x655b59c3u, 6);
        QM_MD5_I(d, a, b, c, 3, 0x8f0ccc92u, 10);
        QM_MD5_I(c, d, a, b, 10, 0xffeff47du, 15);
        QM_MD5_I(b, c, d, a, 1, 0x85845dd1u, 21);
        QM_MD5_I(a, b, c, d, 8, 0x6fa87e4fu, 6);
        QM_MD5_I(d, a, b, c, 15, 0xfe2ce6e0u, 10);
        QM_MD5_I(c, d, a, b, 6, 0xa3014314u, 15);
        QM_MD5_I(b, c, d, a, 13, 0x4e0811a1u, 21);
        QM_MD5_I(a, b, c, d, 4, 0xf7537e82u, 6);
        QM_MD5_I(d, a, b, c, 11, 0xbd3af235u, 10);
        QM_MD5_I(c, d, a, b, 2, 0x2ad7d2bbu, 15);
        QM_MD5_I(b, c, d, a, 9, 0xeb86d391u, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }

    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef QM_MD5_F
#undef QM_MD5_G
#undef QM_MD5_H
#undef QM_MD5_I

inline uint8_t *PendingBytes(QMMd5Context *context)
{
    return reinterpret_cast<uint8_t *>(context->pending);
}

// Overwrites the context through volatile stores, which the compiler must
// keep even though nothing reads the context afterwards.
void WipeContext(QMMd5Context *context)
{
    volatile uint32_t *state = context->state;
    for (unsigned i = 0; i < 4; ++i) state[i] = 0;
    *static_cast<volatile uint64_t *>(&context->byte_count) = 0;
    volatile uint64_t *pending = context->pending;
    for (unsigned i = 0; i < QM_MD5_BLOCK_BYTES / 8; ++i) pending[i] = 0;
}

}  // namespace

QM_INTERNAL void QMBeginMd5(QMMd5Context *context)
{
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    context->byte_count = 0;
}

QM_INTERNAL void QMAddMd5Bytes(QMMd5Context *context, const void *data, size_t length)
{
    if (length == 0) return;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint8_t *const block = PendingBytes(context);
    size_t pending = static_cast<size_t>(context->byte_count % QM_MD5_BLOCK_BYTES);
    context->byte_count += length;

    if (pending != 0) {
        const size_t room = QM_MD5_BLOCK_BYTES - pending;
        if (length < room) {
            memcpy(block + pending, bytes, length);
            return;
        }
        memcpy(block + pending, bytes, room);
        ProcessBlocks(context->state, block, 1);
        bytes += room;
        length -= room;
    }

    const size_t whole = length / QM_MD5_BLOCK_BYTES;
    if (whole != 0) {
        ProcessBlocks(context->state, bytes, whole);
        bytes += whole * QM_MD5_BLOCK_BYTES;
        length -= whole * QM_MD5_BLOCK_BYTES;
    }
    if (length != 0) memcpy(block, bytes, length);
}

QM_INTERNAL void QMFinishMd5(QMMd5Context *context, uint8_t digest[QM_MD5_DIGEST_BYTES])
{
    // Padding: one 1 bit, zeros up to 56 bytes past a block boundary, then the
    // message length in bits as a 64-bit little-endian number.
    const uint64_t bit_count = context->byte_count * 8u;
    uint8_t *const block = PendingBytes(context);
    size_t pending = static_cast<size_t>(context->byte_count % QM_MD5_BLOCK_BYTES);

    block[pending++] = 0x80;
    if (pending > QM_MD5_BLOCK_BYTES - 8) {
        memset(block + pending, 0, QM_MD5_BLOCK_BYTES - pending);
        ProcessBlocks(context->state, block, 1);
        pending = 0;
    }
    memset(block + pending, 0, QM_MD5_BLOCK_BYTES - 8 - pending);
    StoreWord(block + 56, static_cast<uint32_t>(bit_count));
    StoreWord(block + 60, static_cast<uint32_t>(bit_count >> 32));
    ProcessBlocks(context->state, block, 1);

    for (unsigned i = 0; i < 4; ++i) StoreWord(digest + 4 * i, context->state[i]);
    WipeContext(context);
}
