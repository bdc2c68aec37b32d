// The administrator's road: the sample directory through
// "qmutil directory to-ldif", loaded with ldapadd into a base of the
// server's own (no loader of ours involved), then read through the store
// as a server of the one tree CORP.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "directory_support.h"
#include "ldap_support.h"
#include "resolve_support.h"

namespace {

const std::string kBase = Below("ou=ldap_ldif");

// Deletes everything below the base, children first.
void EmptyBase(AdminLdap &admin)
{
    admin.DeleteBelow(kBase);
}

class LdapLdif : public LookupTest {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("ldif");
        LookupTest::SetUp();
    }
};

TEST_F(LdapLdif, TheSampleLoadedWithLdapaddReadsAsTheFileStoreReadsIt)
{
    AdminLdap admin;
    admin.Ensure(kBase, {{"objectClass", {"organizationalUnit"}}, {"ou", {"ldap_ldif"}}});
    EmptyBase(admin);
    const std::string ldif = store_folder_ + "/corp.ldif";
    const std::string to_ldif = std::string("'") + QM_TOOL_PATH + "' directory to-ldif '" QM_EXAMPLES_DIR
                                "/corp.json' --base " + kBase + " > '" + ldif + "'";
    ASSERT_EQ(0, std::system(to_ldif.c_str()));
    const std::string ldapadd = AdminTool("ldapadd") + " -f '" + ldif + "' > /dev/null";
    ASSERT_EQ(0, std::system(ldapadd.c_str()));

    Reader reader(QM_TEXT("CORP"));
    std::vector<Part> parts;
    ASSERT_EQ(0, reader.ReadAll("CN=Alice.OU=East.OU=Sales.O=Corp", {"Group Membership", "Telephone"}, parts));
    EXPECT_EQ((std::vector<std::string>{"CN=Sales Staff.OU=Sales.O=Corp", "CN=All Staff.O=Corp"}),
              ValuesOf(parts, "Group Membership"));
    EXPECT_EQ(std::vector<std::string>{"+1 555 0101"}, ValuesOf(parts, "Telephone"));
    ASSERT_EQ(0, reader.ReadAll("CN=WS2.OU=Sales.O=Corp", {"Certificate Thumbprint"}, parts));
    EXPECT_EQ((std::vector<std::string>{"00ff10", "c0ffee"}), ValuesOf(parts, "Certificate Thumbprint"));
    GuardedArea out(QM_NAME_BYTES);
    EXPECT_EQ(0, FindBoundingContainer(reader.context(), QM_TEXT("CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp"),
                                       out.wide()));
    EXPECT_EQ("OU=East.OU=Sales.O=Corp", Narrow(out.wide()));

    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    EXPECT_EQ("CN=Lab Desktop Policy.OU=Lab.OU=East.OU=Sales.O=Corp",
              LookUpFirst("CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp", 0, SEARCH_SCOPE_WORKSTATION,
                          "Workstation Package", "Workstation Policy")
                  .name);
    EmptyBase(admin);
    EXPECT_EQ(LDAP_SUCCESS, admin.Delete(kBase));
}

// The LDIF of a directory file below kBase, for the server of one tree.
std::string ToLdif(const std::string &file)
{
    std::string ldif;
    EXPECT_EQ(0, DirSimWriteLdif(file.c_str(), kBase.c_str(), 0,
                                 [](const char *text, size_t length, void *user) {
                                     static_cast<std::string *>(user)->append(text, length);
                                 },
                                 &ldif))
        << DirSimLastError();
    return ldif;
}

void LoadWithLdapadd(const std::string &file, const std::string &folder)
{
    AdminLdap admin;
    admin.Ensure(kBase, {{"objectClass", {"organizationalUnit"}}, {"ou", {"ldap_ldif"}}});
    EmptyBase(admin);
    const std::string ldif = folder + "/loaded.ldif";
    {
        std::ofstream out(ldif);
        out << ToLdif(file);
    }
    const std::string ldapadd = AdminTool("ldapadd") + " -f '" + ldif + "' > /dev/null";
    ASSERT_EQ(0, std::system(ldapadd.c_str()));
}

