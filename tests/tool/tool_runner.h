// Runs the qmutil program as a user would: arguments, an environment of the
// test's own (a registry store in a fresh folder, no QM_DIRECTORY or
// QM_TRACE_FILE from outside), stdout and stderr captured, the exit status.
#ifndef QMUTIL_TOOL_RUNNER_H
#define QMUTIL_TOOL_RUNNER_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

struct ToolRun {
    int status = -1; // the exit status, or -1 when the program did not exit
    std::string out;
    std::string err;
    // stdout as one JSON document; a test failure when it is not one.
    nlohmann::json Json() const
    {
        try {
            return nlohmann::json::parse(out);
        } catch (const std::exception &error) {
            ADD_FAILURE() << "stdout is not one JSON document: " << error.what() << "\n" << out;
            return nlohmann::json();
        }
    }
};

inline std::string ReadWhole(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

inline void WriteWhole(const std::string &path, const std::string &text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// A fresh folder per test, with the test's registry store in it.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "qmutil-tool-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        folder_ = name.data();
        environment_["QM_REGISTRY"] = folder_ + "/registry.sqlite";
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + folder_ + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << folder_;
    }

    std::string Path(const std::string &name) const { return folder_ + "/" + name; }
    void SetEnvironment(const std::string &name, const std::string &value) { environment_[name] = value; }
    // The program that Run starts; the tool of this build unless changed.
    void UseProgram(const std::string &program) { program_ = program; }

    ToolRun Run(const std::vector<std::string> &arguments)
    {
        ToolRun run;
        const std::string out_path = Path("stdout"), err_path = Path("stderr");
        std::vector<std::string> argument_texts = {program_};
        argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &text : argument_texts) argv.push_back(text.data());
        argv.push_back(nullptr);

        std::vector<std::string> environment_texts;
        for (char **entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (name == "QM_DIRECTORY" || name == "QM_TRACE_FILE" || name == "QM_REGISTRY" ||
                name == "QM_ACP" || environment_.count(name) != 0)
                continue;
            environment_texts.push_back(text);
        }
        for (const auto &setting : environment_)
            environment_texts.push_back(setting.first + "=" + setting.second);
        std::vector<char *> envp;
        for (std::string &text : environment_texts) envp.push_back(text.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return run;
        }
        int wait_status = 0;
        if (waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status))
            run.status = WEXITSTATUS(wait_status);
        run.out = ReadWhole(out_path);
        run.err = ReadWhole(err_path);
        return run;
    }

    std::string folder_;
    std::map<std::string, std::string> environment_;
    std::string program_ = QM_TOOL_PROGRAM;
};

// Headless chromium on a page (file path), bounded in time, with its
// profile and log in `folder`: what it printed on stdout (--dump-dom) or
// nothing (--screenshot=...). A test failure when it fails.
inline std::string RunChromium(const std::string &folder, const std::string &options, const std::string &page)
{
    const std::string command = "timeout -k 5 120 chromium --headless --no-sandbox --disable-gpu "
                                "--no-first-run --hide-scrollbars --user-data-dir='" +
                                folder + "/chromium' " + options + " 'file://" + page + "' 2>'" + folder +
                                "/chromium.log'";
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << ReadWhole(folder + "/chromium.log");
    return output;
}

// For messages: what the program printed.
inline std::string Shown(const ToolRun &run)
{
    return "exit " + std::to_string(run.status) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

#endif
