// Directory files: the forms of values, trees side by side, and malformed
// documents refused whole with the place of the fault.
#include <thread>

#include "directory_support.h"

namespace {

// Fixture that hands JSON text to the loader, then checks either the values read back through a
// Reader or the text of DirSimLastError. The loaded trees are process-wide state, so tests start
// from an unloaded store and end by unloading it. Accepted documents are judged by ReadValues,
// which packs syntax and values into one string; refused ones by their return code and by pieces
// of the message, which has to be fetched on the thread that made the load.
class LoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears trees an earlier test in the same process may have left; without this, a "code
        // -632" expectation could meet a tree that is still loaded.
        DirSimUnloadAll();
        // Unloading comes first, then the part limit set through the control call goes back to 0.
        // With 0 a document's own "max_values_per_part" still takes effect, as the Beta tree shows
        // further down.
        DirSimSetMaxValuesPerPart(0);
    }
    void TearDown() override
    {
        // Runs after the test body has ended, so Reader and TestContext locals have already given
        // back their handles. Unloading closes no context or buffer, so a handle that a test
        // forgot still shows in the counters checked next.
        DirSimUnloadAll();
        ExpectDirectoryClosed();
    }
    // Passes the length explicitly, so the loader need not look for a terminator. An empty string
    // arrives as a non-null pointer with length 0, which is a different case from the null pointer
    // tried in DirectoryFilesFromDisk.
    static int32_t Load(const std::string &json) { return DirSimLoadJson(json.data(), json.size()); }
};

// The values of one attribute, or the read's code as text.
std::string ReadValues(const QMWCHAR *tree, const std::string &object, const std::string &attribute)
{
    // Inside this namespace the function hides the helper of the same name and parameters in
    // directory_support.h. The difference is the result: this one puts the syntax number in front,
    // so "8:42" and "2:42" tell a number from a string.
    Reader reader(tree);
    std::vector<Part> parts;
    const int32_t code = reader.ReadAll(object, {attribute}, parts);
    if (code != 0) return "code " + std::to_string(code);
    std::string out;
    // The comma depends on whether out already holds text. The values "deadbeef" and "" give
    // "deadbeef,", while a single empty value gives nothing after the colon.
    for (const std::string &value : ValuesOf(parts, attribute)) out += (out.empty() ? "" : ",") + value;
    // One attribute is requested, so the first attribute of the first part gives the syntax for
    // the whole read. The checks for emptiness guard the indexing and yield 0 when a successful
    // read brought no attribute.
    uint32_t syntax = parts.empty() || parts[0].empty() ? 0 : parts[0][0].syntax;
    return std::to_string(syntax) + ":" + out;
}

TEST_F(LoadTest, ValueFormsOfTheFile)
{
    // A value without "syntax" gets it from its JSON type: string 2, number 8, object 15, and an
    // array takes it from its elements. Syntaxes 1 and 9 are also written as strings, so they have
    // to be named explicitly.
    ASSERT_EQ(0, Load(R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": {
        "Bare String": "text",
        "Bare Number": -2,
        "Bare Policy": { "flags": 1, "target": "CN=P", "class": "C" },
        "Strings": ["a", "b"],
        "Numbers": [0, 4294967295, -2147483648],
        "Policies": [ { "flags": 3, "target": null, "class": "K" }, { "target": "CN=Q" } ],
        "Names": { "syntax": 1, "values": ["CN=G1", "CN=G2"] },
        "Hex": { "syntax": 9, "values": ["DEADbeef", ""] },
        "Explicit Number": { "syntax": 8, "values": [42] },
        "Explicit Policy": { "syntax": 15, "values": [ { "flags": 0, "class": null } ] },
        "comment": "kept as an attribute: attribute names are the directory's own" } } ] })"))
        << DirSimLastError();
    struct Case {
        const char *attribute;
        // Written as ReadValues returns it, the syntax, a colon, then the values. Negative numbers
        // come back as unsigned 32-bit: -2 reads as 4294967296 - 2 = 4294967294. A missing "flags"
        // reads as 0, and a null or missing target or class as "-".
        const char *expected;
    } cases[] = {
        {"Bare String", "2:text"},
        {"Bare Number", "8:4294967294"},
        {"Bare Policy", "15:1|CN=P|C"},
        {"Strings", "2:a,b"},
        {"Numbers", "8:0,4294967295,2147483648"},
        {"Policies", "15:3|-|K,0|CN=Q|-"},
        {"Names", "1:CN=G1,CN=G2"},
        {"Hex", "9:deadbeef,"},
        {"Explicit Number", "8:42"},
        {"Explicit Policy", "15:0|-|-"},
        {"comment", "2:kept as an attribute: attribute names are the directory's own"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, ReadValues(QM_TEXT("T"), "CN=A", c.attribute)) << c.attribute;
}