// The entries of an LDIF text without its comments, sorted: the same for
// the same objects whatever their order.
std::vector<std::string> Entries(const std::string &ldif)
{
    std::vector<std::string> entries;
    for (size_t start = 0; start < ldif.size();) {
        size_t end = ldif.find("\n\n", start);
        if (end == std::string::npos) end = ldif.size();
        const std::string entry = ldif.substr(start, end - start);
        if (!entry.empty() && entry[0] != '#') entries.push_back(entry);
        start = end + 2;
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string Exported(const char *directory, int32_t &code)
{
    std::string text;
    code = DirSimExportDirectory(directory, nullptr,
                                 [](const char *piece, size_t length, void *user) {
                                     static_cast<std::string *>(user)->append(piece, length);
                                 },
                                 &text);
    return text;
}

// The tool's output and exit status; QM_DIRECTORY as given (empty: unset).
struct ToolOutput {
    int status = -1;
    std::string out;
};
ToolOutput RunTool(const std::string &directory, const std::string &arguments, const std::string &folder)
{
    const std::string command = std::string(directory.empty() ? "env -u QM_DIRECTORY" : "env QM_DIRECTORY='" + directory + "'") +
                                " QM_REGISTRY='" + folder + "/tool-registry.sqlite' '" + QM_TOOL_PATH + "' " +
                                arguments + " 2>&1";
    ToolOutput output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.out.append(buffer, got);
    const int status = pclose(pipe);
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// The findings, sorted: a server lists its objects in an order of its own.
nlohmann::json FindingsOf(const ToolOutput &output)
{
    try {
        const nlohmann::json document = nlohmann::json::parse(output.out);
        std::vector<std::string> texts;
        for (const nlohmann::json &finding : document.at("findings"))
            texts.push_back(finding.dump());
        std::sort(texts.begin(), texts.end());
        nlohmann::json findings = nlohmann::json::array();
        for (const std::string &text : texts) findings.push_back(nlohmann::json::parse(text));
        return findings;
    } catch (const std::exception &error) {
        ADD_FAILURE() << "not one JSON document: " << error.what() << "\n" << output.out;
        return nlohmann::json();
    }
}

// The export of what to-ldif wrote gives back the file's objects: its own
// LDIF is the file's, entry for entry. Nothing is written to the server.
TEST_F(LdapLdif, TheExportOfTheLoadedSampleGivesBackItsObjects)
{
    const std::string sample = QM_EXAMPLES_DIR "/corp.json";
    LoadWithLdapadd(sample, store_folder_);
    AdminLdap admin;
    const std::string before = admin.Dump(kBase);
    int32_t code = 0;
    const std::string exported = Exported(nullptr, code);
    ASSERT_EQ(0, code) << DirSimLastError();
    EXPECT_EQ(before, admin.Dump(kBase));
    const std::string file = store_folder_ + "/exported.json";
    {
        std::ofstream out(file);
        out << exported;
    }
    EXPECT_EQ(Entries(ToLdif(sample)), Entries(ToLdif(file))) << exported;

    // The same server named as a list; a tree that is not there.
    const std::string uri = Slapd("QM_SLAPD_URI") + "/" + kBase + "????x-tree=CORP";
    EXPECT_EQ(exported, Exported(uri.c_str(), code));
    EXPECT_EQ(0, code) << DirSimLastError();
    const std::string missing = Slapd("QM_SLAPD_URI") + "/" + Below("ou=no_such_base") + "????x-tree=CORP";
    EXPECT_EQ("", Exported(missing.c_str(), code));
    EXPECT_EQ(DIRSIM_ERR_UNKNOWN_TREE, code);
    EmptyBase(admin);
}

// More objects than one page holds, and more than the server's default
// size limit (500): every one comes back.
TEST_F(LdapLdif, TheExportReadsEveryPage)
{
    const std::string file = store_folder_ + "/many.json";
    {
        std::ofstream out(file);
        out << R"({ "tree": "CORP", "objects": [)";
        for (int i = 0; i < 650; ++i)
            out << (i ? "," : "") << R"({ "name": "CN=Object )" << i << R"(.O=Corp", "attributes": { "Telephone": ")"
                << i << R"(" } })";
        out << "] }";
    }
    LoadWithLdapadd(file, store_folder_);
    DirSimResetCounters();
    int32_t code = 0;
    const std::string exported = Exported(nullptr, code);
    ASSERT_EQ(0, code) << DirSimLastError();
    EXPECT_EQ(650u, nlohmann::json::parse(exported)["objects"].size());
    EXPECT_GE(DirSimLdapRequests(), 4u); // one search request a page
    const std::string again = store_folder_ + "/many-exported.json";
    {
        std::ofstream out(again);
        out << exported;
    }
    EXPECT_EQ(Entries(ToLdif(file)), Entries(ToLdif(again)));
    AdminLdap admin;
    EmptyBase(admin);
}

