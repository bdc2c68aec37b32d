// The rules of the common layer: one policy for ill-formed UTF-8 and
// unpaired surrogates (with the byte a refusal blames), A-Z folding only,
// the parent of a name, the step a search-order byte selects.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qmcommon/ascii.h"
#include "qmcommon/directory_settings.h"
#include "qmcommon/names.h"
#include "qmcommon/search_order.h"
#include "qmcommon/utf_string.h"

namespace {

using qmcommon::IllFormed;
using qmcommon::Unpaired;

TEST(CommonUtf, IllFormedUtf8IsOneReplacementPerMaximalPart)
{
    const struct {
        const char *utf8;
        std::u16string wide;
    } cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC", u"a\u00E9\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},              // overlong: no lead byte at all
        {"ab\xE2\x82", u"ab\uFFFD"},                // cut short: one part
        {"\xE2\x28\xA1", u"\uFFFD(\uFFFD"},         // broken by a byte that starts again
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},    // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // beyond U+10FFFF
        {"\xF0\x9F\x98", u"\uFFFD"},
        {"\xFF", u"\uFFFD"},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(one.utf8);
        EXPECT_EQ(qmcommon::WideFromUtf8<char16_t>(one.utf8), one.wide);
    }
}

TEST(CommonUtf, ARefusalBlamesTheByteThatCannotGoOn)
{
    // The first byte that is no continuation byte where one was due, else
    // the first byte of the sequence.
    const struct {
        std::string utf8;
        bool whole;
        size_t fault;
    } cases[] = {
        {"abc\xC3\xA9", true, 0},
        {std::string("a\0b", 3), true, 0},
        {"\xC0\xAF", false, 0},
        {"ab\xE2\x82", false, 2},
        {"x\xE2\x41", false, 2},
        {"\xE0\x80\x41", false, 2},
        {"\xED\xA0\x80", false, 0},
        {"\xF4\x90\x80\x80", false, 0},
        {"ok\x80", false, 2},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(one.utf8);
        std::u16string out = u"left over";
        size_t fault = 99;
        EXPECT_EQ(qmcommon::WideFromUtf8(one.utf8, out, &fault), one.whole);
        if (one.whole) {
            EXPECT_EQ(qmcommon::Utf8FromWide(out, Unpaired::Refuse), one.utf8);
        } else {
            EXPECT_EQ(fault, one.fault);
            EXPECT_EQ(out, u"");
        }
    }
}