TEST_F(LoadTest, SyntaxErrorsNameLineAndColumn)
{
    struct Case {
        std::string text;
        // Lines and columns count from 1, and the column is that of the character that could not
        // be accepted. In the second case the text has 14 characters, so its unexpected end is at
        // column 15. "\r\n" counts as one line break.
        const char *place;
    } cases[] = {
        {"{\n  \"tree\": \"T\",\n  \"objects\": [ { \"name\": \"CN=A\" },, ]\n}",
         "line 3, column 35: syntax error while parsing value - unexpected ','; expected '[', '{', or a literal"},
        {"{ \"tree\": \"T\" ",
         "line 1, column 15: syntax error while parsing object - unexpected end of input; expected ',' or '}'"},
        {"", "line 1, column 1: syntax error while parsing value - unexpected end of input"},
        {"{\r\n\"tree\": 'T' }", "line 2, column 9: syntax error while parsing value - unexpected '''"},
        {"{ \"tree\": \"T\" } x",
         "line 1, column 17: syntax error while parsing value - unexpected 'x'; expected end of input"},
        {"{\n\n\n   @",
         "line 4, column 4: syntax error while parsing object key - unexpected '@'; expected string literal"},
        {"{ \"tree\" 1 }",
         "line 1, column 10: syntax error while parsing object separator - unexpected '1'; expected ':'"},
        {"{ \"tree\": \"T\", \"objects\": [ { \"name\": \"CN=A\" } {} ] }",
         "line 1, column 48: syntax error while parsing array - unexpected '{'; expected ',' or ']'"},
        {"{ \"tree\": \"a\tb\" }",
         "line 1, column 13: syntax error while parsing value - invalid string: control character U+0009 must be "
         "escaped"},
        {"{ \"tree\": \"\\q\" }", "line 1, column 13: syntax error while parsing value - invalid string: unknown escape"},
        {"{ \"tree\": \"\\u12\" }",
         "line 1, column 16: syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex "
         "digits"},
        {"{ \"tree\": \"\\udc00\" }", "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {"{ \"tree\": \"\xC3x\" }",
         "line 1, column 13: syntax error while parsing value - invalid string: ill-formed UTF-8"},
        {"{ \"tree\": \"T",
         "line 1, column 13: syntax error while parsing value - invalid string: missing closing quote"},
        {"{ \"tree\": nul }", "line 1, column 14: syntax error while parsing value - invalid literal"},
        {"{ \"tree\": -x }",
         "line 1, column 12: syntax error while parsing value - invalid number: unexpected 'x'; expected a digit"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DIRSIM_ERR_LOAD, Load(c.text)) << c.text;
        const std::string message = DirSimLastError();
        // Looks for the place anywhere in the message, so the loader may put other text, such as
        // the name of the source, before it.
        EXPECT_NE(std::string::npos, message.find(c.place)) << c.text << "\n" << message;
    }
}

TEST_F(LoadTest, ContentErrorsNameObjectAndAttribute)
{
    // One character over the limits of 256 for an object name and 32 for an attribute name.
    // NamesUpToTheirLimits holds the accepted side of the same boundaries, so a changed limit has
    // to be changed in both tests.
    const std::string name257(257, 'n');
    const std::string attribute33(33, 'a');
    struct Case {
        // The inside of the "objects" array, one or more objects separated by commas. The first
        // case holds a good object before the bad one, so the message has to say "object 1",
        // counting from 0.
        std::string objects;
        // Pieces that must each occur in the message, in no fixed order, which leaves the wording
        // between them free. Numbers are accepted from -2147483648 to 4294967295, so the two range
        // cases lie just one outside either end.
        std::vector<std::string> mentions;
    } cases[] = {
        {R"({ "name": "CN=A" }, { "name": "CN=B", "attributes": { "X": { "syntax": 3, "values": [] } } })",
         {"object 1", "\"CN=B\"", "attribute \"X\"", "unknown syntax"}},
        {R"({ "name": "CN=A", "attributes": { "N": { "syntax": 8, "values": ["1"] } } })",
         {"object 0", "\"CN=A\"", "attribute \"N\"", "value 0"}},
        {R"({ "name": "CN=A", "attributes": { "N": [1, 4294967296] } })",
         {"object 0", "attribute \"N\"", "value 1", "32-bit range"}},
        {R"({ "name": "CN=A", "attributes": { "N": -2147483649 } })", {"attribute \"N\"", "32-bit range"}},
        {R"({ "name": "CN=A", "attributes": { "N": 1.5 } })", {"attribute \"N\""}},
        {R"({ "name": "CN=A", "attributes": { "B": { "syntax": 9, "values": ["0g"] } } })",
         {"attribute \"B\"", "hex"}},
        {R"({ "name": "CN=A", "attributes": { "B": { "syntax": 9, "values": ["abc"] } } })",
         {"attribute \"B\"", "hex"}},
        {R"({ "name": ")" + name257 + R"(" })", {"object 0", "longer than 256"}},
        {R"({ "name": "CN=A", "attributes": { ")" + attribute33 + R"(": 1 } })",
         {"object 0", "longer than 32"}},
        {R"({ "attributes": { "X": 1 } })", {"object 0", "\"name\" missing"}},
        {R"({ "name": "" })", {"object 0", "empty name"}},
        {R"({ "name": 5 })", {"object 0", "\"name\""}},
        {R"({ "name": "CN=A", "partition": "yes" })", {"\"CN=A\"", "partition"}},
        {R"({ "name": "CN=A", "attributes": { "M": ["a", 1] } })", {"attribute \"M\"", "value 1", "wrong form"}},
        {R"({ "name": "CN=A", "attributes": { "E": [] } })", {"attribute \"E\"", "syntax"}},
        {R"({ "name": "CN=A", "attributes": { "T": true } })", {"attribute \"T\"", "wrong form"}},
        {R"({ "name": "CN=A", "attributes": { "P": [ { "flags": 1, "target": 7 } ] } })",
         {"attribute \"P\"", "value 0", "target"}},
        {R"({ "name": "CN=A", "attributes": { "P": [ { "flags": 1, "taget": "CN=X" } ] } })",
         {"attribute \"P\"", "taget"}},
        {R"({ "name": "CN=A", "attributes": { "V": { "syntax": 2, "values": "x" } } })",
         {"attribute \"V\"", "array"}},
        {R"({ "name": "CN=A", "attributes": { "V": { "values": ["x"] } } })",
         {"attribute \"V\"", "\"syntax\" missing"}},
        {R"({ "name": "CN=A", "attributes": { "V": { "syntax": 2, "values": [], "per_part": 2 } } })",
         {"attribute \"V\"", "per_part"}},
        {R"({ "name": "CN=A", "partiton": true })", {"\"CN=A\"", "partiton"}},
    };
    for (const Case &c : cases) {
        // Supplies a valid tree name and array around the fragment, so the refusal comes from the
        // objects and not from the document's own keys.
        const std::string document = R"({ "tree": "T", "objects": [ )" + c.objects + " ] }";
        EXPECT_EQ(DIRSIM_ERR_LOAD, Load(document)) << c.objects;
        const std::string message = DirSimLastError();
        for (const std::string &mention : c.mentions)
            EXPECT_NE(std::string::npos, message.find(mention))
                << c.objects << "\nmessage: " << message << "\nlacks: " << mention;
    }

    // Faults in the document's own keys.
    const struct {
        // Complete documents, loaded without the wrapping used above, since here the fault lies in
        // the top level itself.
        const char *document;
        const char *mention;
    } documents[] = {
        {R"({ "objects": [] })", "\"tree\" missing"},
        {R"({ "tree": "", "objects": [] })", "tree"},
        {R"({ "tree": "T", "objects": {} })", "\"objects\""},
        {R"({ "tree": "T", "max_values_per_part": -1 })", "max_values_per_part"},
        {R"({ "tree": "T", "trees": [] })", "unknown key \"trees\""},
        {R"([ { "tree": "T" } ])", "JSON object"},
    };
    for (const auto &d : documents) {
        EXPECT_EQ(DIRSIM_ERR_LOAD, Load(d.document)) << d.document;
        EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find(d.mention))
            << d.document << ": " << DirSimLastError();
    }
}

