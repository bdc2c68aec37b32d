// DirSimDescribeDirectory: which store and tree a directory list names, as
// the client itself reads it: the list split as QM_DIRECTORY is, the URIs
// through the LDAP settings, each file through the loader (whose verdict it
// gives, duplicate keys and deep nesting among them).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "directory_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char kListSeparator[] =
#if defined(_WIN32)
    ";";
#else
    ":";
#endif

void AppendTo(const char *text, size_t length, void *user)
{
    static_cast<std::string *>(user)->append(text, length);
}

json Describe(const char *directory, uint32_t flags = 0)
{
    std::string text;
    EXPECT_EQ(0, DirSimDescribeDirectory(directory, flags, AppendTo, &text)) << DirSimLastError();
    return json::parse(text);
}

class DescribeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The suite may run over a server of its own: its settings stay out
        // of these cases.
        if (const char *settings = std::getenv("QM_LDAP_SETTINGS")) kept_settings_ = settings;
        SetSetting("QM_LDAP_SETTINGS", nullptr);
        DirSimUnloadAll();
        folder_ = fs::temp_directory_path() /
                  ("dirsim_describe_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override
    {
        SetSetting("QM_LDAP_PASSWORD_FILE", nullptr);
        if (!kept_settings_.empty()) SetSetting("QM_LDAP_SETTINGS", kept_settings_.c_str());
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        DirSimUnloadAll();
        ExpectDirectoryClosed();
    }
    std::string Write(const std::string &name, const std::string &text)
    {
        const std::string path = (folder_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The loader's own verdict on a file.
    static std::string LoadVerdict(const std::string &path)
    {
        DirSimUnloadAll();
        const int32_t code = DirSimLoadFile(path.c_str());
        const std::string verdict = code == 0 ? "" : DirSimLastError();
        DirSimUnloadAll();
        return verdict;
    }
    fs::path folder_;
    std::string kept_settings_;
};

#if !defined(_WIN32)
TEST_F(DescribeTest, ServerUrisInAnyCaseChooseTheLdapStore)
{
    struct Case {
        const char *directory;
        uint32_t flags;
        const char *shown;
        json tree;
    };
    const Case cases[] = {
        {"LDAP://127.0.0.1:1/o=x????x-tree=T", DIRSIM_DESCRIBE_ONE_ENTRY, "LDAP://127.0.0.1:1/o=x????x-tree=T", "T"},
        {"Ldaps://h/o=x", DIRSIM_DESCRIBE_ONE_ENTRY, "Ldaps://h/o=x", nullptr},
        // x-tree is percent-decoded; an extension the store ignores is not shown.
        {"ldap://h:389/o=x????x-bindpw=secret,X-Tree=A%20B", 0, "ldap://h:389/o=x????X-Tree=A B", "A B"},
        // A user part before the host is never shown.
        {"ldap://reader:secret@h/o=x????x-tree=T", 0, "ldap://h/o=x????x-tree=T", "T"},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.directory);
        const json answer = Describe(one.directory, one.flags);
        EXPECT_EQ(answer["store"], "ldap");
        EXPECT_EQ(answer["setting"], nullptr);
        ASSERT_EQ(answer["servers"].size(), 1u);
        EXPECT_EQ(answer["servers"][0]["uri"], one.directory);
        EXPECT_EQ(answer["servers"][0]["shown"], one.shown);
        EXPECT_EQ(answer["servers"][0]["tree"], one.tree);
        EXPECT_EQ(answer["tree"], one.tree);
        EXPECT_EQ(answer["files"], json::array());
        std::string shown = answer.dump();
        shown.erase(shown.find(one.directory), std::strlen(one.directory));
        EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    }
}

#endif

TEST_F(DescribeTest, AListIsSplitAsTheSettingIs)
{
    const std::string first = Write("first.json", R"({ "tree": "FIRST", "objects": [] })");
    const std::string second = Write("second.json", R"({ "tree": "SECOND" })");
    // Files alone: the file store, and the first file's tree.
    json answer = Describe((first + kListSeparator + second).c_str());
    EXPECT_EQ(answer["store"], "files");
    EXPECT_EQ(answer["servers"], json::array());
    ASSERT_EQ(answer["files"].size(), 2u);
    EXPECT_EQ(answer["files"][0], json({{"path", first}, {"tree", "FIRST"}, {"error", nullptr}}));
    EXPECT_EQ(answer["files"][1]["tree"], "SECOND");
    EXPECT_EQ(answer["tree"], "FIRST");
    EXPECT_EQ(answer["error"], nullptr);

    // A URI among them (its port and DN within it): the LDAP store, whose
    // tree is the URI's; a build without one says so and keeps the files.
    answer = Describe((first + kListSeparator + "ldap://127.0.0.1:1/o=x????x-tree=T" + kListSeparator + second).c_str());
    ASSERT_EQ(answer["servers"].size(), 1u);
    EXPECT_EQ(answer["servers"][0]["uri"], "ldap://127.0.0.1:1/o=x????x-tree=T");
    EXPECT_EQ(answer["files"].size(), 2u);
#if defined(_WIN32)
    EXPECT_EQ(answer["store"], "files");
    EXPECT_EQ(answer["servers"][0]["shown"], "ldap://127.0.0.1:1/o=x");
    EXPECT_EQ(answer["tree"], "FIRST");
    EXPECT_EQ(answer["error"], "this build has no LDAP store: the server URIs are not read");
#else
    EXPECT_EQ(answer["store"], "ldap");
    EXPECT_EQ(answer["tree"], "T");
#endif

    // Nothing given: the setting (unset, unless the suite runs over a
    // server).
    answer = Describe(nullptr);
    EXPECT_EQ(answer["setting"], "QM_DIRECTORY");
    const char *setting = std::getenv("QM_DIRECTORY");
    EXPECT_EQ(answer["store"], setting != nullptr && std::string(setting).rfind("ldap", 0) == 0 ? "ldap" : "files");
    if (setting == nullptr) {
        EXPECT_EQ(answer["files"], json::array());
        EXPECT_EQ(answer["tree"], nullptr);
    }
    // Nothing was loaded.
    EXPECT_EQ(ReadValues(QM_TEXT("FIRST"), "CN=A.O=F", "Description"), "code -632");
}

TEST_F(DescribeTest, AFileGetsTheLoadersVerdict)
{
    std::string deep = R"({ "tree": "DEEP", "objects": [ { "name": "CN=A", "attributes": { "N": )";
    for (int i = 0; i < 100000; ++i) deep += "[";
    const std::string cases[] = {
        R"({ "tree": "A", "tree": "B" })",
        R"({ "tree": "A", "objects": [], "tree": "A" })",
        deep,
        R"({ "tree": "" })",
        R"({ "objects": [] })",
        "{ \"tree\": \"\xC0\x80\" }",
    };
    int index = 0;
    for (const std::string &text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        const std::string path = Write("case" + std::to_string(index++) + ".json", text);
        const std::string verdict = LoadVerdict(path);
        ASSERT_NE(verdict, "");
        DirSimLoadJson("{", 1); // a last error of this thread's own, which the call keeps
        const std::string before = DirSimLastError();
        const json answer = Describe(path.c_str(), DIRSIM_DESCRIBE_ONE_ENTRY);
        EXPECT_EQ(DirSimLastError(), before);
        ASSERT_EQ(answer["files"].size(), 1u);
        // As JSON text: a byte that is no UTF-8 is U+FFFD there.
        EXPECT_EQ(answer["files"][0]["error"],
                  json::parse(json(verdict).dump(-1, ' ', false, json::error_handler_t::replace)));
        EXPECT_EQ(answer["files"][0]["tree"], nullptr);
        EXPECT_EQ(answer["tree"], nullptr);
    }
#if !defined(_WIN32)
    // A path with a ':' in it, as one entry.
    const std::string colon = Write("a:b.json", R"({ "tree": "COLON" })");
    EXPECT_EQ(Describe(colon.c_str(), DIRSIM_DESCRIBE_ONE_ENTRY)["tree"], "COLON");
#endif
    EXPECT_EQ(Describe((folder_ / "missing.json").string().c_str(), DIRSIM_DESCRIBE_ONE_ENTRY)["files"][0]["error"],
              LoadVerdict((folder_ / "missing.json").string()));
}

#if !defined(_WIN32)
TEST_F(DescribeTest, SettingsThatCannotBeUsedAreSaidWhy)
{
    // A password file without a bind DN: the LDAP store cannot bind.
    SetSetting("QM_LDAP_PASSWORD_FILE", Write("password", "pw\n").c_str());
    json answer = Describe("ldap://127.0.0.1:1/o=x????x-tree=T", DIRSIM_DESCRIBE_ONE_ENTRY);
    EXPECT_EQ(answer["error"], "a password file without a bind DN (QM_LDAP_BIND_DN or bind_dn)");
    EXPECT_EQ(answer["tree"], "T");
    SetSetting("QM_LDAP_PASSWORD_FILE", nullptr);

    const struct {
        const char *uri;
        const char *error;
    } cases[] = {
        {"ldap://reader:pw@h/o=x", "an LDAP URI of QM_DIRECTORY names a user before its host (not shown here): "
                                   "give the bind in the settings (bind_dn, password_file)"},
        {"ldap://h/o=x???" "?!x-unknown=1", "ldap://h/o=x: unknown critical extension x-unknown"},
        {"ldaps://h/o=x????StartTLS", "ldaps://h/o=x????StartTLS: StartTLS on an ldaps:// connection"},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(one.uri);
        answer = Describe(one.uri, DIRSIM_DESCRIBE_ONE_ENTRY);
        EXPECT_EQ(answer["error"], one.error);
    }
    answer = Describe("ldap://h/o=x????x-tree=T", DIRSIM_DESCRIBE_ONE_ENTRY);
    EXPECT_EQ(answer["error"], nullptr);
}
#endif

TEST_F(DescribeTest, RefusesWhatItCannotAnswer)
{
    std::string text;
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, DirSimDescribeDirectory(nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, DirSimDescribeDirectory(nullptr, 4, AppendTo, &text));
    EXPECT_EQ(text, "");
}

// DirSimExportDirectory refuses what names no server or tree, and gives the
// store's code for a server it cannot reach; the Windows build has no LDAP
// store and says so. Nothing reaches the sink of a refusal.
TEST_F(DescribeTest, ExportRefusesWhatItCannotRead)
{
    std::string text;
    const char *down = "ldap://127.0.0.1:1/o=x????x-tree=T"; // nothing listens on port 1
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, DirSimExportDirectory(down, nullptr, nullptr, nullptr));
#if defined(_WIN32)
    EXPECT_EQ(DIRSIM_ERR_BAD_ARGUMENT, DirSimExportDirectory(down, nullptr, AppendTo, &text));
    EXPECT_NE(nullptr, std::strstr(DirSimLastError(), "this build has no LDAP store")) << DirSimLastError();
#else
    struct Case {
        const char *directory;
        const char *tree;
        int32_t code;
        const char *reason;
    };
    const Case cases[] = {
        {"/no/such/file.json", nullptr, DIRSIM_ERR_BAD_ARGUMENT, "names no LDAP server"},
        {"ldap://127.0.0.1:1/o=x", nullptr, DIRSIM_ERR_BAD_ARGUMENT, "no tree named"},
        {"ldap://reader:secret@127.0.0.1:1/o=x????x-tree=T", nullptr, DIR_ERR_NO_CONTEXT, "LDAP settings"},
        {down, nullptr, DIRSIM_ERR_SERVER_DOWN, "127.0.0.1:1"},
        {"ldap://127.0.0.1:1/o=x", "T", DIRSIM_ERR_SERVER_DOWN, "127.0.0.1:1"},
    };
    for (const Case &each : cases) {
        EXPECT_EQ(each.code, DirSimExportDirectory(each.directory, each.tree, AppendTo, &text)) << each.directory;
        const std::string reason = DirSimLastError();
        EXPECT_NE(std::string::npos, reason.find(each.reason)) << each.directory << ": " << reason;
        EXPECT_EQ(std::string::npos, reason.find("secret")) << reason;
    }
#endif
    EXPECT_EQ(text, "");
}

} // namespace
