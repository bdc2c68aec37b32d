// Directory files that the loader refuses before or while reading them:
// what is not a regular file, a file larger than the limit, a key given
// twice in one JSON object, memory running out; what was loaded stays.
#include <filesystem>
#include <functional>
#include <fstream>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "directory_support.h"

namespace {

namespace fs = std::filesystem;

class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DirSimUnloadAll();
        DirSimSetMaxFileBytes(0);
        SetSetting("QM_DIRECTORY_MAX_BYTES", nullptr);
        folder_ = fs::temp_directory_path() /
                  ("dirwin32_limits_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        ASSERT_EQ(0, Load(kKept)) << DirSimLastError();
    }
    void TearDown() override
    {
        DirSimSetMaxFileBytes(0);
        SetSetting("QM_DIRECTORY_MAX_BYTES", nullptr);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        DirSimUnloadAll();
        ExpectDirectoryClosed();
    }
    static int32_t Load(const std::string &json) { return DirSimLoadJson(json.data(), json.size()); }
    std::string Write(const std::string &name, const std::string &text)
    {
        const std::string path = (folder_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The earlier load, still there.
    static void ExpectKept()
    {
        Reader reader(QM_TEXT("KEPT"));
        std::vector<Part> parts;
        ASSERT_EQ(0, reader.ReadAll("CN=A", {"X"}, parts));
        EXPECT_EQ(std::vector<std::string>{"kept"}, ValuesOf(parts, "X"));
    }
    static constexpr const char *kKept =
        R"({ "tree": "KEPT", "objects": [ { "name": "CN=A", "attributes": { "X": "kept" } } ] })";
    fs::path folder_;
};

bool Mentions(const std::string &message, const std::vector<std::string> &mentions)
{
    for (const std::string &mention : mentions)
        if (message.find(mention) == std::string::npos) return false;
    return true;
}

TEST_F(LimitsTest, KeyGivenTwiceInOneObjectIsRefusedNamingIt)
{
    struct Case {
        std::string document;
        std::vector<std::string> mentions;
    } cases[] = {
        {R"({ "tree": "T", "tree": "U", "objects": [] })", {"JSON text: key \"tree\" given twice"}},
        {R"({ "tree": "T", "objects": [], "objects": [] })", {"key \"objects\" given twice"}},
        {R"({ "tree": "T", "objects": [ { "name": "CN=A" }, { "name": "CN=B", "name": "CN=C" } ] })",
         {"object 1 (\"CN=B\"): key \"name\" given twice"}},
        {R"({ "tree": "T", "objects": [ { "name": "CN=A", "partition": true, "partition": false } ] })",
         {"object 0 (\"CN=A\"): key \"partition\" given twice"}},
        {R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": { "X": 1, "Y": 2, "X": 3 } } ] })",
         {"object 0 (\"CN=A\"), attribute \"X\": given twice"}},
        // Attributes are found without regard to case (A-Z): these are one.
        {R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": { "Group Membership": "CN=G1",
             "GROUP membership": "CN=G2" } } ] })",
         {"object 0 (\"CN=A\"), attribute \"GROUP membership\": given twice"}},
        {R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": { "V": { "syntax": 2, "syntax": 8,
             "values": [] } } } ] })",
         {"object 0 (\"CN=A\"), attribute \"V\": key \"syntax\" given twice"}},
        {R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": { "P": [ { "flags": 1 },
             { "flags": 1, "target": "CN=P", "target": "CN=Q" } ] } } ] })",
         {"object 0 (\"CN=A\"), attribute \"P\", value 1: key \"target\" given twice"}},
        {R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": { "V": { "syntax": 15,
             "values": [ { "class": "C", "class": "D" } ] } } } ] })",
         {"attribute \"V\", \"values\", value 0: key \"class\" given twice"}},
        {R"({ "tree": "T", "faults": [ { "operation": "ReadEntry", "code": -1, "code": -2 } ] })",
         {"fault 0: key \"code\" given twice"}},
        {R"({ "tree": "T", "_note": { "a": 1, "a": 2 } })", {"\"_note\": key \"a\" given twice"}},
    };
    // Many keys in one object (found by sorting them): the first repeat in
    // the text is named.
    std::string many_keys, many_attributes;
    for (int i = 0; i < 40; ++i) {
        many_keys += "\"_k" + std::to_string(i) + "\": 0, ";
        many_attributes += "\"A" + std::to_string(i) + "\": 0, ";
    }
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({R"({ "tree": "T", "_": { )" + many_keys + R"("_k7": 1, "_k3": 1 } })",
                   {"\"_\": key \"_k7\" given twice"}});
    all.push_back({R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": { )" + many_attributes +
                       R"("a33": 1, "a7": 1 } } ] })",
                   {"object 0 (\"CN=A\"), attribute \"a33\": given twice"}});
    for (const Case &c : all) {
        EXPECT_EQ(DIRSIM_ERR_LOAD, Load(c.document)) << c.document;
        EXPECT_TRUE(Mentions(DirSimLastError(), c.mentions)) << c.document << "\nmessage: " << DirSimLastError();
        Reader reader(QM_TEXT("T"));
        std::vector<Part> parts;
        EXPECT_EQ(DIRSIM_ERR_UNKNOWN_TREE, reader.ReadAll("CN=A", {"X"}, parts)) << c.document;
    }
    ExpectKept();

    // Folding covers A-Z only, as names are compared: these two differ.
    ASSERT_EQ(0, Load("{ \"tree\": \"T\", \"objects\": [ { \"name\": \"CN=A\", \"attributes\": "
                      "{ \"\xc3\xa9\": 1, \"\xc3\x89\": 2 } } ] }"))
        << DirSimLastError();
    // A rule given to the control API is refused alike.
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimAddFault(R"({ "operation": "ReadEntry", "code": -1, "code": -603 })"));
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("key \"code\" given twice")) << DirSimLastError();
}

