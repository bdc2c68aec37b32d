// An organisation's own directory over the server: a tree of
// organizationalUnit, inetOrgPerson or AD user, device or AD computer and
// groupOfNames or AD group entries (data/organisation-*.ldif, made by
// data/make_organisation.py with data/organisation.json, the same directory
// as a file), loaded with ldapadd, not through the store, below a base this
// test owns. Every lookup of data/organisation-lookups.txt (the report of
// each computer with a user: the first, every and the scheduled objects of
// both scopes; attribute reads of every user, computer and group) must give
// through the tool what it gives over the directory file.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ldap_support.h"

namespace {

const std::string kBase = Below("ou=ldap_organisation");
const std::string kData = std::string(QM_TEST_DATA_DIR) + "/data";

// What the command prints (stdout and stderr), with the exit status last.
std::string Output(const std::string &command)
{
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "cannot run " + command;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
    return output + "exit " + std::to_string(pclose(pipe)) + "\n";
}

std::string Quoted(const std::string &text)
{
    EXPECT_EQ(std::string::npos, text.find('\'')) << text;
    return "'" + text + "'";
}

// The line that names the directory tells which store answered.
std::string WithoutDirectoryLine(const std::string &text)
{
    std::istringstream lines(text);
    std::string line, out;
    while (std::getline(lines, line))
        if (line.rfind("directory: ", 0) != 0) out += line + "\n";
    return out;
}

class LdapOrganisation : public ::testing::Test {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("organisation");
        char pattern[] = "/tmp/qm-ldap-organisation-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder_ = pattern;
        AdminLdap admin;
        // What an earlier run left: the base is this test's own.
        admin.DeleteBelow(kBase);
        admin.Delete(kBase);
        ASSERT_EQ(LDAP_SUCCESS, admin.Add(kBase, {{"objectClass", {"organizationalUnit"}}, {"ou", {"ldap_organisation"}}}));
        added_ = true;
    }
    void TearDown() override
    {
        if (added_) {
            AdminLdap admin;
            admin.DeleteBelow(kBase);
            EXPECT_EQ(LDAP_SUCCESS, admin.Delete(kBase));
            EXPECT_TRUE(admin.Subtree(kBase, "(objectClass=*)").empty());
        }
        if (!folder_.empty()) std::system(("rm -rf " + Quoted(folder_)).c_str());
    }

    // The tool with the file store or the server, each with its own
    // registry store (both see the same search-policy caching in turn).
    std::string Tool(bool over_server, const std::string &arguments)
    {
        const std::string directory = over_server ? Slapd("QM_SLAPD_URI") + "/" + kBase + "????x-tree=ORG"
                                                  : kData + "/organisation.json";
        const std::string registry = folder_ + (over_server ? "/server.sqlite" : "/file.sqlite");
        // The report's time and host fixed, so that the two stores' reports compare equal.
        return Output("SOURCE_DATE_EPOCH=0 QM_REPORT_HOST=test QM_REGISTRY=" + Quoted(registry) +
                      " QM_DIRECTORY=" + Quoted(directory) + " " + Quoted(QM_TOOL_PATH) + " " + arguments);
    }

    std::string folder_;
    bool added_ = false;
};

TEST_F(LdapOrganisation, EveryLookupOfEveryUserAndComputerGivesTheFileStoresAnswer)
{
    const std::string file = kData + (ServerProfile() == "ad" ? "/organisation-ad.ldif"
                                                                : "/organisation-openldap-389.ldif");
    std::string ldif = FileText(file);
    ASSERT_FALSE(ldif.empty()) << file;
    for (size_t at; (at = ldif.find("@BASE@")) != std::string::npos;) ldif.replace(at, 6, kBase);
    const std::string loaded = folder_ + "/organisation.ldif";
    std::ofstream(loaded) << ldif;
    const std::string added = Output(AdminTool("ldapadd") + " -f " + Quoted(loaded) + " >/dev/null");
    ASSERT_EQ("exit 0\n", added) << "ldapadd of " << file;

    std::ifstream lookups(kData + "/organisation-lookups.txt");
    std::string line;
    int compared = 0, differing = 0;
    while (std::getline(lookups, line)) {
        const size_t space = line.find(' '), bar = line.find('|');
        ASSERT_NE(std::string::npos, bar) << line;
        const std::string kind = line.substr(0, space), first = line.substr(space + 1, bar - space - 1),
                          second = line.substr(bar + 1);
        // Every attribute read packed, as a client reads them: "DM:Policy"
        // too, whose area the tool shows byte for byte.
        const std::string arguments =
            kind == "report" ? "report " + Quoted(first) + " --user " + Quoted(second)
                             : "attr " + Quoted(first) + " " + Quoted(second) + " --all";
        const std::string from_file = WithoutDirectoryLine(Tool(false, arguments));
        const std::string from_server = WithoutDirectoryLine(Tool(true, arguments));
        ++compared;
        if (from_file == from_server) continue;
        // The first few differences in full; every one counted.
        if (++differing <= 10) {
            EXPECT_EQ(from_file, from_server) << "qmutil " << arguments;
        }
    }
    EXPECT_GT(compared, 200);
    EXPECT_EQ(0, differing) << "of " << compared << " lookups";
}

} // namespace
