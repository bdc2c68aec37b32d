// QM_DIRECTORY: the files it lists are loaded at the first operation when
// nothing was loaded before. Runs in a process of its own, started with the
// variable set (see CMakeLists.txt); skipped otherwise.
#include <cstdlib>

#include "directory_support.h"

namespace {

std::string ReadOne(const QMWCHAR *tree)
{
    Reader reader(tree);
    std::vector<Part> parts;
    const int32_t code = reader.ReadAll("CN=Env", {"Source"}, parts);
    if (code != 0) return "code " + std::to_string(code);
    const std::vector<std::string> values = ValuesOf(parts, "Source");
    return values.empty() ? "" : values[0];
}

TEST(EnvironmentTest, ListedFilesAreLoadedAtTheFirstOperation)
{
    if (!std::getenv("DIRWIN32_ENVIRONMENT_TEST")) GTEST_SKIP() << "runs as directory_environment";
    ASSERT_NE(nullptr, std::getenv("QM_DIRECTORY"));

    // The first operation of the process loads the list; the broken file
    // is reported on stderr and the others load all the same.
    testing::internal::CaptureStderr();
    const DirContext first = OpenDirectoryContext();
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_GT(first, 0);
    CloseDirectoryContext(first);
    EXPECT_NE(std::string::npos, errors.find("env_broken.json")) << errors;
    EXPECT_NE(std::string::npos, errors.find("line 1")) << errors;

    EXPECT_EQ("env one", ReadOne(QM_TEXT("ENVONE")));
    EXPECT_EQ("env two", ReadOne(QM_TEXT("ENVTWO")));
    EXPECT_EQ("code -632", ReadOne(QM_TEXT("ENVBROKEN")));

    // Once only: after unloading, the list is not read again.
    testing::internal::CaptureStderr();
    DirSimUnloadAll();
    EXPECT_EQ("code -632", ReadOne(QM_TEXT("ENVONE")));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ExpectDirectoryClosed();
}

} // namespace
