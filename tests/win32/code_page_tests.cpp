// MultiByteToWideChar and WideCharToMultiByte: sizes, short outputs,
// double-byte pages, UTF-8, default characters, the ANSI page and the
// argument checks.
#include <string>

#include "win32_test_support.h"

namespace {

// With CP_UTF8 this flag makes a lone surrogate fail the conversion. With page 1252 the flag
// itself is refused, as the argument checks at the end show.
constexpr DWORD kWcErrInvalidChars = 0x80;
// Must stay a number that both conversions and QMWin32SetAnsiCodePage refuse, since the tests use
// it for the unknown page in each.
constexpr UINT kUnknownPage = 12345;

using Bytes = std::string;
using Wide = std::u16string;

// Sets the ANSI page for one test and puts the default back afterwards.
struct CodePages : ::testing::Test {
    // Runs even when an ASSERT ends the test body early, so a page chosen by one test, such as
    // 932, cannot change what CP_ACP means in the next.
    void TearDown() override { QMWin32SetAnsiCodePage(0); }
};

// Asks for the size first, then converts into a string of exactly that many units. The length is
// passed explicitly, so embedded NULs go through and no terminator is counted: the five bytes
// "A\x83\x41z\xb1" in page 932 give four units. Empty input yields the failure marker, because a
// zero length is refused.
Wide ToWide(UINT page, const Bytes &bytes, DWORD flags = 0)
{
    int needed = MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (needed <= 0) return u"<failed>";
    Wide out(static_cast<size_t>(needed), u'\0');
    int written = MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()),
                                      reinterpret_cast<WCHAR *>(out.data()), needed);
    // The query and the conversion have to agree on the count; callers of the API size their
    // buffers by this.
    EXPECT_EQ(needed, written);
    return out;
}

// The reverse of ToWide. The default character goes to both calls, so that the query measures the
// same substitution the conversion makes: with "\x81\x45" as default, one unmappable unit needs
// two bytes. For CP_UTF8 both optional arguments must stay null, or the call is refused.
Bytes ToBytes(UINT page, const Wide &wide, const char *default_char = nullptr, BOOL *used = nullptr)
{
    const WCHAR *units = reinterpret_cast<const WCHAR *>(wide.data());
    int needed = WideCharToMultiByte(page, 0, units, static_cast<int>(wide.size()), nullptr, 0,
                                     default_char, used);
    // The marker equals none of the expected values, so a refused conversion shows up as a plain
    // mismatch instead of sizing a string with zero or less.
    if (needed <= 0) return "<failed>";
    Bytes out(static_cast<size_t>(needed), '\0');
    int written = WideCharToMultiByte(page, 0, units, static_cast<int>(wide.size()), out.data(),
                                      needed, default_char, used);
    EXPECT_EQ(needed, written);
    return out;
}

struct RoundTrip {
    UINT page;
    Bytes bytes;
    Wide wide;
};

TEST_F(CodePages, PagesConvertBothWays)
{
    // Each pair must map exactly in both directions. In "A\x83\x41z\xb1" the byte 0x41 is a trail
    // byte and not the letter A, while 0xb1 is a whole character by itself. The long UTF-8 row has
    // characters of two, three and four bytes, nine in all, against four units, as the last one is
    // a surrogate pair. The row with the NUL gives its length 3, since a plain literal would end
    // at the NUL.
    const RoundTrip cases[] = {
        {1252, "caf\xe9", u"caf\u00e9"},
        {1252, "\x80 \x9f", u"\u20ac \u0178"},
        {1252, "\x81\x8d\x8f\x90\x9d", u"\u0081\u008d\u008f\u0090\u009d"}, // the page's own mapping
        {1251, "\xcf\xf0\xe8", u"\u041f\u0440\u0438"},
        {437, "\x82\xdb", u"\u00e9\u2588"},
        {932, "\x93\xfa\x96\x7b", u"\u65e5\u672c"},
        {932, "A\x83\x41z\xb1", u"A\u30a2z\uff71"},
        {932, "\x81\x40", u"\u3000"},
        {936, "\xd6\xd0\xce\xc4", u"\u4e2d\u6587"},
        {949, "\xc7\xd1\xb1\xdb", u"\ud55c\uae00"},
        {950, "\xa4\xa4\xa4\xe5", u"\u4e2d\u6587"},
        {CP_UTF8, "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", u"\u00e9\u65e5\U0001F600"},
        {CP_UTF8, Bytes("a\0b", 3), Wide(u"a\0b", 3)},
    };
    for (const RoundTrip &c : cases) {
        EXPECT_EQ(c.wide, ToWide(c.page, c.bytes)) << "page " << c.page;
        EXPECT_EQ(c.bytes, ToBytes(c.page, c.wide)) << "page " << c.page;
    }
}

