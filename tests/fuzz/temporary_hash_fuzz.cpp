// The temporary hash over arbitrary UTF-16, against a second reckoning made
// here with OpenSSL's MD5: key := MD5 of the text's bytes, the key scrambles
// a copy, the result is the MD5 of the copy up to its first zero unit. A
// refused working copy gives 8 and leaves the output alone.
#include <openssl/evp.h>

#include "fuzz_support.h"

using namespace qmfuzz;

namespace {

void MD5(const uint8_t *bytes, size_t length, uint8_t out[16])
{
    unsigned int written = 0;
    EVP_Digest(bytes, length, out, &written, EVP_md5(), nullptr);
}

void Scramble(uint8_t *key, uint32_t key_length, uint8_t *data, uint32_t length)
{
    for (uint32_t i = 0; i < key_length; ++i)
        if (key[i] == 0) key[i] = 1;
    uint32_t j = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t mask = static_cast<uint8_t>(static_cast<uint8_t>(key[0] * j) ^ key[j]);
        data[i] ^= mask;
        uint8_t next = j < key_length - 1 ? key[j + 1] : key[0];
        key[j] = static_cast<uint8_t>(key[j] + next);
        if (key[j] == 0) key[j] = 1;
        if (++j == key_length) j = 0;
    }
}

void Reckon(const std::u16string &text, uint8_t out[16])
{
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    uint8_t key[16];
    MD5(bytes.data(), bytes.size(), key);
    Scramble(key, 16, bytes.data(), static_cast<uint32_t>(bytes.size()));
    size_t units = 0;
    while (units < text.size() && (bytes[2 * units] | bytes[2 * units + 1]) != 0) ++units;
    MD5(bytes.data(), 2 * units, out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool refuse = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    std::u16string text;
    while (in.remaining_bytes() >= 2) {
        char16_t unit = in.ConsumeIntegral<uint16_t>();
        if (unit == 0) break;
        text.push_back(unit);
    }
    // Exactly the units and the terminator: a read past them is caught.
    std::vector<char16_t> argument(text.begin(), text.end());
    argument.push_back(0);
    uint8_t *output = new uint8_t[16];
    std::memset(output, 0xEE, 16);

    if (refuse) QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 1);
    int32_t code = QMGetTemporaryHash(argument.data(), output);
    StopRefusing();
    if (refuse) {
        QMFUZZ_CHECK(code == 8, code);
        for (int i = 0; i < 16; ++i) QMFUZZ_CHECK(output[i] == 0xEE, i);
    } else {
        QMFUZZ_CHECK(code == 0, code);
        uint8_t expected[16];
        Reckon(text, expected);
        QMFUZZ_CHECK(std::memcmp(expected, output, 16) == 0, text.size());
    }
    QMFUZZ_CHECK(QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP) == 0, 0);
    delete[] output;
    return 0;
}