TEST_F(LoadTest, RefusedDocumentLeavesTheEarlierLoad)
{
    ASSERT_EQ(0, Load(R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": { "X": "old" } } ] })"));
    // Only the third object is faulty. The replacement of CN=A, the new CN=B, the part limit and a
    // fault rule for "*" come along in the same document, so a loader that applied things as it
    // read them would leave traces.
    EXPECT_EQ(DIRSIM_ERR_LOAD,
              Load(R"({ "tree": "T", "max_values_per_part": 1, "objects": [
                  { "name": "CN=A", "attributes": { "X": "new" } },
                  { "name": "CN=B", "attributes": { "X": "b" } },
                  { "name": "CN=C", "attributes": { "X": { "syntax": 99, "values": [] } } } ],
                  "faults": [ { "operation": "*", "code": -1 } ] })"));
    // One read covers two leftovers: a replaced CN=A would give "2:new", and a fault rule still in
    // force would give "code -1".
    EXPECT_EQ("2:old", ReadValues(QM_TEXT("T"), "CN=A", "X"));
    EXPECT_EQ("code -601", ReadValues(QM_TEXT("T"), "CN=B", "X"));
}

TEST_F(LoadTest, TreesSideBySideAndDocumentsThatAddToATree)
{
    ASSERT_EQ(0, Load(R"({ "tree": "Alpha", "objects": [
        { "name": "CN=A", "attributes": { "X": "alpha-a" } },
        { "name": "CN=Keep", "attributes": { "X": "keep" } } ] })"));
    ASSERT_EQ(0, Load(R"({ "tree": "Beta", "objects": [ { "name": "CN=A", "attributes": { "X": "beta-a" } } ] })"));
    // A second document for Alpha replaces CN=A (matched without regard to
    // case, taking the new spelling) and adds CN=New.
    ASSERT_EQ(0, Load(R"({ "tree": "ALPHA", "objects": [
        { "name": "cn=a", "attributes": { "Y": "replaced" } },
        { "name": "CN=New", "attributes": { "X": "new" } } ] })"));

    // Replacing an object drops its earlier attributes instead of merging them: X is gone, while Y
    // from the second document is found on the next line. The codes tell the cases apart: -603 for
    // a missing attribute, -601 for a missing object, -632 for an unknown tree.
    EXPECT_EQ("code -603", ReadValues(QM_TEXT("alpha"), "CN=A", "X"));
    EXPECT_EQ("2:replaced", ReadValues(QM_TEXT("alpha"), "CN=A", "Y"));
    EXPECT_EQ("2:keep", ReadValues(QM_TEXT("Alpha"), "CN=Keep", "X"));
    EXPECT_EQ("2:new", ReadValues(QM_TEXT("Alpha"), "CN=New", "X"));
    EXPECT_EQ("2:beta-a", ReadValues(QM_TEXT("Beta"), "CN=A", "X"));
    EXPECT_EQ("code -601", ReadValues(QM_TEXT("Beta"), "CN=New", "X"));
    EXPECT_EQ("code -632", ReadValues(QM_TEXT("Gamma"), "CN=A", "X"));

    TestContext context(QM_TEXT("Alpha"));
    QMWCHAR out[QM_NAME_UNITS];
    // Asks with the first document's spelling and expects the second's, which shows that the
    // stored name changed and that the answer is not an echo of the argument.
    ASSERT_EQ(0, NormalizeName(context.get(), QM_TEXT("CN=A"), out));
    EXPECT_EQ("cn=a", Narrow(out));

    // A later document's part limit holds for the whole tree.
    ASSERT_EQ(0, Load(R"({ "tree": "Beta", "max_values_per_part": 1,
        "objects": [ { "name": "CN=Two", "attributes": { "X": ["x0", "x1"] } } ] })"));
    // ReadValues joins the values of the parts and would hide how many there were, so the parts
    // are read directly here. With a limit of 1, the two values x0 and x1 need two parts.
    Reader reader(QM_TEXT("Beta"));
    std::vector<Part> parts;
    ASSERT_EQ(0, reader.ReadAll("CN=Two", {"X"}, parts));
    EXPECT_EQ(2u, parts.size());

    // The context on Alpha and the reader on Beta are still open at this point. Unloading is
    // allowed regardless, and they are released at the end of the test, before TearDown counts.
    DirSimUnloadAll();
    EXPECT_EQ("code -632", ReadValues(QM_TEXT("Alpha"), "CN=Keep", "X"));
}

