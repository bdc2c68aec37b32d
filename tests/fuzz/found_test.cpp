// Cases that the fuzz targets found, kept as plain tests on both builds.
#include "../searchpolicy/searchpolicy_support.h"

namespace {

using FoundByFuzzing = SearchPolicyTest;

// Leaves the stack below the caller full of a letter, where the next call's
// locals will lie.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void DirtyTheStack(char letter)
{
    volatile char area[8192];
    for (size_t i = 0; i < sizeof area; ++i) area[i] = letter;
}

// A ceiling stored without a NUL and shorter than the read buffer (here a
// REG_BINARY value, which the registry hands over as it is): the text ends
// where the stored bytes end. The reader's buffer once held stack bytes
// behind the value, which became part of the ceiling.
TEST_F(FoundByFuzzing, CeilingWithoutNulEndsWithItsBytes)
{
    WriteRawOrder(kWorkstationEntry, OrderBytes(0x00040201u));
    const std::string text = "OU=Sales.O=Corp";
    WriteRaw(kWorkstationEntry.key_path, kWorkstationEntry.ceiling_value, REG_BINARY, text.data(),
             text.size());
    for (char letter : {'Z', '\x7f', 'a'}) {
        GuardedArea ceiling(QM_NAME_BYTES, 0x5A);
        uint32_t order = 0;
        DirtyTheStack(letter);
        ASSERT_EQ(0, QMReadSearchPolicy(2, &order, ceiling.wide()));
        EXPECT_EQ(text, Narrow(ceiling.wide())) << "behind it on the stack: " << letter;
        EXPECT_EQ(0x00040201u, order);
        EXPECT_TRUE(ceiling.CanariesIntact());
    }
}

} // namespace
