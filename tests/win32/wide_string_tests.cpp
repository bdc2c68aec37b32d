// qm_wcslen, qm_wcscpy and qm_wcsicmp over 16-bit units.
#include "win32_test_support.h"

namespace {

TEST(WideStrings, LengthCountsUnitsUpToTheTerminator)
{
    EXPECT_EQ(0u, qm_wcslen(u""));
    EXPECT_EQ(6u, qm_wcslen(u"O=Corp"));
    EXPECT_EQ(2u, qm_wcslen(u"\U0001F600")); // one surrogate pair
    // The second 0 ends the array, but counting stops at the first one, at index 2, so u'c' is not
    // reached.
    const WCHAR embedded[] = {u'a', u'b', 0, u'c', 0};
    EXPECT_EQ(2u, qm_wcslen(embedded));
}

TEST(WideStrings, CopyTakesTheTerminatorAndNothingMore)
{
    // Eight units hold the six that are copied (five characters and the terminator) and leave two
    // spare, so an overrun shows in the fill before it reaches the canary.
    Guarded area(8 * sizeof(WCHAR));
    WCHAR *result = qm_wcscpy(area.wide(), u"CN=W\u00e9");
    EXPECT_EQ(area.wide(), result);
    EXPECT_EQ(0, std::memcmp(area.wide(), u"CN=W\u00e9", 6 * sizeof(WCHAR)));
    EXPECT_TRUE(area.Untouched(6 * sizeof(WCHAR)));
    EXPECT_TRUE(area.Intact());

    Guarded empty(2 * sizeof(WCHAR));
    qm_wcscpy(empty.wide(), u"");
    EXPECT_EQ(0, empty.wide()[0]);
    EXPECT_TRUE(empty.Untouched(sizeof(WCHAR)));
}

// Reduces a comparison result to -1, 0 or 1, so the table below fixes its sign and not its size.
int Sign(int value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

TEST(WideStrings, CaseInsensitiveComparisonFoldsOnlyAsciiLetters)
{
    struct Case {
        const char16_t *left;
        const char16_t *right;
        int sign;
    };
    // Comparison ends at the first terminator, so "AB\0x" equals "ab". Order goes by unit, not
    // code point: U+1F600 starts with the surrogate 0xD83D, which sorts before 0xFFFF.
    const Case cases[] = {
        {u"Container Package", u"CONTAINER PACKAGE", 0},
        {u"search policy", u"Search Policy", 0},
        {u"", u"", 0},
        {u"a", u"", 1},
        {u"ab", u"AB\u0000x", 0},
        {u"abc", u"ABD", -1},
        {u"Z", u"a", 1},
        // Folding goes to lower case: '_' (0x5F) sorts before 'a' (0x61).
        {u"_", u"A", -1},
        {u"[", u"a", -1},
        // Nothing beyond A-Z is folded.
        {u"\u00e9", u"\u00c9", 1},
        {u"Stra\u00dfe", u"STRASSE", 1},
        {u"\u0430", u"\u0410", 1},
        // Units compare unsigned.
        {u"\uffff", u"a", 1},
        {u"\U0001F600", u"\uffff", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.sign, Sign(qm_wcsicmp(c.left, c.right)))
            << "left U+" << std::hex << static_cast<unsigned>(c.left[0]);
        // Swapping the operands must flip the sign; equal pairs stay 0.
        EXPECT_EQ(-c.sign, Sign(qm_wcsicmp(c.right, c.left)));
    }
}

} // namespace
