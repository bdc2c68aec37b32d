// The directory files' JSON reader: it takes what a JSON parser takes and
// refuses what it refuses, with the place of the first fault.
#include "directory_support.h"

namespace {

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override { DirSimUnloadAll(); }
    void TearDown() override
    {
        DirSimUnloadAll();
        ExpectDirectoryClosed();
    }
    static int32_t Load(const std::string &json) { return DirSimLoadJson(json.data(), json.size()); }
};

std::string Values(const std::string &object, const std::string &attribute)
{
    return ReadValues(QM_TEXT("T"), object, attribute);
}

TEST_F(ReaderTest, TakesJsonAsTheParserDoes)
{
    // A byte order mark, every escape, text beyond ASCII and beyond the
    // basic plane, numbers at the edges, white space of every kind.
    const std::string document =
        "\xEF\xBB\xBF{\t\"tree\" :\r\n\"T\",\"objects\":[{\"name\":\"CN=\\u00c9t\\u00E9\",\"attributes\":{"
        "\"Escapes\":\"q\\\"b\\\\s\\/\\b\\f\\n\\r\\t\",\"Wide\":[\"\xC3\xA9\xE2\x82\xAC\",\"\\ud83d\\ude00\"],"
        "\"Numbers\":[-0,0,4294967295,-2147483648],\"\\u0041ttr\":{\"syntax\":9,\"values\":[\"0A\"]}}}]}\n";
    ASSERT_EQ(0, Load(document)) << DirSimLastError();
    EXPECT_EQ("q\"b\\s/\b\f\n\r\t", Values("CN=\xC3\x89t\xC3\xA9", "Escapes"));
    EXPECT_EQ("\xC3\xA9\xE2\x82\xAC,\xF0\x9F\x98\x80", Values("cn=\xC3\x89t\xC3\xA9", "Wide"));
    EXPECT_EQ("0,0,4294967295,2147483648", Values("CN=\xC3\x89t\xC3\xA9", "Numbers"));
    EXPECT_EQ("0a", Values("CN=\xC3\x89t\xC3\xA9", "Attr"));

    // The text ends at a NUL, as a C string would.
    EXPECT_EQ(0, Load(std::string("{ \"tree\": \"U\" }\0{", 17))) << DirSimLastError();

    // Two objects of one name in one document: the later one stands.
    ASSERT_EQ(0, Load(R"({ "tree": "T", "objects": [ { "name": "CN=Same", "attributes": { "X": "first" } },
                                                      { "name": "cn=same", "attributes": { "X": "second" } } ] })"));
    EXPECT_EQ("second", Values("CN=SAME", "X"));
    TestContext context(QM_TEXT("T"));
    QMWCHAR out[QM_NAME_UNITS];
    ASSERT_EQ(0, NormalizeName(context.get(), QM_TEXT("CN=SAME"), out));
    EXPECT_EQ("cn=same", Narrow(out));
}

TEST_F(ReaderTest, RefusesWhatIsNotJsonAtItsPlace)
{
    // The words and place are the JSON parser's (the existing load tests
    // pin some); here the reader must refuse each, at line 1.
    const std::string cases[] = {
        "{ \"tree\": \"\xC0\x80\" }",         // an overlong form
        "{ \"tree\": \"\xED\xA0\x80\" }",     // a surrogate in UTF-8
        "{ \"tree\": \"\xF4\x90\x80\x80\" }", // beyond U+10FFFF
        "{ \"tree\": \"ab\xE2\x82\" }",        // cut short
        "{ \"tree\": \"\xFF\" }",              // no UTF-8 at all
        "{ \"tree\": \"\\udc00\" }",          // a lone low surrogate
        "{ \"tree\": \"\\ud800x\" }",         // a high one without its low one
        "{ \"tree\": \"a\tb\" }",              // a control character
        "{ \"tree\": \"\\x\" }",              // an unknown escape
        "{ \"tree\": \"T\", \"objects\": [ { \"name\": \"CN=A\", \"attributes\": { \"N\": 01 } } ] }",
        "{ \"tree\": \"T\", \"objects\": [ { \"name\": \"CN=A\", } ] }",
        "{ \"tree\": \"T\", \"objects\": [ { \"name\": \"CN=A\", \"partition\": tru } ] }",
        "{ \"tree\": \"T\", \"objects\": [ { \"name\": \"CN=A\" } ] ",
        "{ \"tree\": \"T\", \"objects\": [ { \"name\": \"CN=A\" } { \"name\": \"CN=B\" } ] }",
        "{ \"tree\": \"T\", \"max_values_per_part\": 1. }",
        "{ \"tree\": \"T\", \"_\": [ -, 1 ] }",
        std::string("{ \"tree\": \"T\"\0 }", 16),
        std::string("{ \"tree\": \"T\0\" }", 16),
    };
    for (const std::string &text : cases) {
        EXPECT_EQ(DIRSIM_ERR_LOAD, Load(text)) << text;
        const std::string message = DirSimLastError();
        EXPECT_EQ(0u, message.find("JSON text: line 1, column ")) << text << "\n" << message;
        EXPECT_NE(std::string::npos, message.find("syntax error while parsing")) << text << "\n" << message;
    }
    // A number too large for 64 bits is a number all the same, and not a
    // 32-bit one; neither is a fraction or an exponent.
    for (const char *number : {"18446744073709551616", "-9223372036854775809", "1E2", "0.5"}) {
        EXPECT_EQ(DIRSIM_ERR_LOAD, Load(std::string(R"({ "tree": "T", "objects": [ { "name": "CN=A",
            "attributes": { "N": { "syntax": 8, "values": [)") + number + "] } } } ] }"))
            << number;
        EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("32-bit range or not whole"))
            << number << ": " << DirSimLastError();
    }
    EXPECT_EQ(DIRSIM_ERR_LOAD, Load(R"({ "tree": "T", "max_values_per_part": -0 })"));
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("max_values_per_part")) << DirSimLastError();
}

} // namespace