TEST(CommonUtf, UnpairedSurrogatesAsThePolicySays)
{
    const struct {
        std::u16string wide;
        std::string replaced, kept;
    } cases[] = {
        {std::u16string{0xD800, u'x'}, "\xEF\xBF\xBDx", "\xED\xA0\x80x"},
        {std::u16string{u'x', 0xDC00}, "x\xEF\xBF\xBD", "x\xED\xB0\x80"},
        {std::u16string{0xDBFF}, "\xEF\xBF\xBD", "\xED\xAF\xBF"},
        {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD", "\xED\xB0\x80\xED\xA0\x80"},
    };
    for (const auto &one : cases) {
        EXPECT_EQ(qmcommon::Utf8FromWide(one.wide, Unpaired::Replace), one.replaced);
        EXPECT_EQ(qmcommon::Utf8FromWide(one.wide, Unpaired::Keep), one.kept);
        std::string out = "left over";
        EXPECT_FALSE(qmcommon::Utf8FromWide(one.wide.data(), one.wide.size(), Unpaired::Refuse, out));
        EXPECT_EQ(out, "");
    }
    // A pair is one character, whatever the policy.
    const std::u16string pair = u"\U00010000\U0010FFFF";
    for (Unpaired policy : {Unpaired::Replace, Unpaired::Keep, Unpaired::Refuse})
        EXPECT_EQ(qmcommon::Utf8FromWide(pair, policy), "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
}

TEST(CommonUtf, EveryCodePointGoesThereAndBack)
{
    for (uint32_t point = 0; point <= 0x10FFFF; ++point) {
        if (qmcommon::IsSurrogate(point)) continue;
        char bytes[4] = {};
        const uint32_t count = qmcommon::EncodeUtf8(point, bytes);
        const auto step = qmcommon::NextUtf8(reinterpret_cast<const unsigned char *>(bytes),
                                             reinterpret_cast<const unsigned char *>(bytes) + count);
        ASSERT_EQ(step.point, point);
        ASSERT_EQ(step.taken, count);
        char16_t units[2] = {};
        const uint32_t unit_count = qmcommon::EncodeUtf16(point, units);
        uint32_t back = 0;
        ASSERT_EQ(qmcommon::NextUtf16(units, units + unit_count, &back), unit_count);
        ASSERT_EQ(back, point);
    }
}

TEST(CommonAscii, FoldsAToZAndNothingElse)
{
    EXPECT_EQ(qmcommon::FoldedAscii(std::string("AZaz@[`{09\xC3\x89")), "azaz@[`{09\xC3\x89");
    EXPECT_EQ(qmcommon::FoldedAscii(std::u16string(u"CN=\u00C9T\u00C9")), u"cn=\u00C9t\u00C9");
    EXPECT_TRUE(qmcommon::EqualFoldedAscii(std::u16string(u"OU=Sales"), std::u16string(u"ou=SALES")));
    EXPECT_FALSE(qmcommon::EqualFoldedAscii(std::u16string(u"\u00E9"), std::u16string(u"\u00C9")));
    EXPECT_EQ(qmcommon::CompareFoldedAscii(u"abc", u"ABC"), 0);
    EXPECT_LT(qmcommon::CompareFoldedAscii(u"ab", u"ABC"), 0);
    EXPECT_GT(qmcommon::CompareFoldedAscii(u"\u00E9", u"z"), 0);
    EXPECT_LT(qmcommon::CompareFoldedAscii(u"_", u"a"), 0); // 'a', not 'A', stands for both
    EXPECT_TRUE(qmcommon::StartsWithFoldedAscii(std::string("xLDAP://h"), 1, "ldap://"));
    EXPECT_FALSE(qmcommon::StartsWithFoldedAscii(std::string("LDA"), 0, "ldap://"));
}

TEST(CommonNames, TheParentIsTheTextAfterTheFirstDot)
{
    EXPECT_EQ(std::u16string(qmcommon::ParentOfName(u"CN=WS1.OU=Sales.O=Corp")), u"OU=Sales.O=Corp");
    EXPECT_EQ(qmcommon::ParentOfName(u"O=Corp"), nullptr);
    EXPECT_EQ(std::u16string(qmcommon::ParentOfName(u"CN=WS1.")), u"");
    EXPECT_EQ(std::u16string(qmcommon::ParentOfName(u"CN=a\\.b.O=Corp")), u"b.O=Corp"); // no escape
    EXPECT_EQ(qmcommon::ParentOfName(std::u16string(u"CN=WS1.OU=Sales.O=Corp")), u"OU=Sales.O=Corp");
    EXPECT_EQ(qmcommon::ParentOfName(std::u16string(u"O=Corp")), u"");
}

TEST(CommonSearchOrder, AByteSelectsItsFirstStep)
{
    const uint32_t expected[] = {0, SEARCH_STEP_OBJECT, SEARCH_STEP_GROUPS, SEARCH_STEP_OBJECT,
                                 SEARCH_STEP_CONTAINERS, SEARCH_STEP_OBJECT, SEARCH_STEP_GROUPS, SEARCH_STEP_OBJECT};
    for (uint32_t byte = 0; byte < 256; ++byte)
        EXPECT_EQ(qmcommon::StepOfByte(byte), expected[byte & 7]) << byte;
    EXPECT_EQ(qmcommon::StepAt(SEARCH_ORDER_DEFAULT, 0), SEARCH_STEP_OBJECT);
    EXPECT_EQ(qmcommon::StepAt(SEARCH_ORDER_DEFAULT, 2), SEARCH_STEP_CONTAINERS);
    EXPECT_EQ(qmcommon::StepAt(SEARCH_ORDER_DEFAULT, 3), 0u);
    EXPECT_STREQ(qmcommon::StepName(qmcommon::StepOfByte(0x06)), "groups");
    EXPECT_STREQ(qmcommon::StepName(0), "none");
}

TEST(CommonSettings, OneRowPerDirectorySetting)
{
    std::set<std::string> names;
    for (const qmcommon::DirectorySetting &setting : qmcommon::kDirectorySettings) {
        EXPECT_EQ(std::string(setting.name).rfind("QM_", 0), 0u) << setting.name;
        EXPECT_NE(std::string(setting.meaning), "");
        EXPECT_TRUE(names.insert(setting.name).second) << setting.name;
    }
    for (const char *name : {"QM_DIRECTORY", "QM_DIRECTORY_MAX_BYTES", "QM_LDAP_BIND_DN", "QM_LDAP_PASSWORD_FILE",
                             "QM_LDAP_SETTINGS"})
        EXPECT_EQ(names.count(name), 1u) << name;
}

} // namespace