TEST_F(LimitsTest, WhatIsNotARegularFileIsRefusedBeforeItIsRead)
{
    std::vector<std::string> paths = {folder_.string()};
#if !defined(_WIN32)
    // A device without end and a pipe without writer: either would hang or
    // grow the loader if it were read.
    paths.push_back("/dev/zero");
    const std::string pipe = (folder_ / "pipe.json").string();
    ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
    paths.push_back(pipe);
#endif
    for (const std::string &path : paths) {
        EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadFile(path.c_str())) << path;
        EXPECT_EQ(path + ": not a regular file", std::string(DirSimLastError())) << path;
    }
    ExpectKept();
}

TEST_F(LimitsTest, FileLargerThanTheLimitIsRefused)
{
    const std::string text = R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": { "X": "new" } } ] })";
    const std::string path = Write("limit.json", text);
    const std::string size = std::to_string(text.size()), smaller = std::to_string(text.size() - 1);

    DirSimSetMaxFileBytes(text.size() - 1);
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadFile(path.c_str()));
    EXPECT_EQ(path + ": larger than the limit of " + smaller + " bytes for a directory file (QM_DIRECTORY_MAX_BYTES)",
              std::string(DirSimLastError()));
    DirSimSetMaxFileBytes(text.size());
    EXPECT_EQ(0, DirSimLoadFile(path.c_str())) << DirSimLastError();
    DirSimUnloadAll();
    ASSERT_EQ(0, Load(kKept));

    // The setting, when no limit was set by the control call.
    DirSimSetMaxFileBytes(0);
    SetSetting("QM_DIRECTORY_MAX_BYTES", smaller.c_str());
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadFile(path.c_str()));
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("limit of " + smaller + " bytes"))
        << DirSimLastError();
    for (const char *bad : {"0", "12x", "-5", "99999999999999999999999"}) {
        SetSetting("QM_DIRECTORY_MAX_BYTES", bad);
        EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadFile(path.c_str())) << bad;
        EXPECT_NE(std::string::npos,
                  std::string(DirSimLastError()).find(std::string("QM_DIRECTORY_MAX_BYTES: expected a number")))
            << bad << ": " << DirSimLastError();
    }
    SetSetting("QM_DIRECTORY_MAX_BYTES", size.c_str());
    EXPECT_EQ(0, DirSimLoadFile(path.c_str())) << DirSimLastError();
    // The control call wins over the setting.
    DirSimSetMaxFileBytes(10);
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadFile(path.c_str()));
    ExpectKept();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_NO_ADDRESS_SPACE_LIMIT 1
