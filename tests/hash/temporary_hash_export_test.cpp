// The fixed table through the shared library as callers load it (qmutil.dll
// under Wine, libqmutil.so on Linux): the export gives the same bytes as
// the library's own code on every build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qmutil.h"
#include "hex_text.h"
#include "temporary_hash_table.h"

namespace {

TEST(TemporaryHashExport, FixedTable)
{
    size_t count = 0;
    const TemporaryHashCase *table = TemporaryHashTable(&count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].what);
        uint8_t area[16 + 2 * 8];
        std::memset(area, 0xA5, sizeof area);
        EXPECT_EQ(0, QMGetTemporaryHash(table[i].text, area + 8));
        EXPECT_EQ(table[i].hash, Hex(area + 8, 16));
        for (size_t k = 0; k < 8; ++k) {
            EXPECT_EQ(0xA5, area[k]);
            EXPECT_EQ(0xA5, area[sizeof area - 1 - k]);
        }
    }
}

TEST(TemporaryHashExport, NullArguments)
{
    uint8_t output[16];
    std::memset(output, 0xEE, sizeof output);
    EXPECT_EQ(87, QMGetTemporaryHash(nullptr, output));
    EXPECT_EQ(87, QMGetTemporaryHash(QM_TEXT("x"), nullptr));
    for (uint8_t b : output) EXPECT_EQ(0xEE, b);
}

}  // namespace
