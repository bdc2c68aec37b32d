// QMGetTemporaryHash: the fixed table, the zero unit that ends the hashed
// bytes, null arguments, a refused working copy, and its trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hash/hash.h"
#include "hash/md5.h"
#include "hex_text.h"
#include "qmtest.h"
#include "temporary_hash_table.h"
#include "trace_lines.h"

namespace {

std::string Md5Hex(const void *data, size_t length)
{
    // Uses the library's own MD5, so tests that rely on it check which bytes get hashed; the
    // literal digests check MD5 itself.
    QMMd5Context context;
    QMBeginMd5(&context);
    QMAddMd5Bytes(&context, data, length);
    uint8_t digest[QM_MD5_DIGEST_BYTES];
    QMFinishMd5(&context, digest);
    return Hex(digest, sizeof digest);
}

// The string's bytes: each unit low byte first.
std::vector<uint8_t> BytesOf(const QmString &text)
{
    std::vector<uint8_t> bytes;
    for (QMWCHAR unit : text) {
        // Splitting by shifts gives the same order on any machine: U+03A9 becomes A9, 03. The
        // terminator is not part of the string's size, so it is neither hashed nor scrambled.
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(unit) & 0xFF));
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(unit) >> 8));
    }
    return bytes;
}

// The string's bytes scrambled with the MD5 digest of those bytes.
std::vector<uint8_t> ScrambledBytesOf(const QmString &text)
{
    // Repeats the first steps of the temporary hash, so a test can see the scrambled copy that the
    // call itself never hands out.
    std::vector<uint8_t> bytes = BytesOf(text);
    QMMd5Context context;
    QMBeginMd5(&context);
    QMAddMd5Bytes(&context, bytes.data(), bytes.size());
    uint8_t key[QM_HASH_KEY_BYTES];
    QMFinishMd5(&context, key);
    // The scramble changes the key as it goes, so the digest in `key` is used up here and must be
    // made afresh for each string.
    QMScrambleBuffer(QM_HASH_KEY_BYTES, key, static_cast<uint32_t>(bytes.size()), bytes.data());
    return bytes;
}

// Index of the first 0x0000 unit in scrambled bytes, or their unit count.
size_t FirstZeroUnit(const std::vector<uint8_t> &bytes)
{
    // Both bytes of a unit must be zero; a single zero byte does not count. Twice the result is
    // the number of bytes to hash: a zero at unit 14 of 18 gives 28, and no zero gives all 36.
    for (size_t unit = 0; unit < bytes.size() / 2; ++unit)
        if (bytes[2 * unit] == 0 && bytes[2 * unit + 1] == 0) return unit;
    return bytes.size() / 2;
}

// Outside a capture the trace lines are dropped, not written to stderr.
class QuietTrace : public ::testing::Environment {
public:
    void SetUp() override { QMSetTraceSink(DiscardTrace, nullptr); }
};
// The initializer registers the environment before main runs the tests, and the variable exists
// only for that. gtest owns the object and deletes it, so nothing here may.
const ::testing::Environment *const kQuietTrace =
    ::testing::AddGlobalTestEnvironment(new QuietTrace);

const std::string kTraceSuccess = "Return from generate temporary hash : 0\n";
const std::string kTraceNoMemory = "Return from generate temporary hash : 8\n";

TEST(TemporaryHash, FixedTable)
{
    size_t count = 0;
    const TemporaryHashCase *table = TemporaryHashTable(&count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].what);
        GuardedArea output(16);
        TraceCollector trace;
        EXPECT_EQ(0, QMGetTemporaryHash(table[i].text, output.data()));
        EXPECT_EQ(table[i].hash, Hex(output.data(), 16));
        EXPECT_TRUE(output.CanariesIntact());
        // Comparing the whole list demands exactly one line per call, so an extra trace line fails
        // as well as a wrong code.
        EXPECT_EQ(std::vector<std::string>{kTraceSuccess}, trace.Lines());
        ExpectNothingOpen();
    }
}

TEST(TemporaryHash, EmptyStringGivesTheDigestOfTheEmptyMessage)
{
    GuardedArea output(16);
    EXPECT_EQ(0, QMGetTemporaryHash(QM_TEXT(""), output.data()));
    // Checked against the library's MD5 and then against the known digest, so an error in the
    // shared MD5 code cannot hide. With no bytes there is nothing to scramble.
    EXPECT_EQ(Md5Hex("", 0), Hex(output.data(), 16));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(output.data(), 16));
    ExpectNothingOpen();
}

TEST(TemporaryHash, SameStringSameBytes)
{
    const QmString text = Wide("CN=Kiosk-7.OU=Front Desk.O=Corp");
    // The two areas start with different fills, so an output byte the call failed to write would
    // differ between them.
    GuardedArea first(16), second(16, 0x11);
    EXPECT_EQ(0, QMGetTemporaryHash(text.c_str(), first.data()));
    EXPECT_EQ(0, QMGetTemporaryHash(text.c_str(), second.data()));
    EXPECT_EQ(Hex(first.data(), 16), Hex(second.data(), 16));
    EXPECT_TRUE(first.CanariesIntact());
    EXPECT_TRUE(second.CanariesIntact());
}