TEST_F(LoadTest, NamesUpToTheirLimits)
{
    // "CN=" is 3 characters, and 3 + 253 = 256, the longest name accepted.
    const std::string name256 = "CN=" + std::string(253, 'x');
    const std::string attribute32(32, 'a');
    ASSERT_EQ(0, Load(R"({ "tree": "T", "objects": [ { "name": ")" + name256 +
                      R"(", "attributes": { ")" + attribute32 + R"(": 1 } } ] })"))
        << DirSimLastError();
    EXPECT_EQ("8:1", ReadValues(QM_TEXT("T"), name256, attribute32));
}

TEST_F(LoadTest, DirectoryFilesFromDisk)
{
    const std::string path = std::string(QM_TEST_DATA_DIR) + "/small_tree.json";
    ASSERT_EQ(0, DirSimLoadFile(path.c_str())) << DirSimLastError();
    EXPECT_EQ("1:CN=G1.O=Corp", ReadValues(QM_TEXT("CORP"), "CN=WS1.O=Corp", "Group Membership"));
    EXPECT_EQ("15:1|CN=Pkg.O=Corp|Container Package", ReadValues(QM_TEXT("CORP"), "O=Corp", "DM:Policy"));
    EXPECT_EQ("9:00ff10", ReadValues(QM_TEXT("CORP"), "CN=WS1.O=Corp", "Blob"));
    // The expected text "2:" fits both an attribute without values and one with a single empty
    // string, as ReadValues renders them alike.
    EXPECT_EQ("2:", ReadValues(QM_TEXT("CORP"), "CN=WS1.O=Corp", "Empty"));
    // The file's rule.
    EXPECT_EQ("code -603", ReadValues(QM_TEXT("CORP"), "CN=WS2.O=Corp", "DM:Search Type"));

    const std::string broken = std::string(QM_TEST_DATA_DIR) + "/broken_tree.json";
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadFile(broken.c_str()));
    const std::string message = DirSimLastError();
    EXPECT_NE(std::string::npos, message.find("broken_tree.json")) << message;
    EXPECT_NE(std::string::npos, message.find("line 5, column 5")) << message;

    const std::string missing = std::string(QM_TEST_DATA_DIR) + "/no_such_file.json";
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadFile(missing.c_str()));
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("no_such_file.json"));
    // A null path or null text is reported as an ordinary load error.
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadFile(nullptr));
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson(nullptr, 0));
}