TEST_F(CodePages, MinusOneTakesTheTerminatorAndCountsIt)
{
    // Room for 16 units where 5 are used, so that the Untouched check can tell whether the call
    // pads or clears the rest.
    Guarded wide(16 * sizeof(WCHAR));
    EXPECT_EQ(5, MultiByteToWideChar(1252, MB_PRECOMPOSED, "O=Co", -1, nullptr, 0));
    EXPECT_EQ(5, MultiByteToWideChar(1252, MB_PRECOMPOSED, "O=Co", -1, wide.wide(), 16));
    // Five units, not four: the comparison takes in the terminator that the literal carries.
    EXPECT_EQ(0, std::memcmp(wide.wide(), u"O=Co", 5 * sizeof(WCHAR)));
    EXPECT_TRUE(wide.Untouched(5 * sizeof(WCHAR)));
    EXPECT_TRUE(wide.Intact());

    Guarded text(16);
    // Two bytes for the one character in page 932 and one for the terminator.
    EXPECT_EQ(3, WideCharToMultiByte(932, 0, u"\u65e5", -1, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(3, WideCharToMultiByte(932, 0, u"\u65e5", -1, text.text(), 16, nullptr, nullptr));
    EXPECT_EQ(0, std::memcmp(text.data(), "\x93\xfa", 3));
    EXPECT_TRUE(text.Untouched(3));
    EXPECT_TRUE(text.Intact());

    // An explicit length takes exactly that many, with no terminator added.
    EXPECT_EQ(2, MultiByteToWideChar(1252, 0, "O=Co", 2, nullptr, 0));
    EXPECT_EQ(1, WideCharToMultiByte(1252, 0, u"O=Co", 1, nullptr, 0, nullptr, nullptr));
}

TEST_F(CodePages, ShortOutputsFailWithNothingWrittenBeyondTheirSize)
{
    struct Case {
        UINT page;
        Bytes bytes; // converted with its terminator
        Wide wide;
    };
    const Case cases[] = {
        {1252, "OU=Sales.O=Corp", u"OU=Sales.O=Corp"},
        {932, "\x93\xfa\x96\x7b", u"\u65e5\u672c"},
        {CP_UTF8, "\xe6\x97\xa5\xf0\x9f\x98\x80", u"\u65e5\U0001F600"},
    };
    for (const Case &c : cases) {
        // size() leaves out the terminator, which a length of -1 counts. It counts units, not
        // characters: the UTF-8 row has one plain unit and a pair, so 3 + 1 = 4 units, against 7 +
        // 1 = 8 bytes.
        const int wide_needed = static_cast<int>(c.wide.size()) + 1;
        // Starts at 1 because a room of 0 would be a size query, and stops one short of enough.
        // The first row has 15 characters, so rooms 1 to 15 must all fail.
        for (int room = 1; room < wide_needed; ++room) {
            // The area is exactly as large as the room passed, so a single unit written too far
            // damages the guard.
            Guarded area(static_cast<size_t>(room) * sizeof(WCHAR));
            // Cleared on each pass, or the error left by the previous one would satisfy the check
            // below.
            SetLastError(0);
            EXPECT_EQ(0, MultiByteToWideChar(c.page, 0, c.bytes.c_str(), -1, area.wide(), room));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
            EXPECT_TRUE(area.Intact()) << "page " << c.page << " room " << room;
        }
        const int bytes_needed = static_cast<int>(c.bytes.size()) + 1;
        // Some of these sizes end inside a character: for the page 932 row, rooms 1 and 3 would
        // cut one of the two-byte characters in half.
        for (int room = 1; room < bytes_needed; ++room) {
            Guarded area(static_cast<size_t>(room));
            SetLastError(0);
            EXPECT_EQ(0, WideCharToMultiByte(c.page, 0, reinterpret_cast<const WCHAR *>(c.wide.c_str()), -1,
                                             area.text(), room, nullptr, nullptr));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
            EXPECT_TRUE(area.Intact()) << "page " << c.page << " room " << room;
        }
        // The size query gives exactly what suffices.
        Guarded wide(static_cast<size_t>(wide_needed) * sizeof(WCHAR));
        EXPECT_EQ(wide_needed, MultiByteToWideChar(c.page, 0, c.bytes.c_str(), -1, nullptr, 0));
        EXPECT_EQ(wide_needed, MultiByteToWideChar(c.page, 0, c.bytes.c_str(), -1, wide.wide(), wide_needed));
        EXPECT_TRUE(wide.Intact());
        Guarded text(static_cast<size_t>(bytes_needed));
        const WCHAR *units = reinterpret_cast<const WCHAR *>(c.wide.c_str());
        EXPECT_EQ(bytes_needed, WideCharToMultiByte(c.page, 0, units, -1, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(bytes_needed, WideCharToMultiByte(c.page, 0, units, -1, text.text(), bytes_needed, nullptr, nullptr));
        EXPECT_EQ(0, std::memcmp(text.data(), c.bytes.c_str(), static_cast<size_t>(bytes_needed)));
        EXPECT_TRUE(text.Intact());
    }
}

TEST_F(CodePages, DoubleByteCharacterIsNeverSplit)
{
    // One byte of room: the first character needs two, so nothing is written.
    Guarded one(1);
    // The length is 1 with no terminator, so the failure comes from the two-byte character alone.
    EXPECT_EQ(0, WideCharToMultiByte(932, 0, u"\u65e5", 1, one.text(), 1, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_TRUE(one.Untouched(0));
    EXPECT_TRUE(one.Intact());
    // Three bytes: the first character only.
    Guarded three(3);
    // The call returns 0 although the first character is already in the buffer. A result of 0
    // therefore does not mean that the output was left as it was.
    EXPECT_EQ(0, WideCharToMultiByte(932, 0, u"\u65e5\u672c", 2, three.text(), 3, nullptr, nullptr));
    EXPECT_EQ(0, std::memcmp(three.data(), "\x93\xfa", 2));
    // The third byte could hold only a lead byte, so it has to stay as it was.
    EXPECT_TRUE(three.Untouched(2));
    EXPECT_TRUE(three.Intact());
}

TEST_F(CodePages, CeilingSizedTextFitsOrFailsWhole)
{
    // 257 bytes of room, as a cached ceiling has: 128 double-byte characters
    // and the NUL fit, 129 do not.
    ASSERT_EQ(0, QMWin32SetAnsiCodePage(932));
    // With the terminator the sizes are 128 * 2 + 1 = 257 and 129 * 2 + 1 = 259, one just fitting
    // and the other two bytes over.
    for (size_t characters : {128u, 129u}) {
        std::u16string ceiling(characters, u'\u65e5');
        Guarded area(257);
        SetLastError(0);
        int written = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const WCHAR *>(ceiling.c_str()), -1,
                                          area.text(), 257, nullptr, nullptr);
        EXPECT_TRUE(area.Intact());
        if (characters == 128) {
            EXPECT_EQ(257, written);
            // The last of the 257 bytes is the NUL, so the text is whole and terminated.
            EXPECT_EQ(0, area.data()[256]);
            Guarded wide(257 * sizeof(WCHAR));
            // Reading it back gives 128 units and the terminator, far below the 257 units allowed.
            // The byte count and the unit count of the same text differ, and neither may stand in
            // for the other.
            EXPECT_EQ(129, MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, area.text(), -1, wide.wide(), 257));
            EXPECT_EQ(0, std::memcmp(wide.wide(), ceiling.c_str(), 129 * sizeof(WCHAR)));
            EXPECT_TRUE(wide.Untouched(129 * sizeof(WCHAR)));
            EXPECT_TRUE(wide.Intact());
        } else {
            EXPECT_EQ(0, written);
            EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        }
    }
    // 256 single-byte characters and the NUL: exactly 257.
    ASSERT_EQ(0, QMWin32SetAnsiCodePage(1252));
    std::u16string latin(256, u'\u00e9');
    Guarded area(257);
    EXPECT_EQ(257, WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const WCHAR *>(latin.c_str()), -1,
                                       area.text(), 257, nullptr, nullptr));
    EXPECT_TRUE(area.Intact());
}

TEST_F(CodePages, InvalidInputIsReplacedOrRefused)
{
    struct Case {
        UINT page;
        Bytes bytes;
        Wide replaced;
    };
    // The number of U+FFFD matters as much as their presence. In "\xe6\x97" the two bytes begin
    // one valid sequence and give one replacement, while in "\xc0\xaf" neither byte can belong to
    // a valid sequence and each gives its own. In page 932 a bad trail byte is kept: "\x93\x20"
    // followed by "a" gives U+FFFD, a space and "a". Literals are split where the next letter
    // would be read as part of the hex escape.
    const Case cases[] = {
        {CP_UTF8, "a\xff" "b", u"a\ufffdb"},
        {CP_UTF8, "\xc3", u"\ufffd"},                  // cut short
        {CP_UTF8, "\xe6\x97" "x", u"\ufffdx"},         // one maximal part, one U+FFFD
        {CP_UTF8, "\xc0\xaf", u"\ufffd\ufffd"},        // overlong
        {CP_UTF8, "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"}, // an encoded surrogate
        {CP_UTF8, "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"}, // beyond U+10FFFF
        {932, "\x93", u"\ufffd"},                      // a lone lead byte at the end
        {932, Bytes("\x93\0", 2), Wide(u"\ufffd\0", 2)}, // the NUL is not taken as a trail
        {932, "\x93\x20" "a", u"\ufffd a"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.replaced, ToWide(c.page, c.bytes)) << "page " << c.page;
        SetLastError(0);
        WCHAR out[16];
        // The same bytes that were just replaced must be refused with this flag, in a buffer large
        // enough that room cannot be the reason.
        EXPECT_EQ(0, MultiByteToWideChar(c.page, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                         static_cast<int>(c.bytes.size()), out, 16));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
        // The size query has to refuse too, or a caller would allocate for a conversion that then
        // fails.
        EXPECT_EQ(0, MultiByteToWideChar(c.page, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                         static_cast<int>(c.bytes.size()), nullptr, 0));
    }
    // A lone surrogate: U+FFFD in UTF-8, refused when asked to.
    const WCHAR lone[] = {u'a', 0xD800, u'b'};
    // U+FFFD is three bytes in UTF-8, so the three units become five bytes.
    EXPECT_EQ(Bytes("a\xef\xbf\xbd" "b"), ToBytes(CP_UTF8, Wide(reinterpret_cast<const char16_t *>(lone), 3)));
    char out[16];
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, kWcErrInvalidChars, lone, 3, out, 16, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
}

TEST_F(CodePages, UnmappableCharactersBecomeTheDefaultCharacter)
{
    struct Case {
        UINT page;
        Wide wide;
        const char *default_char;
        Bytes expected;
        BOOL used;
    };
    // One default character stands for each character, not each unit: the surrogate pair gives a
    // single "?". The default may itself take two bytes in a double-byte page. The row that maps
    // fully expects FALSE.
    const Case cases[] = {
        {1252, u"A\u0100B", nullptr, "A?B", TRUE},
        {1252, u"A\u0100B", "*", "A*B", TRUE},
        {1252, u"\U0001F600", nullptr, "?", TRUE}, // a pair is one character
        {1252, u"caf\u00e9", nullptr, "caf\xe9", FALSE},
        {932, u"\u65e5\u0100", nullptr, "\x93\xfa?", TRUE},
        {932, u"\u0100", "\x81\x45", "\x81\x45", TRUE}, // a two-byte default character
        {1251, u"\u00e9", "#", "#", TRUE},
    };
    for (const Case &c : cases) {
        // Neither TRUE nor FALSE, so the check passes only if the call writes the flag in both
        // outcomes.
        BOOL used = 12345;
        EXPECT_EQ(c.expected, ToBytes(c.page, c.wide, c.default_char, &used)) << "page " << c.page;
        EXPECT_EQ(c.used, used) << "page " << c.page;
    }
    // UTF-8 takes neither a default character nor its flag.
    BOOL used = FALSE;
    char out[8];
    SetLastError(0);
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 8, "?", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    SetLastError(0);
    // Merely passing the pointer is refused, although "a" would never need a default character.
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 8, nullptr, &used));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(CodePages, AnsiPageIsChosenByControlThenSettingThenDefault)
{
    const char *saved = std::getenv("QM_ACP");
    // Copied because the setenv and unsetenv calls below may invalidate the text that getenv
    // returned.
    std::string keep = saved ? saved : "";
    unsetenv("QM_ACP");
    ASSERT_EQ(0, QMWin32SetAnsiCodePage(0));
    EXPECT_EQ(u"\u00e9", ToWide(CP_ACP, "\xe9"));        // 1252

    // No control call follows, so the variable is read when the conversion runs, as long as no
    // page has been set by QMWin32SetAnsiCodePage.
    setenv("QM_ACP", "932", 1);
    EXPECT_EQ(u"\u65e5", ToWide(CP_ACP, "\x93\xfa"));
    // A value that names no page falls back to 1252 instead of failing the conversion.
    setenv("QM_ACP", "not a page", 1);
    EXPECT_EQ(u"\u00e9", ToWide(CP_ACP, "\xe9"));

    // A page set by the call outranks the variable: 0xcf is read as page 1251 although QM_ACP says
    // 932.
    ASSERT_EQ(0, QMWin32SetAnsiCodePage(1251));
    setenv("QM_ACP", "932", 1);
    EXPECT_EQ(u"\u041f", ToWide(CP_ACP, "\xcf"));
    EXPECT_EQ("\xcf", ToBytes(CP_ACP, u"\u041f"));
    EXPECT_NE(0, QMWin32SetAnsiCodePage(kUnknownPage));
    EXPECT_EQ(u"\u041f", ToWide(CP_ACP, "\xcf")); // unchanged by the refused page

    ASSERT_EQ(0, QMWin32SetAnsiCodePage(CP_UTF8));
    EXPECT_EQ(u"\u00e9", ToWide(CP_ACP, "\xc3\xa9"));

    if (saved) setenv("QM_ACP", keep.c_str(), 1);
    else unsetenv("QM_ACP");
}

TEST_F(CodePages, ArgumentsAreChecked)
{
    WCHAR wide[8];
    char text[8];
    struct Case {
        const char *what;
        int result;
        DWORD error;
    };
    // Reads the last error directly after the call and keeps it with the result. All rows below
    // are built before the first is checked, so a later call would otherwise overwrite the error
    // of an earlier one.
    auto mb = [&](UINT page, DWORD flags, const char *in, int length, WCHAR *out, int room) {
        SetLastError(0);
        int result = MultiByteToWideChar(page, flags, in, length, out, room);
        return Case{"", result, GetLastError()};
    };
    auto wc = [&](UINT page, DWORD flags, const WCHAR *in, int length, char *out, int room) {
        SetLastError(0);
        int result = WideCharToMultiByte(page, flags, in, length, out, room, nullptr, nullptr);
        return Case{"", result, GetLastError()};
    };
    // Each row has one wrong argument and otherwise valid ones, so the error can only come from
    // that argument. The flags value 3 joins MB_PRECOMPOSED (1) and MB_COMPOSITE (2), which
    // exclude each other.
    const struct {
        const char *what;
        Case seen;
        DWORD error;
    } cases[] = {
        {"null input", mb(1252, 0, nullptr, 3, wide, 8), ERROR_INVALID_PARAMETER},
        {"zero length", mb(1252, 0, "abc", 0, wide, 8), ERROR_INVALID_PARAMETER},
        {"null output with room", mb(1252, 0, "abc", 3, nullptr, 8), ERROR_INVALID_PARAMETER},
        {"negative room", mb(1252, 0, "abc", 3, wide, -1), ERROR_INVALID_PARAMETER},
        {"unknown page", mb(kUnknownPage, 0, "abc", 3, wide, 8), ERROR_INVALID_PARAMETER},
        {"unknown flag", mb(1252, 0x100, "abc", 3, wide, 8), ERROR_INVALID_FLAGS},
        {"composite and precomposed", mb(1252, 3, "abc", 3, wide, 8), ERROR_INVALID_FLAGS},
        {"UTF-8 precomposed", mb(CP_UTF8, MB_PRECOMPOSED, "abc", 3, wide, 8), ERROR_INVALID_FLAGS},
        {"wide null input", wc(1252, 0, nullptr, 3, text, 8), ERROR_INVALID_PARAMETER},
        {"wide zero length", wc(1252, 0, u"abc", 0, text, 8), ERROR_INVALID_PARAMETER},
        {"wide null output", wc(1252, 0, u"abc", 3, nullptr, 8), ERROR_INVALID_PARAMETER},
        {"wide unknown page", wc(kUnknownPage, 0, u"abc", 3, text, 8), ERROR_INVALID_PARAMETER},
        {"wide unknown flag", wc(1252, 0x1, u"abc", 3, text, 8), ERROR_INVALID_FLAGS},
        {"wide error flag outside UTF-8", wc(1252, kWcErrInvalidChars, u"abc", 3, text, 8), ERROR_INVALID_FLAGS},
        {"UTF-8 other flag", wc(CP_UTF8, 0x400, u"abc", 3, text, 8), ERROR_INVALID_FLAGS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(0, c.seen.result) << c.what;
        EXPECT_EQ(c.error, c.seen.error) << c.what;
    }
}

} // namespace