// qmutil directory check URI: the sample on the server gives the sample
// file's findings, whether the server is the argument or QM_DIRECTORY; a
// problem of a small file loaded into the server is found there; a server
// that is down is named by its code.
TEST_F(LdapLdif, TheToolChecksAServerAsItChecksTheFile)
{
    const std::string sample = QM_EXAMPLES_DIR "/corp.json";
    LoadWithLdapadd(sample, store_folder_);
    const std::string uri = Slapd("QM_SLAPD_URI") + "/" + kBase + "????x-tree=CORP";
    const ToolOutput file = RunTool("", "directory check '" + sample + "' --json", store_folder_);
    const ToolOutput server = RunTool("", "directory check '" + uri + "' --json", store_folder_);
    const ToolOutput setting = RunTool(uri, "directory check --json", store_folder_);
    ASSERT_FALSE(FindingsOf(file).empty()) << file.out;
    EXPECT_EQ(FindingsOf(file), FindingsOf(server)) << server.out;
    EXPECT_EQ(FindingsOf(file), FindingsOf(setting)) << setting.out;
    EXPECT_EQ(file.status, server.status);
    EXPECT_EQ(file.status, setting.status);

    const std::string small = store_folder_ + "/small.json";
    {
        std::ofstream out(small);
        out << R"({ "tree": "CORP", "objects": [
            { "name": "OU=A.O=Corp", "attributes": {
                "DM:Policy": [ { "flags": 1, "target": "CN=Gone.O=Corp", "class": "Container Package" } ] } } ] })";
    }
    LoadWithLdapadd(small, store_folder_);
    const ToolOutput problem = RunTool("", "directory check '" + uri + "' --json", store_folder_);
    EXPECT_EQ(1, problem.status) << problem.out;
    const nlohmann::json findings = FindingsOf(problem);
    ASSERT_FALSE(findings.empty()) << problem.out;
    EXPECT_EQ("missing-target", findings[0]["kind"]) << problem.out;
    EXPECT_EQ("OU=A.O=Corp", findings[0]["object"]) << problem.out;

    const std::string down = "ldap://127.0.0.1:" + std::to_string(UnusedPort()) + "/" + kBase + "????x-tree=CORP";
    const ToolOutput gone = RunTool("", "directory check '" + down + "'", store_folder_);
    EXPECT_EQ(1, gone.status) << gone.out;
    EXPECT_NE(std::string::npos, gone.out.find("DIRSIM_ERR_SERVER_DOWN")) << gone.out;
    AdminLdap admin;
    EmptyBase(admin);
}

} // namespace

