// The diagnostic trace: the placeholders, UTF-8, long lines, and the three
// sinks (a callback, QM_TRACE_FILE, stderr), switched safely across
// threads.
#include <cstring>
#include <string>
#include <vector>

#include "frame/trace.h"
#include "qmtest.h"
#include "sink_switching.h"
#include "trace_environment.h"

namespace {

void CollectLine(const char *line, void *user)
{
    static_cast<std::vector<std::string> *>(user)->push_back(line);
}

void DiscardLine(const char *, void *) {}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { QMSetTraceSink(CollectLine, &lines_); }
    void TearDown() override
    {
        QMSetTraceSink(nullptr, nullptr);
        ClearEnvironment("QM_TRACE_FILE");
    }

    std::string Last() const { return lines_.empty() ? "(no line)" : lines_.back(); }

    std::vector<std::string> lines_;
};

// True when the text is well-formed UTF-8.
bool IsUtf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (extra == 9 || i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

TEST_F(TraceTest, Placeholders)
{
    QMTrace(QM_TEXT("plain text\n"));
    EXPECT_EQ("plain text\n", Last());
    QMTrace(QM_TEXT("QMGetAttributeValue for %s: entered\n"), QM_TEXT("Group Membership"));
    EXPECT_EQ("QMGetAttributeValue for Group Membership: entered\n", Last());
    QMTrace(QM_TEXT("QMGetAttributeValue exit : 0x%X\n"), 0xFFFFFDA5u);
    EXPECT_EQ("QMGetAttributeValue exit : 0xFFFFFDA5\n", Last());
    QMTrace(QM_TEXT("exit : 0x%X\n"), 0x7Au);
    EXPECT_EQ("exit : 0x7A\n", Last());
    QMTrace(QM_TEXT("0x%X\n"), 0u);
    EXPECT_EQ("0x0\n", Last());
    QMTrace(QM_TEXT("Return from generate temporary hash : %u\n"), 4294967295u);
    EXPECT_EQ("Return from generate temporary hash : 4294967295\n", Last());
    QMTrace(QM_TEXT("%u%%\n"), 0u);
    EXPECT_EQ("0%\n", Last());
    QMTrace(QM_TEXT("\t%s and %s : %u 0x%X\n"), QM_TEXT("a"), QM_TEXT("b"), 10u, 10u);
    EXPECT_EQ("\ta and b : 10 0xA\n", Last());
    QMTrace(QM_TEXT("Found Policy : %s\n"), static_cast<const QMWCHAR *>(nullptr));
    EXPECT_EQ("Found Policy : (null)\n", Last());
    QMTrace(QM_TEXT("%s\n"), QM_TEXT(""));
    EXPECT_EQ("\n", Last());
}

// A placeholder that no trace text uses is shown as it stands and takes no
// argument.
TEST_F(TraceTest, UnknownPlaceholderIsShownAsItStands)
{
    QMTrace(QM_TEXT("%q then %s\n"), QM_TEXT("x"));
    EXPECT_EQ("%q then x\n", Last());
    QMTrace(QM_TEXT("ends in %"));
    EXPECT_EQ("ends in %", Last());
}

TEST_F(TraceTest, WideTextBecomesUtf8)
{
    const QMWCHAR umlaut[] = {u'B', 0x00FC, u'r', u'o', 0};
    QMTrace(QM_TEXT("%s\n"), umlaut);
    EXPECT_EQ("B\xC3\xBCro\n", Last());
    const QMWCHAR euro_and_tree[] = {0x20AC, 0xD83C, 0xDF33, 0};
    QMTrace(QM_TEXT("%s\n"), euro_and_tree);
    EXPECT_EQ("\xE2\x82\xAC\xF0\x9F\x8C\xB3\n", Last());
    // A surrogate without its partner becomes U+FFFD.
    const QMWCHAR lone[] = {0xD800, u'x', 0xDC00, 0};
    QMTrace(QM_TEXT("%s\n"), lone);
    EXPECT_EQ("\xEF\xBF\xBDx\xEF\xBF\xBD\n", Last());
    const QMWCHAR format[] = {0x00E9, u'%', u's', u'\n', 0};
    QMTrace(format, QM_TEXT("t"));
    EXPECT_EQ("\xC3\xA9t\n", Last());
}

// A line longer than the stack area is cut at a whole character and ends
// in "...\n"; nothing is written past the area.
TEST_F(TraceTest, LongLinesAreCutSafely)
{
    for (QMWCHAR unit : {static_cast<QMWCHAR>(u'a'), static_cast<QMWCHAR>(0x20AC)}) {
        for (size_t length : {1000u, 1017u, 1018u, 1019u, 1020u, 2000u, 5000u}) {
            SCOPED_TRACE(length);
            QmString text(length, unit);
            QMTrace(QM_TEXT("Found Object : %s\n"), text.c_str());
            const std::string line = Last();
            EXPECT_LT(line.size(), 1024u);
            EXPECT_EQ('\n', line.back());
            EXPECT_TRUE(IsUtf8(line));
            EXPECT_EQ(0u, line.find("Found Object : "));
        }
    }
    QmString fits(100, u'z');
    QMTrace(QM_TEXT("%s\n"), fits.c_str());
    EXPECT_EQ(std::string(100, 'z') + "\n", Last()) << "short lines are not cut";
    QmString cut(3000, u'z');
    QMTrace(QM_TEXT("%s tail %u\n"), cut.c_str(), 7u);
    EXPECT_EQ("...\n", Last().substr(Last().size() - 4));
    EXPECT_EQ(std::string::npos, Last().find("tail")) << "nothing after a piece that did not fit";
}

TEST_F(TraceTest, SinkReceivesItsUserWord)
{
    std::vector<std::string> other;
    QMSetTraceSink(CollectLine, &other);
    QMTrace(QM_TEXT("to the other\n"));
    QMSetTraceSink(CollectLine, &lines_);
    QMTrace(QM_TEXT("back\n"));
    EXPECT_EQ(std::vector<std::string>{"to the other\n"}, other);
    EXPECT_EQ(std::vector<std::string>{"back\n"}, lines_);
}

// With no callback, lines are appended to the file that QM_TRACE_FILE
// names.
TEST_F(TraceTest, TraceFileIsAppended)
{
    const std::string path = ScratchPath("trace_file.txt");
    {
        std::ofstream existing(path, std::ios::binary);
        existing << "earlier\n";
    }
    QMSetTraceSink(nullptr, nullptr);
    SetEnvironment("QM_TRACE_FILE", path);
    QMTrace(QM_TEXT("QMGetAttributeValue exit : 0x%X\n"), 122u);
    QMTrace(QM_TEXT("Found Policy : %s\n"), QM_TEXT("CN=P.O=Corp"));
    ClearEnvironment("QM_TRACE_FILE");
    EXPECT_EQ("earlier\nQMGetAttributeValue exit : 0x7A\nFound Policy : CN=P.O=Corp\n",
              FileText(path));
    EXPECT_TRUE(lines_.empty());
    std::remove(path.c_str());
}

// Lines traced on several threads while the sink is switched back and
// forth: each line reaches a whole sink, its callback with its own user
// word, and none is lost.
CountingSink g_first;
CountingSink g_second;

TEST_F(TraceTest, SinkSwitchesAreSafeAcrossThreads)
{
    ExpectSwitchesLoseNothing(
        [](bool first) {
            if (first) QMSetTraceSink(CountInto<const char *, &g_first>, &g_first);
            else QMSetTraceSink(CountInto<const char *, &g_second>, &g_second);
        },
        [](uint32_t i) { QMTrace(QM_TEXT("line %u\n"), i); }, g_first, g_second);
    QMSetTraceSink(DiscardLine, nullptr);
}

} // namespace
