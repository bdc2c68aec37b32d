// Our MD5 against OpenSSL's on many lengths, fed in random pieces: every
// length up to 200 covers the padding's 56- and 64-byte boundaries.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "hash/md5.h"

namespace {

// The reference side of each comparison here. EXPECT is used because gtest's ASSERT macros return
// without a value, which a function returning a vector cannot do.
std::vector<uint8_t> OpenSslDigest(const uint8_t *data, size_t length)
{
    // EVP_Digest learns no buffer size from its caller, so the buffer takes the largest digest
    // OpenSSL can write.
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_EQ(1, EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr));
    // Cut to the 16 bytes MD5 wrote: vectors of different sizes never compare equal, so an
    // untrimmed buffer would fail against our digest.
    digest.resize(size);
    return digest;
}

// Feeds the message in pieces of random sizes (empty ones included) up to
// max_piece bytes (at least 1).
std::vector<uint8_t> OurDigestInPieces(const uint8_t *data, size_t length, size_t max_piece,
                                       std::mt19937 &random)
{
    QMMd5Context context;
    QMBeginMd5(&context);
    // Zero is a possible draw: it adds an empty piece, leaves `at` where it was and draws again.
    // With a max_piece of 0 a non-empty message would never end.
    std::uniform_int_distribution<size_t> piece_size(0, max_piece);
    for (size_t at = 0; at < length;) {
        // The last piece is clipped to what is left: with length 20, `at` 15 and a draw of 17, it
        // is 5 bytes.
        const size_t piece = std::min(piece_size(random), length - at);
        QMAddMd5Bytes(&context, data + at, piece);
        at += piece;
    }
    std::vector<uint8_t> digest(QM_MD5_DIGEST_BYTES);
    QMFinishMd5(&context, digest.data());
    return digest;
}

std::vector<uint8_t> OurDigestAtOnce(const uint8_t *data, size_t length)
{
    QMMd5Context context;
    QMBeginMd5(&context);
    QMAddMd5Bytes(&context, data, length);
    std::vector<uint8_t> digest(QM_MD5_DIGEST_BYTES);
    QMFinishMd5(&context, digest.data());
    return digest;
}

std::vector<uint8_t> RandomBytes(size_t length, std::mt19937 &random)
{
    std::vector<uint8_t> bytes(length);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

TEST(Md5AgainstOpenSsl, EveryLengthUpTo200)
{
    std::mt19937 random(1321);
    // One message serves all lengths, each case hashing a prefix of it. The fixed seed makes a
    // failure repeat.
    const std::vector<uint8_t> message = RandomBytes(200, random);
    for (size_t length = 0; length <= 200; ++length) {
        const std::vector<uint8_t> expected = OpenSslDigest(message.data(), length);
        ASSERT_EQ(expected, OurDigestAtOnce(message.data(), length)) << "length " << length;
        // A limit of 1 feeds single bytes, 70 lets a piece be longer than a 64-byte block, and
        // length + 1 lets one draw take the whole message. The limit is never 0, even for the
        // empty message.
        for (size_t max_piece : {size_t(1), size_t(17), size_t(70), length + 1})
            ASSERT_EQ(expected, OurDigestInPieces(message.data(), length, max_piece, random))
                << "length " << length << ", pieces up to " << max_piece;
    }
}

TEST(Md5AgainstOpenSsl, RandomLengths)
{
    std::mt19937 random(20240601);
    const std::vector<uint8_t> message = RandomBytes(70000, random);
    std::uniform_int_distribution<size_t> length_of(0, message.size());
    for (int round = 0; round < 300; ++round) {
        const size_t length = length_of(random);
        // The lower bound of 1 keeps the feeding loop moving.
        const size_t max_piece = std::uniform_int_distribution<size_t>(1, 600)(random);
        ASSERT_EQ(OpenSslDigest(message.data(), length),
                  OurDigestInPieces(message.data(), length, max_piece, random))
            << "length " << length << ", pieces up to " << max_piece;
    }
}

TEST(Md5AgainstOpenSsl, LargeMessages)
{
    std::mt19937 random(7);
    // Both bases are multiples of 64, so the extras set the last block. 55 bytes just leave room
    // for the padding byte and the 8-byte bit count (55 + 1 + 8 = 64); 63 push the count into a
    // further block.
    for (size_t length : {size_t(1) << 20, (size_t(1) << 20) + 55, (size_t(3) << 20) + 63}) {
        const std::vector<uint8_t> message = RandomBytes(length, random);
        const std::vector<uint8_t> expected = OpenSslDigest(message.data(), length);
        // A limit of the full length gives a few large pieces; the next check feeds the same bytes
        // in many smaller ones.
        EXPECT_EQ(expected, OurDigestInPieces(message.data(), length, length, random))
            << "length " << length;
        EXPECT_EQ(expected, OurDigestInPieces(message.data(), length, 100000, random))
            << "length " << length;
    }
}

// Past 512 MiB the bit count needs more than 32 bits: the padding must carry
// its high word. The same block of bytes is fed again and again.
TEST(Md5AgainstOpenSsl, BitCountPastThirtyTwoBits)
{
    std::mt19937 random(99);
    const std::vector<uint8_t> block = RandomBytes(1 << 20, random);
    // 512 blocks of 2^20 bytes are 2^29 bytes, exactly 2^32 bits. The tail adds 77 * 8 = 616, so
    // the count's high word is 1 and its low word 616. The tail also leaves a part block of 13
    // bytes for the padding.
    const size_t repeats = 512;
    const size_t tail = 77;

    EVP_MD_CTX *theirs = EVP_MD_CTX_new();
    ASSERT_NE(nullptr, theirs);
    ASSERT_EQ(1, EVP_DigestInit_ex(theirs, EVP_md5(), nullptr));
    QMMd5Context ours;
    QMBeginMd5(&ours);
    for (size_t i = 0; i < repeats; ++i) {
        EVP_DigestUpdate(theirs, block.data(), block.size());
        QMAddMd5Bytes(&ours, block.data(), block.size());
    }
    EVP_DigestUpdate(theirs, block.data(), tail);
    QMAddMd5Bytes(&ours, block.data(), tail);

    std::vector<uint8_t> expected(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    ASSERT_EQ(1, EVP_DigestFinal_ex(theirs, expected.data(), &size));
    EVP_MD_CTX_free(theirs);
    expected.resize(size);
    std::vector<uint8_t> digest(QM_MD5_DIGEST_BYTES);
    QMFinishMd5(&ours, digest.data());
    EXPECT_EQ(expected, digest);
}

}  // namespace