namespace {

// A plan's groups with their objects sorted: a server lists its objects in
// an order of its own.
nlohmann::json SortedGroups(const ToolOutput &output)
{
    try {
        std::vector<std::string> texts;
        const nlohmann::json document = nlohmann::json::parse(output.out);
        for (nlohmann::json group : document.at("groups")) {
            std::vector<std::string> objects;
            for (const nlohmann::json &object : group["objects"]) objects.push_back(object.dump());
            std::sort(objects.begin(), objects.end());
            group["objects"] = nlohmann::json::array();
            for (const std::string &object : objects) group["objects"].push_back(nlohmann::json::parse(object));
            texts.push_back(group.dump());
        }
        std::sort(texts.begin(), texts.end());
        nlohmann::json groups = nlohmann::json::array();
        for (const std::string &text : texts) groups.push_back(nlohmann::json::parse(text));
        return groups;
    } catch (const std::exception &error) {
        ADD_FAILURE() << "not a plan's JSON document: " << error.what() << "\n" << output.out;
        return nlohmann::json();
    }
}

} // namespace

// qmutil plan with the server as the directory as it is: the server is
// read once and looked up from a private copy, so the plan is the sample
// file's, whether the server is --directory or QM_DIRECTORY, and the
// server's entries are as they were.
TEST_F(LdapLdif, ThePlanOfAServerIsThePlanOfItsFileAndWritesNothing)
{
    const std::string sample = QM_EXAMPLES_DIR "/corp.json";
    LoadWithLdapadd(sample, store_folder_);
    AdminLdap admin;
    const std::string before = admin.Dump(kBase);
    std::ifstream sample_file(sample);
    nlohmann::json changed = nlohmann::json::parse(sample_file);
    size_t taken = 0;
    for (nlohmann::json &object : changed["objects"]) {
        if (object["name"] != "CN=Lab Workstation Package.OU=Lab.OU=East.OU=Sales.O=Corp") continue;
        nlohmann::json kept = nlohmann::json::array();
        for (const nlohmann::json &reference : object["attributes"]["DM:Policy"])
            if (reference["target"] == "CN=Lab Desktop Policy.OU=Lab.OU=East.OU=Sales.O=Corp") ++taken;
            else kept.push_back(reference);
        object["attributes"]["DM:Policy"] = kept;
    }
    ASSERT_EQ(1u, taken);
    const std::string proposed = store_folder_ + "/lab-change.json";
    {
        std::ofstream out(proposed);
        out << changed.dump(1);
    }
    const std::string uri = Slapd("QM_SLAPD_URI") + "/" + kBase + "????x-tree=CORP";
    const ToolOutput file = RunTool("", "plan '" + proposed + "' --directory '" + sample + "' --json --quiet", store_folder_);
    const ToolOutput server = RunTool("", "plan '" + proposed + "' --directory '" + uri + "' --json --quiet", store_folder_);
    const ToolOutput setting = RunTool(uri, "plan '" + proposed + "' --json --quiet", store_folder_);
    // A file as the directory while QM_DIRECTORY names the server: neither
    // it nor NEW is loaded into the server.
    const ToolOutput beside =
        RunTool(uri, "plan '" + proposed + "' --directory '" + sample + "' --json --quiet", store_folder_);
    EXPECT_EQ(1, beside.status) << beside.out;
    EXPECT_EQ(SortedGroups(file), SortedGroups(beside));
    EXPECT_EQ(1, file.status) << file.out;
    EXPECT_EQ(1, server.status) << server.out;
    EXPECT_EQ(1, setting.status) << setting.out;
    ASSERT_FALSE(SortedGroups(file).empty()) << file.out;
    EXPECT_EQ(SortedGroups(file), SortedGroups(server));
    EXPECT_EQ(SortedGroups(file), SortedGroups(setting));
    EXPECT_EQ(before, admin.Dump(kBase));

    const std::string down = "ldap://127.0.0.1:" + std::to_string(UnusedPort()) + "/" + kBase + "????x-tree=CORP";
    const ToolOutput gone = RunTool("", "plan '" + proposed + "' --directory '" + down + "'", store_folder_);
    EXPECT_EQ(2, gone.status) << gone.out;
    EXPECT_NE(std::string::npos, gone.out.find("DIRSIM_ERR_SERVER_DOWN")) << gone.out;
    EmptyBase(admin);
}