// Strings whose scrambled copy has no zero unit hash all their scrambled
// bytes; the one that does (searched for here) hashes only those before it.
TEST(TemporaryHash, ZeroUnitInTheScrambledCopyEndsTheHashedBytes)
{
    QmString found;
    size_t zero_at = 0;
    // The search stops at the first match. The limit only bounds the run time should the scramble
    // change and matches become rare.
    for (int n = 0; n < 200000 && found.empty(); ++n) {
        const QmString text = Wide("CN=User" + std::to_string(n) + ".O=Corp");
        const std::vector<uint8_t> scrambled = ScrambledBytesOf(text);
        const size_t zero = FirstZeroUnit(scrambled);
        // With no zero unit, `zero` equals the size and this is false. It is also false for a zero
        // in the last place: of 18 units, 17 fails and 14 passes. At least one unit is therefore
        // cut off.
        if (zero + 1 < text.size()) {  // units follow the zero one
            found = text;
            zero_at = zero;
        } else if (n < 50) {
            // Only the first 50 strings go through the call itself; later ones are just scrambled
            // and searched.
            GuardedArea output(16);
            ASSERT_EQ(0, QMGetTemporaryHash(text.c_str(), output.data()));
            ASSERT_EQ(Md5Hex(scrambled.data(), scrambled.size()), Hex(output.data(), 16))
                << Narrow(text);
        }
    }
    // Must stop the test here, as the checks below mean nothing for an empty string.
    ASSERT_FALSE(found.empty()) << "no string with a zero unit in the search space";

    const std::vector<uint8_t> scrambled = ScrambledBytesOf(found);
    GuardedArea output(16);
    EXPECT_EQ(0, QMGetTemporaryHash(found.c_str(), output.data()));
    EXPECT_EQ(Md5Hex(scrambled.data(), 2 * zero_at), Hex(output.data(), 16)) << Narrow(found);
    // Shows that the cut matters: hashing the full copy would give another digest.
    EXPECT_NE(Md5Hex(scrambled.data(), scrambled.size()), Hex(output.data(), 16));
    EXPECT_TRUE(output.CanariesIntact());
    ExpectNothingOpen();
}

TEST(TemporaryHash, NullArgumentsGive87WithoutTrace)
{
    TraceCollector trace;
    GuardedArea output(16);
    EXPECT_EQ(87, QMGetTemporaryHash(nullptr, output.data()));
    // 0xEE is the fill the area starts with, so the refused call wrote nothing.
    EXPECT_TRUE(output.AllBytesAre(0xEE));
    EXPECT_TRUE(output.CanariesIntact());
    EXPECT_EQ(87, QMGetTemporaryHash(QM_TEXT("CN=WS1.O=Corp"), nullptr));
    EXPECT_EQ(87, QMGetTemporaryHash(nullptr, nullptr));
    // Covers all three calls above: the argument check returns before anything is traced.
    EXPECT_TRUE(trace.Lines().empty());
    ExpectNothingOpen();
}

#if !defined(_WIN32)
TEST(TemporaryHash, RefusedWorkingCopyGives8AndLeavesTheOutput)
{
    // The empty string is included because it needs a working copy too, and so fails the same way.
    for (const QMWCHAR *text : {QM_TEXT(""), QM_TEXT("CN=WS1.OU=Sales.O=Corp")}) {
        TraceCollector trace;
        GuardedArea output(16);
        // The last two arguments are how many blocks to grant first and how many to refuse after
        // that: here the very next one fails.
        QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 1);
        EXPECT_EQ(8, QMGetTemporaryHash(text, output.data()));
        // Lifted before the checks, so that no later allocation from this heap is refused by
        // mistake.
        QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
        EXPECT_TRUE(output.AllBytesAre(0xEE));
        EXPECT_TRUE(output.CanariesIntact());
        EXPECT_EQ(std::vector<std::string>{kTraceNoMemory}, trace.Lines());
        ExpectNothingOpen();
    }
    // The next block is granted again.
    GuardedArea output(16);
    EXPECT_EQ(0, QMGetTemporaryHash(QM_TEXT(""), output.data()));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(output.data(), 16));
}

TEST(TemporaryHash, TakesOneProcessHeapBlockAndFreesIt)
{
    // Refusing the second block changes nothing: the call takes only one.
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 1, QMWIN32_REFUSE_ALL);
    GuardedArea output(16);
    EXPECT_EQ(0, QMGetTemporaryHash(QM_TEXT("CN=WS1.OU=Sales.O=Corp"), output.data()));
    // The refusal has no end of its own here, so it must be lifted or it would reach the tests
    // that follow.
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
    EXPECT_EQ("ff23ff665ae26d71fe4d98cf92f9b43d", Hex(output.data(), 16));
    // The right hash shows that one block was enough; this shows that it was given back.
    ExpectNothingOpen();
}
#endif

}  // namespace
