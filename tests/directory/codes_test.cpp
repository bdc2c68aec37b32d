// The directory client's codes: one table (DIR_CODE_TABLE in its header)
// that holds every code the header defines, that dirsim.h does not define
// again, and that docs/settings.md lists; and DirSimLastFailure, which loads
// and fault rules leave alone.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "directory_support.h"

namespace {

struct Row {
    int32_t code;
    const char *name;
    const char *meaning;
};
#define QMTEST_CODE_ROW(name, meaning) {name, #name, meaning},
const Row kRows[] = {DIR_CODE_TABLE(QMTEST_CODE_ROW)};
#undef QMTEST_CODE_ROW

std::string SourceFile(const std::string &path)
{
    std::ifstream file(std::string(QM_TEST_DATA_DIR) + "/../../" + path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The "#define NAME (-N)" codes of a header.
std::map<std::string, int32_t> DefinedCodes(const std::string &header)
{
    std::map<std::string, int32_t> codes;
    const std::regex define(R"(#define\s+(DIR\w*_ERR_\w+)\s+\((-?\d+)\))");
    for (auto match = std::sregex_iterator(header.begin(), header.end(), define);
         match != std::sregex_iterator(); ++match)
        codes[(*match)[1]] = std::stoi((*match)[2]);
    return codes;
}

TEST(DirectoryCodes, TheTableHoldsEveryCodeOfTheHeaderOnce)
{
    const std::map<std::string, int32_t> defined = DefinedCodes(SourceFile("include/platform/dirclient.h"));
    ASSERT_GE(defined.size(), 19u);
    std::set<int32_t> numbers;
    std::set<std::string> names;
    for (const Row &row : kRows) {
        EXPECT_TRUE(numbers.insert(row.code).second) << row.name << " shares its number";
        names.insert(row.name);
        EXPECT_LT(row.code, 0) << row.name;
        EXPECT_GT(std::string(row.meaning).size(), 2u) << row.name;
        auto found = defined.find(row.name);
        ASSERT_NE(found, defined.end()) << row.name;
        EXPECT_EQ(found->second, row.code) << row.name;
    }
    for (const auto &code : defined) EXPECT_EQ(names.count(code.first), 1u) << code.first << " is not in the table";
    // The fixed ones and the LDAP store's are there by their numbers.
    for (int32_t code : {-328, -601, -603, -625, -626, -632, -635, -641, -669, -613, -150})
        EXPECT_EQ(numbers.count(code), 1u) << code;
}

TEST(DirectoryCodes, ControlHeaderTakesThemFromTheClientHeader)
{
    EXPECT_TRUE(DefinedCodes(SourceFile("platform/directory/dirsim.h")).empty());
    // Its names still reach its callers.
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, -625);
    EXPECT_EQ(DIRSIM_ERR_BAD_HANDLE, -322);
}

TEST(DirectoryCodes, TheSettingsPageListsEveryRow)
{
    const std::string page = SourceFile("docs/settings.md");
    for (const Row &row : kRows) {
        const std::string line = "| " + std::to_string(row.code) + " | `" + row.name + "` | " + row.meaning;
        EXPECT_NE(page.find(line), std::string::npos) << line;
    }
}

TEST(DirectoryCodes, LoadsAndFaultRulesLeaveTheLastFailureAlone)
{
    const std::string before = DirSimLastFailure();
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson("{", 1));
    EXPECT_NE(std::string(DirSimLastError()), "");
    EXPECT_EQ(before, DirSimLastFailure());
    LoadDirectory(R"({ "tree": "CODES", "objects": [ { "name": "O=Codes" } ],
                      "faults": [ { "operation": "OpenDirectoryContext", "code": -328 } ] })");
    EXPECT_EQ(DIR_ERR_NO_CONTEXT, OpenDirectoryContext());
    EXPECT_EQ(before, DirSimLastFailure());
    DirSimClearFaults();
    ExpectDirectoryClosed();
}

} // namespace