#endif

// In a child process whose address space is capped a little above what
// it uses: a load that needs more memory fails with the out-of-memory code
// and says so, and the tree loaded before stays readable. (The sanitizers
// reserve address space of their own, and Windows has no fork.)
TEST_F(LimitsTest, RunningOutOfMemoryWhileLoadingSaysSo)
{
#if defined(_WIN32) || defined(QM_NO_ADDRESS_SPACE_LIMIT)
    GTEST_SKIP() << "needs fork and an address-space limit";
#else
    // Over an LDAP server a child would share the parent's connections,
    // and the large document would go to the server.
    const char *directory = std::getenv("QM_DIRECTORY");
    if (directory && std::string(directory).rfind("ldap", 0) == 0) GTEST_SKIP() << "the file store's loads only";
    // A sparse file whose text alone does not fit, and a document whose
    // text fits but whose objects do not.
    const std::string sparse = (folder_ / "sparse.json").string();
    {
        std::ofstream(sparse, std::ios::binary) << "{";
    }
    fs::resize_file(sparse, 512u << 20);
    // 4,000,000 numbers in one attribute: 8 MB of text that takes some
    // hundreds of MB to read, whatever the loader keeps of a value.
    std::string many = R"({ "tree": "T", "objects": [ { "name": "CN=W1", "attributes": { "N": [0)";
    for (int i = 1; i < 4000000; ++i) many += ",0";
    many += "] } } ] }";
    const std::string many_path = Write("many.json", many);

    struct Case {
        std::function<int32_t()> load;
        std::string message;
        size_t room; // address space allowed beyond what the child uses
    } cases[] = {
        {[&] { return DirSimLoadFile(sparse.c_str()); }, "out of memory while loading " + sparse, 48u << 20},
        {[&] { return DirSimLoadFile(many_path.c_str()); }, "out of memory while loading " + many_path,
         many.size() + (32u << 20)},
        {[&] { return DirSimLoadJson(many.data(), many.size()); }, "out of memory while loading JSON text",
         32u << 20},
    };
    for (const Case &c : cases) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            long pages = 0;
            std::FILE *statm = std::fopen("/proc/self/statm", "r");
            if (!statm || std::fscanf(statm, "%ld", &pages) != 1) _exit(10);
            std::fclose(statm);
            const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + c.room;
            struct rlimit limit = {room, room};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
            const int32_t code = c.load();
            if (code != DIRSIM_ERR_OUT_OF_MEMORY) {
                std::fprintf(stderr, "code %d: %s\n", code, DirSimLastError());
                _exit(12);
            }
            if (c.message != DirSimLastError()) {
                std::fprintf(stderr, "message: %s\n", DirSimLastError());
                _exit(13);
            }
            Reader reader(QM_TEXT("KEPT"));
            std::vector<Part> parts;
            if (reader.ReadAll("CN=A", {"X"}, parts) != 0 || ValuesOf(parts, "X") != std::vector<std::string>{"kept"})
                _exit(14);
            Reader refused(QM_TEXT("T"));
            if (refused.ReadAll("CN=W1", {"N"}, parts) != DIRSIM_ERR_UNKNOWN_TREE) _exit(15);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << c.message;
        EXPECT_EQ(0, WEXITSTATUS(status)) << c.message;
    }
    // Without the cap the same document loads.
    EXPECT_EQ(0, DirSimLoadFile(many_path.c_str())) << DirSimLastError();
#endif
}

} // namespace