TEST_F(LoadTest, LastErrorBelongsToTheCallingThread)
{
    // This text is well-formed JSON with a wrong type for "tree", while the other thread's "["
    // breaks off in mid-syntax. Two different faults are needed, or equal messages would prove
    // nothing.
    EXPECT_EQ(DIRSIM_ERR_LOAD, Load("{ \"tree\": 1 }"));
    const std::string mine = DirSimLastError();
    std::string theirs;
    std::thread other([&] {
        const std::string bad = "[";
        DirSimLoadJson(bad.data(), bad.size());
        // Copied on the thread that failed, because the message belongs to that thread and could
        // not be fetched from outside it.
        theirs = DirSimLastError();
    });
    // The join has to come before theirs is read below: the lambda writes it through a reference,
    // and only the join orders that write before the reads.
    other.join();
    EXPECT_EQ(mine, DirSimLastError());
    EXPECT_NE(mine, theirs);
    EXPECT_NE(std::string::npos, theirs.find("line 1")) << theirs;
}

TEST_F(LoadTest, CountersOfOpenContextsAndBuffers)
{
    EXPECT_EQ(0u, DirSimOpenContexts());
    const DirContext a = OpenDirectoryContext(), b = OpenDirectoryContext();
    DirBuffer x = 0, y = 0, z = 0;
    // The return codes are not looked at here; the count of 3 below shows that the allocations
    // succeeded.
    AllocateTransferBuffer(16, &x);
    AllocateTransferBuffer(16, &y);
    AllocateTransferBuffer(16, &z);
    EXPECT_EQ(2u, DirSimOpenContexts());
    EXPECT_EQ(3u, DirSimOpenBuffers());
    // Unloading does not close anything.
    DirSimUnloadAll();
    EXPECT_EQ(2u, DirSimOpenContexts());
    // Releases happen in another order than the allocations, with the middle buffer first. One of
    // three buffers and one of two contexts gone leaves 2 and 1.
    ReleaseTransferBuffer(y);
    CloseDirectoryContext(a);
    EXPECT_EQ(1u, DirSimOpenContexts());
    EXPECT_EQ(2u, DirSimOpenBuffers());
    // These handles are raw and have no Reader to release them, so the remaining ones must be
    // given back by hand before TearDown expects both counters at 0.
    ReleaseTransferBuffer(x);
    ReleaseTransferBuffer(z);
    CloseDirectoryContext(b);
}

} // namespace
