// qmutil report: what applies to a workstation and its user, in text, JSON
// and an HTML page rendered by a real browser (Debian's chromium, headless);
// a place that fails, an object that is missing, and --compare of two small
// directory files.
#include "tool_runner.h"

#if defined(QM_TEST_HAVE_ZLIB)
#include <zlib.h>
#endif

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

using nlohmann::json;

const std::string kWorkstation = "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp";
const std::string kUser = "CN=Alice.OU=East.OU=Sales.O=Corp";
// The container that holds kWorkstation. Expected names are put together as "CN=... ." + kLab, so
// the sample's Lab objects are spelled out in one place.
const std::string kLab = "OU=Lab.OU=East.OU=Sales.O=Corp";

// An exact match of bytes, line breaks and blanks included; the expected texts below use this to
// pin the layout of neighbouring lines. An empty part always matches.
bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A small tree T: the workstation W in OU=A.O=T, its group G, packages on
// OU=A and O=T. `extra` adds objects; `a_package` and `top_package` are the
// packages' "DM:Policy" values.
std::string SmallTree(const std::string &a_package, const std::string &top_package, const std::string &extra = "",
                      const std::string &groups = "\"CN=G.OU=A.O=T\"")
{
    // The text is joined without any escaping. `extra` must start with a comma, because the last
    // object before it has none. O=T gets its second reference, of class "Container Package", just
    // when `extra` names CN=Top Container Package.O=T, so trees without that object hold no
    // reference to it. The std::string around the choice is needed: two string literals cannot be
    // added.
    return R"({ "tree": "T", "objects": [
  { "name": "O=T", "attributes": { "DM:Policy": [
      { "flags": 1, "target": "CN=Top Package.O=T", "class": "Workstation Package" } )" +
           std::string(Contains(extra, "CN=Top Container Package.O=T")
                           ? R"(, { "flags": 1, "target": "CN=Top Container Package.O=T", "class": "Container Package" })"
                           : "") +
           R"( ] } },
  { "name": "OU=A.O=T", "attributes": { "DM:Policy": [
      { "flags": 1, "target": "CN=A Package.OU=A.O=T", "class": "Workstation Package" } ] } },
  { "name": "CN=W.OU=A.O=T", "attributes": {
      "Group Membership": { "syntax": 1, "values": [)" +
           groups + R"(] } } },
  { "name": "CN=G.OU=A.O=T", "attributes": { "Member": ["CN=W.OU=A.O=T"] } },
  { "name": "CN=A Package.OU=A.O=T", "attributes": { "DM:Policy": { "syntax": 15, "values": [ )" +
           a_package + R"( ] } } },
  { "name": "CN=Top Package.O=T", "attributes": { "DM:Policy": { "syntax": 15, "values": [ )" +
           top_package + R"( ] } } },
  { "name": "CN=Moved Policy.O=T", "attributes": { "Description": ["m"] } },
  { "name": "CN=Gained Policy.O=T", "attributes": { "Description": ["g"] } },
  { "name": "CN=Lost Policy.O=T", "attributes": { "Description": ["l"] } },
  { "name": "CN=Kept Policy.O=T", "attributes": { "Description": ["k"] } } )" +
           extra + R"( ] })";
}

// Writes a reference with flags 1, that is with bit 0 set; the report calls a policy turned off
// when that bit is clear. Both arguments go into the JSON as they are, so a quote in a name has to
// arrive already escaped.
std::string Reference(const std::string &target, const std::string &class_name)
{
    return R"({ "flags": 1, "target": ")" + target + R"(", "class": ")" + class_name + R"(" })";
}

// Gives a pointer into `subject`, or null when the class is not listed. The pointer lives no
// longer than the document, so callers keep the parsed JSON in a local variable and never pass a
// temporary.
const json *ClassOf(const json &subject, const std::string &policy_class)
{
    for (const json &entry : subject["classes"])
        if (entry["policy_class"] == policy_class) return &entry;
    return nullptr;
}

// ------------------------------------------------------------ the sample

// One row: a report of the sample, and what its text must hold.
struct TextCase {
    // The fields stand in the order in which the rows fill them; `before` comes last with an empty
    // default so that a row without a preparing command can leave it out.
    std::vector<std::string> arguments;
    std::vector<std::string> expected;
    std::vector<std::string> before = {}; // a command run first
};

// The rows share one cache and depend on their order: the first finds it empty and fills it, the
// second must read what the first stored, and the third has it overwritten by its `before`
// command.
TEST_F(ToolTest, ReportOfTheSampleInText)
{
    const std::vector<TextCase> cases = {
        // The workstation: the search policy discovered (the cache is
        // empty), the first policy from the Lab's group, three in all.
        {{"report", kWorkstation},
         {"Workstation " + kWorkstation + "\n  in the directory: yes\n",
          "    order    groups, object, containers (02 01 04 00)\n    ceiling  OU=Sales.O=Corp\n"
          "    source   discovered in the directory now, and cached\n"
          "    held by  O=Corp\n             CN=Corp Search Policy.O=Corp\n",
          "    \"Workstation Policy\"\n      first  CN=Lab Desktop Policy." + kLab +
              "\n             from group CN=Lab Machines." + kLab + "\n",
          "      all    3 (0 ERROR_SUCCESS)\n",
          "           from container OU=Sales.O=Corp\n           package CN=Sales Workstation Package.OU=Sales.O=Corp\n",
          "    \"Printer Policy\"\n      first  CN=Sales Printer Policy.OU=Sales.O=Corp\n",
          "  scheduled actions: 3 (0 ERROR_SUCCESS)\n    1. CN=Lab Reimage." + kLab + "\n",
          "  failed places: none\n"}},
        // The second report finds the search policy in the cache, and tells
        // which container holds it from a discovery in a private cache; the
        // user has an entry of its own, discovered now.
        {{"report", kWorkstation, "--user", kUser},
         {"    source   the cache\n    held by  O=Corp\n             CN=Corp Search Policy.O=Corp\n",
          "User " + kUser + "\n  in the directory: yes\n  search policy, user scope:\n",
          "    \"User Policy\"\n      first  CN=Sales User Policy.OU=Sales.O=Corp\n"
          "             from group CN=Sales Staff.OU=Sales.O=Corp\n",
          "        2. CN=East User Policy.OU=East.OU=Sales.O=Corp\n           from container OU=East.OU=Sales.O=Corp\n",
          "  scheduled actions: 1 (0 ERROR_SUCCESS)\n    1. CN=Sales Login Script.OU=Sales.O=Corp\n"}},
        // A cached search policy of another branch: the lookups search with
        // it, and the report says what the directory gives instead.
        {{"report", kWorkstation},
         {"    order    containers, groups, object (04 02 01 00)\n"
          "    ceiling  OU=Build.OU=Engineering.O=Corp\n    source   the cache\n"
          "    held by  not known: the directory now gives another one, which\n"
          "             lookups take after qmutil forget --scope workstation:\n"
          "      order    groups, object, containers (02 01 04 00)\n      ceiling  OU=Sales.O=Corp\n"
          "      held by  O=Corp\n"},
         {"cache", "CN=Build7.OU=Agents.OU=Build.OU=Engineering.O=Corp", "--scope", "workstation"}},
    };
    for (const TextCase &test : cases) {
        if (!test.before.empty()) {
            // Fatal, because without this command the cache would still hold the workstation's own
            // search policy and the row's expectations would fail for a misleading reason.
            ASSERT_EQ(Run(test.before).status, 0);
        }
        ToolRun run = Run(test.arguments);
        EXPECT_EQ(run.status, 0) << Shown(run);
        // Each part is looked for on its own, so the order of the parts in the output is not
        // checked; lines that must follow each other are therefore written as one part.
        for (const std::string &part : test.expected) EXPECT_TRUE(Contains(run.out, part)) << part << Shown(run);
        std::istringstream lines(run.out);
        std::string line;
        // getline takes the line break away, so it does not count towards the width of 80 and does
        // not trip the check of the characters.
        while (std::getline(lines, line)) {
            EXPECT_LE(line.size(), 80u) << line;
            // Tabs, carriage returns and escape sequences fail here too. Bytes from 0x80 up fail
            // whether char is signed or not: they are either negative, below 0x20, or not below
            // 0x7f.
            for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line; // plain ASCII, no colour codes
        }
    }
}

TEST_F(ToolTest, ReportOfTheSampleInJson)
{
    // The first command of this test, run on an empty cache: the source "discovered" expected
    // below depends on that.
    ToolRun run = Run({"report", kWorkstation, "--user", kUser, "--json"});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const json document = run.Json();
    ASSERT_EQ(document["subjects"].size(), 2u) << run.out;
    // The subjects stand in a fixed order, the object of the command first and the --user object
    // second; the indices in this test rely on it.
    const json &workstation = document["subjects"][0];
    EXPECT_EQ(workstation["role"], "workstation");
    EXPECT_EQ(workstation["object_check"]["in_directory"], true);
    EXPECT_EQ(workstation["search_policy"]["source"], "discovered");
    EXPECT_EQ(workstation["search_policy"]["container"], "O=Corp");
    EXPECT_EQ(workstation["search_policy"]["ceiling"], "OU=Sales.O=Corp");
    // The JSON lists all four places of the order with the closing "none", where the text prints
    // three names and shows the fourth as 00 in the brackets.
    EXPECT_EQ(workstation["search_policy"]["order"], json({"groups", "object", "containers", "none"}));
    const json *desktop = ClassOf(workstation, "Workstation Policy");
    // Fatal, as the pointer is followed in the next line.
    ASSERT_NE(desktop, nullptr) << run.out;
    EXPECT_EQ((*desktop)["first"]["policy"], "CN=Lab Desktop Policy." + kLab);
    // Compares the whole object, so an additional member would fail as well. The place is where
    // the reference to the package was found, here a group; the package is what holds the
    // reference to the policy.
    EXPECT_EQ((*desktop)["first"]["from"],
              json({{"kind", "group"}, {"place", "CN=Lab Machines." + kLab},
                    {"package", "CN=Lab Workstation Package." + kLab}}));
    // The size is settled before index 2 is read, because reading past the end of a const JSON
    // array is not checked by the library.
    ASSERT_EQ((*desktop)["all"]["policies"].size(), 3u);
    EXPECT_EQ((*desktop)["all"]["policies"][2]["from"]["place"], "OU=Sales.O=Corp");
    EXPECT_NE(ClassOf(workstation, "Printer Policy"), nullptr);
    EXPECT_EQ(ClassOf(workstation, "Scheduled Action"), nullptr); // they have a list of their own
    ASSERT_EQ(workstation["scheduled_actions"]["actions"].size(), 3u);
    // The third and last action comes from OU=Sales, the ceiling, which shows that the search goes
    // on up to the ceiling and includes it.
    EXPECT_EQ(workstation["scheduled_actions"]["actions"][2]["name"], "CN=Weekly Cleanup.OU=Sales.O=Corp");
    // The walk: the group wins the desktop policy, OU=Sales (the ceiling)
    // the printer policy; O=Corp lies above the ceiling.
    const json &walk = workstation["walk"];
    // Must hold before walk[0] and walk.back() are used; both need at least one entry.
    ASSERT_FALSE(walk.empty());
    // The walk follows the search order. Groups come first in it, so entry 0 is a group, and
    // containers come last, so the final entry is the outermost container searched.
    EXPECT_EQ(walk[0]["kind"], "group");
    EXPECT_EQ(walk[0]["first_of"], json({"Workstation Policy"}));
    EXPECT_EQ(walk.back()["name"], "OU=Sales.O=Corp");
    EXPECT_EQ(walk.back()["ceiling"], true);
    EXPECT_EQ(walk.back()["first_of"], json({"Printer Policy"}));
    // Containers beyond the ceiling are kept out of the walk and listed apart, so a reader can see
    // that O=Corp was left out on purpose.
    EXPECT_EQ(workstation["above_ceiling"], json({"O=Corp"}));
    EXPECT_TRUE(workstation["failures"].empty());

    const json &user = document["subjects"][1];
    EXPECT_EQ(user["role"], "user");
    EXPECT_EQ(user["scope"], "user");
    EXPECT_EQ(user["package_class"], "User Package");
    const json *user_policy = ClassOf(user, "User Policy");
    ASSERT_NE(user_policy, nullptr) << run.out;
    EXPECT_EQ((*user_policy)["first"]["policy"], "CN=Sales User Policy.OU=Sales.O=Corp");
    // Two policies: the one from the group Sales Staff, which is also the first, and the one from
    // the container OU=East.
    EXPECT_EQ((*user_policy)["all"]["policies"].size(), 2u);
}

// ---------------------------------------------------------- in a browser

#if defined(QM_TEST_HAVE_ZLIB)
// The pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced), or
// none when it cannot be decoded.
std::vector<uint32_t> PngPixels(const std::string &png, uint32_t &width, uint32_t &height)
{
    // Every early return below hands back this vector while it is still empty, which is how
    // callers recognise a failure. Width and height may already be set by then, so they say
    // nothing about success.
    std::vector<uint32_t> pixels;
    // The fixed eight bytes at the start of each PNG file; the size test keeps the comparison from
    // matching against a shorter text.
    if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return pixels;
    // Reads four bytes, highest first, as PNG stores its numbers. The step through uint8_t matters
    // where char is signed: a byte of 0x80 or more would otherwise be widened with its sign and
    // spoil the upper bits.
    auto number = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24 |
               static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(png[at + 3]));
    };
    std::string compressed;
    uint32_t channels = 0;
    // A chunk is a length, a type, the data and a checksum, four bytes each apart from the data,
    // hence the 12. An IHDR at offset 8 with 13 bytes of data is followed by the next chunk at 8 +
    // 12 + 13 = 33.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = number(at);
        const std::string type = png.substr(at + 4, 4);
        // A chunk that claims more data than the file has means a cut-off picture; checked before
        // any of its data is read.
        if (at + 12 + length > png.size()) return pixels;
        if (type == "IHDR") {
            width = number(at + 8);
            height = number(at + 12);
            const uint8_t depth = static_cast<uint8_t>(png[at + 16]), colour = static_cast<uint8_t>(png[at + 17]);
            // The data starts at at + 8, so depth, colour type and interlacing are its bytes 8, 9
            // and 12. Palettes, grey pictures, 16-bit samples and interlaced rows are turned down,
            // because the code below unpacks whole 8-bit samples row by row.
            if (depth != 8 || (colour != 2 && colour != 6) || png[at + 20] != 0) return pixels;
            channels = colour == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            // The compressed picture may be split over several IDAT chunks at arbitrary points.
            // They form one zlib stream and have to be joined before it can be unpacked.
            compressed += png.substr(at + 8, length);
        }
        // Unknown chunks are passed over in the same way, and the checksum is skipped without
        // being compared.
        at += 12 + length;
    }
    // Zero channels means that no IHDR was seen; without it there is no size to unpack to.
    if (channels == 0 || width == 0 || height == 0) return pixels;
    const size_t stride = static_cast<size_t>(width) * channels;
    // Each row has one filter byte in front of its samples. At 1280 by 1600 in RGB that is 3841
    // bytes a row and 6,145,600 in all.
    std::vector<uint8_t> raw((stride + 1) * height);
    uLongf raw_size = static_cast<uLongf>(raw.size());
    // uncompress takes the room available in raw_size and leaves the number of bytes written
    // there. A stream that ends early can still give Z_OK, so the size is compared too.
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef *>(compressed.data()),
                   static_cast<uLong>(compressed.size())) != Z_OK ||
        raw_size != raw.size())
        return pixels;
    // The row above the first one counts as zeros, as the PNG filters demand.
    std::vector<uint8_t> previous(stride, 0), row(stride);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t *in = &raw[y * (stride + 1) + 1];
        // Undoes the filter byte by byte, from left to right, because later bytes are predicted
        // from the ones already restored in the same row.
        for (size_t x = 0; x < stride; ++x) {
            // The neighbours are the same sample of the pixel to the left (a), of the pixel above
            // (b) and of the one above to the left (c). They lie a whole pixel back, not one byte,
            // and count as 0 beyond the left edge.
            const int a = x >= channels ? row[x - channels] : 0, b = previous[x],
                      c = x >= channels ? previous[x - channels] : 0;
            int predicted = 0;
            switch (filter) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            // Worked out in int, so the sum may pass 255: 200 and 100 give 150.
            case 3: predicted = (a + b) / 2; break;
            case 4: {
                // The Paeth predictor takes the neighbour nearest to a + b - c. With a = 100, b =
                // 50 and c = 60, p is 90 and the distances are 10, 40 and 30, so a is taken. The
                // order of the comparisons settles ties: a before b before c, as the encoder does.
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            // Filter 0 stores the samples unchanged, so nothing is added.
            default: break;
            }
            // The sum is taken modulo 256 by the cast: a stored 250 with a prediction of 10 gives
            // 4.
            row[x] = static_cast<uint8_t>(in[x] + predicted);
        }
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t *p = &row[x * channels];
            // Packs a pixel as 0xRRGGBB, the form in which the test compares its colours; the
            // alpha sample of an RGBA picture is dropped.
            pixels.push_back(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
        }
        // The next row is predicted from restored samples, so it is `row` that is kept, not the
        // filtered input.
        previous = row;
    }
    return pixels;
}

#endif

// For the tests that need a real browser; where there is none they are skipped instead of failing,
// and the remaining report tests run without it.
class ReportBrowserTest : public ToolTest {
protected:
    void SetUp() override
    {
        // Comes first, so that the base fixture is set up in full even when the test is then
        // skipped.
        ToolTest::SetUp();
        // The shell's own lookup answers with a status other than 0 when no chromium is on the
        // path. A skip during SetUp also keeps the test body from running.
        if (std::system("command -v chromium >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it): the HTML page is not rendered";
    }

    // Runs headless chromium on the page, bounded in time; its output.
    std::string Chromium(const std::string &options, const std::string &page)
    {
        return RunChromium(folder_, options, page);
    }
};

// Checks the page at three stages: the file as written, the document as the browser has parsed it,
// and the picture it paints.
TEST_F(ReportBrowserTest, PageRendersTheNamesClassesAndWinners)
{
    const std::string page = Path("report.html");
    ToolRun run = Run({"report", kWorkstation, "--user", kUser, "--html", page});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const std::string html = ReadWhole(page);
    // Self-contained: nothing to fetch, no script.
    EXPECT_FALSE(Contains(html, "<script")) << html;
    EXPECT_FALSE(Contains(html, "http://") && !Contains(html, "xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_FALSE(Contains(html, "https://"));
    EXPECT_FALSE(Contains(html, "<link"));

    // The tree as the browser serialises it after parsing; text lost to broken markup in the file
    // would be missing or out of shape here.
    const std::string dom = Chromium("--dump-dom", page);
    for (const std::string &part :
         {std::string("Workstation Policy"), std::string("Printer Policy"), std::string("User Policy"),
          "CN=Lab Desktop Policy." + kLab, std::string("CN=Sales User Policy.OU=Sales.O=Corp"),
          "group CN=Lab Machines." + kLab, std::string("FIRST Workstation Policy comes from here"),
          std::string("FIRST Printer Policy comes from here"), std::string("FIRST User Policy comes from here"),
          std::string("not searched: above the ceiling"), std::string("CN=Weekly Cleanup.OU=Sales.O=Corp")})
        EXPECT_TRUE(Contains(dom, part)) << part;
    EXPECT_TRUE(Contains(dom, "<svg")) << dom.substr(0, 2000);

    const std::string picture = Path("report.png");
    // The window size fixes the picture's size, and the pixel count expected below, 1280 times
    // 1600, must be changed along with it.
    Chromium("--screenshot='" + picture + "' --window-size=1280,1600", page);
#if !defined(QM_TEST_HAVE_ZLIB)
    // Without zlib to decode it: much larger than a blank page's picture.
    WriteWhole(Path("blank.html"), "<!DOCTYPE html><html><body></body></html>");
    Chromium("--screenshot='" + Path("blank.png") + "' --window-size=1280,1600", Path("blank.html"));
    EXPECT_GT(ReadWhole(picture).size(), 20 * ReadWhole(Path("blank.png")).size());
#else
    uint32_t width = 0, height = 0;
    const std::vector<uint32_t> pixels = PngPixels(ReadWhole(picture), width, height);
    // Covers both failures at once: an undecodable picture gives no pixels at all, and one of
    // another size gives a different count than 2,048,000.
    ASSERT_EQ(pixels.size(), 1280u * 1600u) << "the screenshot cannot be decoded";
    std::set<uint32_t> colours(pixels.begin(), pixels.end());
    size_t white = 0;
    // The comparison adds 1 for each pure white pixel and 0 otherwise.
    for (uint32_t pixel : pixels) white += pixel == 0xFFFFFF;
    // Text, tables and the drawing: many colours, and not mostly empty.
    EXPECT_GT(colours.size(), 50u);
    // Multiplies before dividing, since 97 / 100 alone would be 0 in whole numbers. Of 2,048,000
    // pixels fewer than 1,986,560 may be white.
    EXPECT_LT(white, pixels.size() * 97 / 100);
    EXPECT_GT(std::count(pixels.begin(), pixels.end(), 0xFFF3C4u), 100); // a winner's box or cell
#endif
}

TEST_F(ReportBrowserTest, DirectoryTextIsEscapedOnThePage)
{
    // A policy whose name holds markup: the page shows it as text.
    const std::string name = "CN=<i>Kept</i> & \"Policy\".O=T";
    // The quotes in the name are escaped twice: once for C++ and once for the JSON file, into
    // which Reference puts the name untouched. The last empty string leaves the workstation
    // without a group.
    WriteWhole(Path("markup.json"),
               SmallTree(Reference("CN=<i>Kept</i> & \\\"Policy\\\".O=T", "Desktop Policy"), "", "", ""));
    const std::string page = Path("markup.html");
    ToolRun run = Run({"report", "CN=W.OU=A.O=T", "--directory", Path("markup.json"), "--html", page});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const std::string html = ReadWhole(page);
    // Looks at the file itself, before a browser could repair or reinterpret anything.
    EXPECT_FALSE(Contains(html, "<i>")) << html;
    EXPECT_TRUE(Contains(html, "CN=&lt;i&gt;Kept&lt;/i&gt; &amp; &quot;Policy&quot;.O=T"));
    const std::string dom = Chromium("--dump-dom", page);
    EXPECT_FALSE(Contains(dom, "<i>")) << dom;
    // Stops before the quotes: a browser that serialises text escapes <, > and & but writes quotes
    // plainly, so the &quot; of the file does not come back.
    EXPECT_TRUE(Contains(dom, "CN=&lt;i&gt;Kept&lt;/i&gt; &amp;")) << dom;
}

// ------------------------------------------------------------ the faults

TEST_F(ToolTest, ReportNamesTheCodeOfAFailingPlaceAndAMissingObject)
{
    // The workstation's group is not in the directory; OU=A's package is
    // missing as well.
    WriteWhole(Path("faults.json"),
               SmallTree("", Reference("CN=Kept Policy.O=T", "Desktop Policy"), "", "\"CN=Ghost.OU=A.O=T\""));
    // SmallTree always writes the package object, so it is cut out of the finished text; the
    // reference on OU=A stays and now leads nowhere.
    std::string text = ReadWhole(Path("faults.json"));
    const std::string package =
        R"({ "name": "CN=A Package.OU=A.O=T", "attributes": { "DM:Policy": { "syntax": 15, "values": [  ] } } },)";
    // The literal must equal SmallTree's output to the character, including the two blanks that an
    // empty `a_package` leaves between the brackets. If the text were not found, erase would be
    // given npos and throw.
    ASSERT_TRUE(Contains(text, package));
    text.erase(text.find(package), package.size());
    WriteWhole(Path("faults.json"), text);

    ToolRun run = Run({"report", "CN=W.OU=A.O=T", "--directory", Path("faults.json")});
    // Places that fail do not make the question wrong: the object itself exists, so the status
    // stays 0 and the codes are listed in the report.
    EXPECT_EQ(run.status, 0) << Shown(run);
    EXPECT_TRUE(Contains(run.out, "  failed places:\n    group CN=Ghost.OU=A.O=T\n"
                                  "      not in the directory (-601 no such object)\n"))
        << Shown(run);
    EXPECT_TRUE(Contains(run.out, "    package CN=A Package.OU=A.O=T\n      not in the directory")) << Shown(run);
    // The search goes on past both failures and still reaches the policy of O=T.
    EXPECT_TRUE(Contains(run.out, "      first  CN=Kept Policy.O=T\n             from container O=T\n")) << Shown(run);

    ToolRun as_json = Run({"report", "CN=W.OU=A.O=T", "--directory", Path("faults.json"), "--json"});
    // Copied out, as the document returned by Json() is a temporary that is gone after this
    // statement.
    const json failures = as_json.Json()["subjects"][0]["failures"];
    ASSERT_FALSE(failures.empty()) << as_json.out;
    // The default order searches groups before containers, so the missing group is the first
    // failure and OU=A's package comes after it.
    EXPECT_EQ(failures[0]["place"], "CN=Ghost.OU=A.O=T");
    EXPECT_EQ(failures[0]["code"]["name"], "DIR_ERR_NO_SUCH_OBJECT");

    // Here the object asked for is itself missing, which makes it a doubtful question: a warning
    // and status 3, though the report is still written.
    ToolRun missing = Run({"report", "CN=Nobody.OU=A.O=T", "--directory", Path("faults.json")});
    EXPECT_EQ(missing.status, 3) << Shown(missing);
    EXPECT_TRUE(Contains(missing.out, "\n\nwarning: CN=Nobody.OU=A.O=T is not in the directory (-601 no such object)\n"))
        << Shown(missing);
    EXPECT_TRUE(Contains(missing.out, "Workstation CN=Nobody.OU=A.O=T\n  in the directory: no (-601 no such object)\n"))
        << Shown(missing);
    // Without --directory this runs on the sample, where the workstation exists. One missing
    // subject is enough for status 3, while each subject keeps its own finding.
    ToolRun missing_json =
        Run({"report", kWorkstation, "--user", "CN=Nobody.O=Corp", "--json"});
    EXPECT_EQ(missing_json.status, 3) << Shown(missing_json);
    EXPECT_EQ(missing_json.Json()["warnings"][0]["kind"], "object-not-in-directory");
    EXPECT_EQ(missing_json.Json()["subjects"][0]["object_check"]["in_directory"], true);
    EXPECT_EQ(missing_json.Json()["subjects"][1]["object_check"]["in_directory"], false);
}

// ------------------------------------------------------------- compare

TEST_F(ToolTest, CompareShowsGainedLostAndMovedPolicies)
{
    // Before: OU=A's package holds the moved and the lost policy. After:
    // the moved policy comes from O=T's package, OU=A's gives a new one,
    // and O=T holds a search policy (containers, then the object).
    WriteWhole(Path("before.json"),
               SmallTree(Reference("CN=Moved Policy.O=T", "Workstation Policy") + "," +
                             Reference("CN=Lost Policy.O=T", "Printer Policy"),
                         Reference("CN=Kept Policy.O=T", "Desktop Policy")));
    // Kept Policy stays in O=T's package in both files and so must not appear among the changes.
    // The object added through `extra` also makes SmallTree put the reference to it on O=T.
    WriteWhole(Path("after.json"),
               SmallTree(Reference("CN=Gained Policy.O=T", "Workstation Policy"),
                         Reference("CN=Kept Policy.O=T", "Desktop Policy") + "," +
                             Reference("CN=Moved Policy.O=T", "Workstation Policy"),
                         R"(, { "name": "CN=Top Container Package.O=T", "attributes": { "DM:Policy": [ )" +
                             Reference("CN=Top Search Policy.O=T", "Search Policy") +
                             R"( ] } }, { "name": "CN=Top Search Policy.O=T", "attributes": {
                                 "DM:Search Order": ["20"] } })"));

    ToolRun run = Run({"report", "CN=W.OU=A.O=T", "--directory", Path("before.json"), "--compare", Path("after.json"),
                       "--json"});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const json subject = run.Json()["subjects"][0];
    // One line for each difference of the search policies: first the order, then the container
    // that holds it. Before, no container holds one and the defaults apply.
    EXPECT_EQ(subject["search_policy"],
              json({"order object, groups, containers -> containers, object", "held by no container (the defaults) -> O=T"}));
    struct Expected {
        std::string change, list, policy_class, name;
    };
    // "first" is the winner alone, "all" the full list. Moved Policy won before from OU=A;
    // afterwards Gained Policy wins there and Moved Policy comes second from O=T. So it is lost as
    // the winner but merely moved in the full list, while Lost Policy is gone from both.
    const std::vector<Expected> expected = {
        {"lost", "first", "Workstation Policy", "CN=Moved Policy.O=T"},
        {"gained", "first", "Workstation Policy", "CN=Gained Policy.O=T"},
        {"moved", "all", "Workstation Policy", "CN=Moved Policy.O=T"},
        {"gained", "all", "Workstation Policy", "CN=Gained Policy.O=T"},
        {"lost", "first", "Printer Policy", "CN=Lost Policy.O=T"},
        {"lost", "all", "Printer Policy", "CN=Lost Policy.O=T"},
    };
    // Fatal, because the loop indexes both lists by the same number; it also rules out changes
    // beyond the six expected.
    ASSERT_EQ(subject["changes"].size(), expected.size()) << run.out;
    for (size_t i = 0; i < expected.size(); ++i) {
        const json &change = subject["changes"][i];
        EXPECT_EQ(change["change"], expected[i].change) << i;
        EXPECT_EQ(change["list"], expected[i].list) << i;
        EXPECT_EQ(change["policy_class"], expected[i].policy_class) << i;
        EXPECT_EQ(change["name"], expected[i].name) << i;
    }
    // Entry 2 is the moved policy, the change that has a place on both sides.
    EXPECT_EQ(subject["changes"][2]["before"][0]["place"], "OU=A.O=T");
    EXPECT_EQ(subject["changes"][2]["after"][0]["place"], "O=T");

    // The text says the same; the machine's cache is not touched.
    ToolRun text = Run({"report", "CN=W.OU=A.O=T", "--directory", Path("before.json"), "--compare", Path("after.json")});
    EXPECT_EQ(text.status, 0) << Shown(text);
    EXPECT_TRUE(Contains(text.out, "  moved   \"Workstation Policy\", all\n          CN=Moved Policy.O=T\n"
                                   "          was from container OU=A.O=T\n"
                                   "                   package CN=A Package.OU=A.O=T\n"
                                   "          now from container O=T\n"))
        << Shown(text);
    EXPECT_TRUE(Contains(text.out, "  search policy: order object, groups, containers -> containers, object\n"))
        << Shown(text);
    // The runs before this one in the test were all comparisons. Had one of them stored a search
    // policy, the cache of its scope would be marked as cached here.
    const json caches = Run({"show-cache", "--json"}).Json()["caches"];
    ASSERT_EQ(caches.size(), 2u);
    for (const json &cache : caches) EXPECT_EQ(cache["cache"]["cached"], false) << cache;

    // Nothing is loaded into a server that QM_DIRECTORY names.
    SetEnvironment("QM_DIRECTORY", "ldap://127.0.0.1:9/o=none????x-tree=T");
    // Without --directory the first side would come from QM_DIRECTORY. The command is refused with
    // status 1 and a message on standard error, apart from the warnings, which go to standard
    // output with status 3.
    ToolRun server = Run({"report", "CN=W.OU=A.O=T", "--compare", Path("after.json")});
    EXPECT_EQ(server.status, 1) << Shown(server);
    EXPECT_TRUE(Contains(server.err, "QM_DIRECTORY names a server")) << Shown(server);
}

} // namespace

namespace {

// Every reference of a package counts, not only the first or the last one
// (which is all that a read with QMGetAttributeValue brings back whole).
TEST_F(ToolTest, ReportTakesEveryPolicyClassOfAPackage)
{
    // Three references of different classes in one package: the middle one is the real test, since
    // it is neither the first nor the last. O=T's package is left empty so that everything found
    // comes from OU=A.
    WriteWhole(Path("classes.json"),
               SmallTree(Reference("CN=Moved Policy.O=T", "First Class") + "," +
                             Reference("CN=Gained Policy.O=T", "Middle Class") + "," +
                             Reference("CN=Lost Policy.O=T", "Last Class"),
                         ""));
    ToolRun run = Run({"report", "CN=W.OU=A.O=T", "--directory", Path("classes.json"), "--json"});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const json subject = run.Json()["subjects"][0];
    std::vector<std::string> classes;
    for (const json &entry : subject["classes"]) classes.push_back(entry["policy_class"]);
    // Also pins the order: the classes are listed as their references stand in the package.
    EXPECT_EQ(classes, (std::vector<std::string>{"First Class", "Middle Class", "Last Class"}));
    const json *middle = ClassOf(subject, "Middle Class");
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ((*middle)["first"]["policy"], "CN=Gained Policy.O=T");
    EXPECT_EQ((*middle)["first"]["from"]["place"], "OU=A.O=T");
}

} // namespace

namespace {

// ----------------------------------------------------- not applied, and why

const std::string kRetired = "CN=Lab Retired Policy.OU=Lab.OU=East.OU=Sales.O=Corp";

TEST_F(ToolTest, ReportListsWhatWasNotAppliedAndWhy)
{
    // Has to be set before the commands run. With time and host fixed, the line that tells when
    // and where the report was made can be compared word for word.
    SetEnvironment("SOURCE_DATE_EPOCH", "1767225600");
    SetEnvironment("QM_REPORT_HOST", "test-host");
    ToolRun text = Run({"report", kWorkstation, "--user", kUser});
    ASSERT_EQ(text.status, 0) << Shown(text);
    // One string across the heading and the start of the summary, so that nothing may come between
    // them.
    EXPECT_TRUE(Contains(text.out, "\nmade 2026-01-01T00:00:00Z on test-host\n\nsummary:\n  object       " +
                                       kWorkstation + "\n  user         " + kUser + "\n  applies      to the object:"))
        << text.out;
    EXPECT_TRUE(Contains(text.out, "      not applied:\n")) << text.out;
    EXPECT_TRUE(Contains(text.out, "        " + kRetired + "\n          turned off: flags 0, bit 0 clear\n"
                                   "          from group CN=Lab Machines." + kLab + "\n"))
        << text.out;

    const json document = Run({"report", kWorkstation, "--user", kUser, "--json"}).Json();
    EXPECT_EQ(document["made"], json({{"time", "2026-01-01T00:00:00Z"}, {"host", "test-host"}}));
    EXPECT_EQ(document["summary"][0]["label"], "object");
    // `subject` is the index in the document, 0 for the workstation and 1 for the user. An empty
    // `policy_class` stands for null in the JSON, as entries for actions and packages have no
    // policy class.
    struct Expected {
        size_t subject;
        std::string list, policy_class, name, kind;
    };
    // One row for each reason and list worth telling apart. Corp Desktop Policy, for example,
    // hangs on O=Corp, beyond the ceiling OU=Sales, so it is "above-ceiling"; East User Package is
    // met on the workstation's way up but is of the user's package class, hence "wrong-class".
    const std::vector<Expected> expected = {
        {0, "policies", "Workstation Policy", kRetired, "turned-off"},
        {0, "policies", "Workstation Policy", "CN=Lab Desktop Policy." + kLab, "duplicate"},
        {0, "policies", "Workstation Policy", "CN=Sales Desktop Policy.OU=Sales.O=Corp", "after-first"},
        {0, "policies", "Workstation Policy", "CN=Corp Desktop Policy.O=Corp", "above-ceiling"},
        {0, "actions", "", "CN=Lab Reimage." + kLab, "duplicate"},
        {0, "packages", "", "CN=East User Package.OU=East.OU=Sales.O=Corp", "wrong-class"},
        {1, "policies", "User Policy", "CN=Corp User Policy.O=Corp", "above-ceiling"},
        {1, "packages", "", "CN=Sales Workstation Package.OU=Sales.O=Corp", "wrong-class"},
    };
    for (const Expected &one : expected) {
        SCOPED_TRACE(one.name + " " + one.kind);
        bool found = false;
        // Searches the whole list for a match, so neither the order of the entries nor further
        // entries matter. The class is compared as a string or tested for null depending on the
        // row.
        for (const json &entry : document["subjects"][one.subject]["not_applied"])
            found = found || (entry["list"] == one.list && entry["name"] == one.name && entry["kind"] == one.kind &&
                              (one.policy_class.empty() ? entry["policy_class"].is_null()
                                                        : entry["policy_class"] == one.policy_class));
        EXPECT_TRUE(found) << document["subjects"][one.subject]["not_applied"].dump(1);
    }
}

// A scheduled action turned off and one whose impersonation cannot be
// read: the Helpdesk's package.
TEST_F(ToolTest, ReportListsActionsTurnedOffAndUnreadable)
{
    const json document = Run({"report", "CN=Desk3.OU=Helpdesk.OU=Support.O=Corp", "--json"}).Json();
    // A reference into `document`, which has to outlive it; with no --user the report has one
    // subject, at index 0.
    const json &not_applied = document["subjects"][0]["not_applied"];
    bool off = false, unreadable = false;
    // Each flag stays true once its entry was met, so the two may stand in either order among
    // other entries.
    for (const json &entry : not_applied) {
        off = off || (entry["list"] == "actions" && entry["kind"] == "turned-off" &&
                      entry["name"] == "CN=Helpdesk Disabled Job.OU=Helpdesk.OU=Support.O=Corp");
        // An action that cannot be read is listed with the code of its failure, so the number is
        // checked along with the kind.
        unreadable = unreadable || (entry["list"] == "actions" && entry["kind"] == "unreadable" &&
                                    entry["name"] == "CN=Helpdesk Audit.OU=Helpdesk.OU=Support.O=Corp" &&
                                    entry["code"]["code"] == 122);
    }
    EXPECT_TRUE(off) << not_applied.dump(1);
    EXPECT_TRUE(unreadable) << not_applied.dump(1);
}

TEST_F(ReportBrowserTest, PageShowsWhatWasNotAppliedTheSummaryAndTheHolder)
{
    SetEnvironment("SOURCE_DATE_EPOCH", "1767225600");
    SetEnvironment("QM_REPORT_HOST", "test-host");
    // A first report caches both search policies, so that the two pages
    // below are made alike.
    ASSERT_EQ(Run({"report", kWorkstation, "--user", kUser}).status, 0);
    const std::string page = Path("report.html");
    ToolRun run = Run({"report", kWorkstation, "--user", kUser, "--html", page});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const std::string dom = Chromium("--dump-dom", page);
    EXPECT_TRUE(Contains(dom, "made 2026-01-01T00:00:00Z on test-host")) << dom.substr(0, 3000);
    EXPECT_TRUE(Contains(dom, "<table class=\"summary-top\" id=\"summary\">")) << dom.substr(0, 3000);
    EXPECT_TRUE(Contains(dom, "<h3>Not applied, and why</h3>")) << dom;
    // Lab Retired Policy in the not-applied table, its name free to wrap
    // at its dots, with its reason.
    const size_t table = dom.find("<table class=\"not-applied\">");
    // Fatal, because the position is used as the start of the next search.
    ASSERT_NE(table, std::string::npos) << dom;
    // Searched from the start of the table onwards, so a row of that class elsewhere earlier on
    // the page cannot be taken for it.
    const size_t row = dom.find("<tr class=\"turned-off\">", table);
    ASSERT_NE(row, std::string::npos) << dom.substr(table, 4000);
    // Cuts out this one row, so that name, class and reason are known to stand together and not
    // merely somewhere on the page.
    const std::string cells = dom.substr(row, dom.find("</tr>", row) - row);
    // A <wbr> after each dot lets the browser break a long name there without adding a character
    // to it.
    EXPECT_TRUE(Contains(cells, "CN=Lab Retired Policy.<wbr>OU=Lab.<wbr>OU=East.<wbr>OU=Sales.<wbr>O=Corp")) << cells;
    EXPECT_TRUE(Contains(cells, "Workstation Policy")) << cells;
    EXPECT_TRUE(Contains(cells, "turned off: flags 0, bit 0 clear")) << cells;
    // The box of the container that holds the search policy says so.
    EXPECT_TRUE(Contains(dom, "HOLDS the search policy CN=Corp Search Policy.O=Corp")) << dom;
    // The same page twice is the same page: the time and host are fixed.
    ASSERT_EQ(Run({"report", kWorkstation, "--user", kUser, "--html", Path("again.html")}).status, 0);
    // Compares every byte. This also needs the same state of the cache for both pages: the report
    // tells whether the search policy was discovered or came from the cache.
    EXPECT_EQ(ReadWhole(page), ReadWhole(Path("again.html")));
}

} // namespace

namespace {

// The same policies from the same places in another order: a change of
// its own kind, "reordered".
TEST_F(ToolTest, CompareTellsAChangedOrderApart)
{
    // The group gives a policy too. Before: the default order (object,
    // groups, containers); after: O=T holds a search policy of containers
    // first, then groups.
    const std::string group = R"(, { "name": "CN=G.OU=A.O=T", "attributes": { "Member": ["CN=W.OU=A.O=T"],
            "DM:Policy": [ )" + Reference("CN=G Package.O=T", "Workstation Package") + R"( ] } },
        { "name": "CN=G Package.O=T", "attributes": { "DM:Policy": { "syntax": 15, "values": [ )" +
                              Reference("CN=Group Policy.O=T", "Workstation Policy") + R"( ] } } })";
    // Its name, CN=Top Container Package.O=T, is what makes SmallTree add the reference on O=T, so
    // passing this text as `extra` is enough to switch the search policy on.
    const std::string top = R"(, { "name": "CN=Top Container Package.O=T", "attributes": { "DM:Policy": [ )" +
                            Reference("CN=Top Search Policy.O=T", "Search Policy") +
                            R"( ] } }, { "name": "CN=Top Search Policy.O=T", "attributes": {
                                 "DM:Search Order": ["21"] } })";
    // `group` repeats the object CN=G.OU=A.O=T, which SmallTree has already written without a
    // package; the result expected below needs the entry with the package to count.
    WriteWhole(Path("before.json"), SmallTree(Reference("CN=Own Policy.O=T", "Workstation Policy"),
                                              Reference("CN=Branch Policy.O=T", "Workstation Policy"), group));
    // Same packages and policies as before, with just the search policy added. The full list goes
    // from Group, Own, Branch to Own, Branch, Group, and each policy keeps its place.
    WriteWhole(Path("after.json"), SmallTree(Reference("CN=Own Policy.O=T", "Workstation Policy"),
                                             Reference("CN=Branch Policy.O=T", "Workstation Policy"), group + top));
    ToolRun run = Run({"report", "CN=W.OU=A.O=T", "--directory", Path("before.json"), "--compare", Path("after.json"),
                       "--json"});
    ASSERT_EQ(run.status, 0) << Shown(run);
    const json changes = run.Json()["subjects"][0]["changes"];
    bool reordered = false, moved = false;
    for (const json &change : changes) {
        // Asks for the "all" list on purpose: in the "first" list the winner itself changes from
        // Group Policy to Own Policy, which is not a matter of order.
        reordered = reordered || (change["change"] == "reordered" && change["list"] == "all");
        moved = moved || change["change"] == "moved";
    }
    EXPECT_TRUE(reordered) << changes.dump(1);
    // No policy changed its place, so a "moved" here would mean that a new position was mistaken
    // for a new origin.
    EXPECT_FALSE(moved) << changes.dump(1);
    ToolRun text = Run({"report", "CN=W.OU=A.O=T", "--directory", Path("before.json"), "--compare", Path("after.json")});
    EXPECT_TRUE(Contains(text.out, "  reordered \"Workstation Policy\", all\n")) << text.out;
}

} // namespace
