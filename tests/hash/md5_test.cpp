// MD5 against RFC 1321's test suite and other digests known by heart; the
// pieces a message is fed in must not change its digest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hash/md5.h"
#include "hex_text.h"

namespace {

// Digest of a message fed in pieces of `piece` bytes (0: all at once).
std::string DigestOf(const std::string &message, size_t piece = 0)
{
    QMMd5Context context;
    QMBeginMd5(&context);
    // Zero needs its own branch, since a loop step of 0 would never advance.
    if (piece == 0) {
        QMAddMd5Bytes(&context, message.data(), message.size());
    } else {
        // The last piece is shortened to fit: 26 bytes in pieces of 7 go in as 7, 7, 7 and 5. An
        // empty message makes no call at all, so its digest comes from begin and finish alone.
        for (size_t at = 0; at < message.size(); at += piece)
            QMAddMd5Bytes(&context, message.data() + at, std::min(piece, message.size() - at));
    }
    uint8_t digest[QM_MD5_DIGEST_BYTES];
    QMFinishMd5(&context, digest);
    return Hex(digest, sizeof digest);
}

struct KnownDigest {
    std::string message;
    const char *digest;
};

const std::vector<KnownDigest> &Rfc1321Suite()
{
    // Built on first use and kept for the whole run, so the reference handed out stays valid for
    // both suite tests.
    static const std::vector<KnownDigest> suite = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    return suite;
}

TEST(Md5, Rfc1321TestSuite)
{
    for (const KnownDigest &known : Rfc1321Suite())
        EXPECT_EQ(known.digest, DigestOf(known.message)) << '"' << known.message << '"';
}

TEST(Md5, Rfc1321TestSuiteFedInPieces)
{
    // Sizes 55 and 56 sit at the padding's edge, 63 to 65 around the block size. A message no
    // longer than the piece goes in whole, so only the 80-byte one is split by 63, 64 and 65, and
    // the 62-byte one by 55 and 56.
    for (const KnownDigest &known : Rfc1321Suite())
        for (size_t piece : {1u, 3u, 7u, 55u, 56u, 63u, 64u, 65u})
            EXPECT_EQ(known.digest, DigestOf(known.message, piece))
                << '"' << known.message << "\" in pieces of " << piece;
}

TEST(Md5, LongerMessages)
{
    EXPECT_EQ("9e107d9d372bb6826bd81d3542a419d6",
              DigestOf("The quick brown fox jumps over the lazy dog"));
    const std::string million(1000000, 'a');
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", DigestOf(million));
    // 4097 is 64 * 64 + 1, so each piece starts one byte further into a block than the one before.
    // The 245 pieces pass through every offset within a block.
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", DigestOf(million, 4097));
}

TEST(Md5, EmptyPiecesChangeNothing)
{
    QMMd5Context context;
    QMBeginMd5(&context);
    QMAddMd5Bytes(&context, "", 0);
    QMAddMd5Bytes(&context, "ab", 2);
    // A null pointer is allowed when the length is 0. Here it comes while two bytes wait in an
    // unfinished block, which must survive it.
    QMAddMd5Bytes(&context, nullptr, 0);
    QMAddMd5Bytes(&context, "c", 1);
    QMAddMd5Bytes(&context, "", 0);
    uint8_t digest[QM_MD5_DIGEST_BYTES];
    QMFinishMd5(&context, digest);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(digest, sizeof digest));
}

TEST(Md5, FinishWipesTheContext)
{
    QMMd5Context context;
    // The fill makes bytes that begin and add never touch non-zero, so the check below proves that
    // finish cleared the whole struct and not just the fields in use.
    std::memset(&context, 0x5A, sizeof context);
    QMBeginMd5(&context);
    QMAddMd5Bytes(&context, "message digest", 14);
    uint8_t digest[QM_MD5_DIGEST_BYTES];
    QMFinishMd5(&context, digest);

    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&context);
    for (size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(0, bytes[i]) << "byte " << i;
    // The digest lies outside the context, so the wipe must leave it correct.
    EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", Hex(digest, sizeof digest));
}

TEST(Md5, ContextServesAgainAfterBegin)
{
    QMMd5Context context;
    uint8_t digest[QM_MD5_DIGEST_BYTES];
    QMBeginMd5(&context);
    QMAddMd5Bytes(&context, "abcdefghijklmnopqrstuvwxyz", 26);
    QMFinishMd5(&context, digest);
    // Finish has wiped the context, so a new message needs begin again. The second digest
    // overwrites the first, and anything left from the 26 letters would change it.
    QMBeginMd5(&context);
    QMAddMd5Bytes(&context, "a", 1);
    QMFinishMd5(&context, digest);
    EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", Hex(digest, sizeof digest));
}

TEST(Md5, DigestWritesSixteenBytesOnly)
{
    // Eight guard bytes lie on each side of the 16-byte digest. The loop below checks both sides
    // at once: index i from the front, and 31 down to 24 from the back.
    uint8_t area[16 + 2 * 8];
    std::memset(area, 0xA5, sizeof area);
    QMMd5Context context;
    QMBeginMd5(&context);
    QMAddMd5Bytes(&context, "abc", 3);
    QMFinishMd5(&context, area + 8);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(0xA5, area[i]);
        EXPECT_EQ(0xA5, area[sizeof area - 1 - i]);
    }
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(area + 8, 16));
}

}  // namespace
