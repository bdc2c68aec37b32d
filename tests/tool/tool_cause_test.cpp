// A directory or settings failure ends with its cause: what failed (the
// server and the bind DN, the file and its OS error, the base), the setting
// that decides it and what to try, then the export's own code. The LDAP
// cases run over the test run's slapd (tool_tests_over_ldap, whose
// QM_LDAP_SETTINGS names the server's settings); the others always.
#include <cstdlib>

#include "tool_runner.h"

namespace {

// An empty part is found in any text, so a check with an empty string passes whatever the tool
// printed; the password check further down has to guard against this.
bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// std::getline drops the newline and adds no empty entry after a final one, so "a\nb\n" gives two
// lines and back() is the last line printed. Blank lines in between are kept and count as lines.
std::vector<std::string> LinesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value of a "key = value" line of the server's settings file.
std::string SettingOf(const std::string &settings, const std::string &key)
{
    std::istringstream in(ReadWhole(settings));
    // The key must start the line and be followed by exactly " = ", so "host" does not match
    // "hostname = x". For "host = h" the value starts at 4 + 3 = 7. The first match wins.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
    // A missing key and an empty value look the same to the caller.
    return "";
}

// The cases fill this by position, so a new or moved field means changing every row. "@" is also
// replaced in arguments, cause and setting, but not in result.
struct CauseCase {
    const char *what;
    bool needs_server;
    std::map<std::string, std::string> environment; // "@" in a value: the test's folder
    std::vector<std::string> arguments;
    bool on_stderr;           // a failure that stops the tool (else the result line follows)
    std::string cause;        // part of the "cause:" line
    std::string setting;      // part of the "setting:" line
    // Left empty for the stderr cases, where it is not compared.
    std::string result;       // the start of the last line (stdout cases): the export's code
};

const std::string kWorkstation = "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp";

TEST_F(ToolTest, FailuresEndWithTheirCauseTheSettingAndWhatToTry)
{
    const char *server_settings = std::getenv("QM_LDAP_SETTINGS");
    // The null test must come first, since SettingOf takes a std::string, which cannot be built
    // from a null pointer. Settings without a host count as no server.
    const bool server = server_settings != nullptr && server_settings[0] != 0 &&
                        !SettingOf(server_settings, "host").empty();
    std::string host, wrong_password_file, wrong_password;
    if (server) {
        host = SettingOf(server_settings, "host");
        // The part before the last slash: "/tmp/run/ldap.conf" gives "/tmp/run", where wrong.pw is
        // expected beside the settings.
        const std::string folder = std::string(server_settings).substr(0, std::string(server_settings).rfind('/'));
        wrong_password_file = folder + "/wrong.pw";
        // Trailing newlines are stripped, or the later search of the output would miss a password
        // printed without one.
        wrong_password = ReadWhole(wrong_password_file);
        while (!wrong_password.empty() && wrong_password.back() == '\n') wrong_password.pop_back();
        WriteWhole(Path("wrong.conf"), "host = " + host + "\nbind_dn = cn=reader,o=qmtest\npassword_file = " +
                                           wrong_password_file + "\n");
        // no-such.pw is never written, so reading the password file fails before its content can
        // matter.
        WriteWhole(Path("missing.conf"), "host = " + host + "\nbind_dn = cn=reader,o=qmtest\npassword_file = " +
                                             Path("no-such.pw") + "\n");
    }
    WriteWhole(Path("bad.json"), "{ \"tree\": \"X\", \"objects\": [ { \"name\": \n");
    const std::vector<std::string> lookup = {"resolve", kWorkstation, "--policy-class", "Workstation Policy"};
    const std::vector<CauseCase> cases = {
        {"wrong password", true,
         {{"QM_DIRECTORY", "ldap:///ou=tool_cause,o=qmtest????x-tree=CORP"}, {"QM_LDAP_SETTINGS", "@/wrong.conf"}},
         lookup, false,
         "refused the bind as cn=reader,o=qmtest: Invalid credentials (-669 bind refused)",
         "QM_LDAP_BIND_DN and QM_LDAP_PASSWORD_FILE, or bind_dn and password_file in the LDAP settings file "
         "(QM_LDAP_SETTINGS names @/wrong.conf)",
         "result: "},
        {"missing password file", true,
         {{"QM_DIRECTORY", "ldap:///ou=tool_cause,o=qmtest????x-tree=CORP"}, {"QM_LDAP_SETTINGS", "@/missing.conf"}},
         lookup, false,
         "the file @/no-such.pw cannot be read: No such file or directory",
         "the reading bind's password file: QM_LDAP_PASSWORD_FILE, or password_file",
         "result: 8 ERROR_NOT_ENOUGH_MEMORY"},
        {"missing base", true,
         {{"QM_DIRECTORY", "ldap:///ou=no-such-base,o=qmtest????x-tree=CORP"}},
         lookup, false,
         "has no tree CORP at the base ou=no-such-base,o=qmtest: the base does not exist or holds no such tree "
         "(-632 unknown tree)",
         "QM_DIRECTORY: the URI's DN is the base",
         "result: "},
        {"server down", false,
         {{"QM_DIRECTORY", "ldap://127.0.0.1:1/o=qmtest????x-tree=CORP"}, {"QM_LDAP_SETTINGS", ""}},
         {"attr", kWorkstation, "Description"}, false,
         "no connection to ldap://127.0.0.1:1/o=qmtest????x-tree=CORP: ",
         "QM_DIRECTORY (the server's host and port",
         "result: -625 server down"},
        {"unwritable --html folder", false, {},
         {"report", kWorkstation, "--html", "@/no-such-folder/report.html"}, true,
         "the file @/no-such-folder/report.html cannot be written: No such file or directory",
         "--html FILE", ""},
        {"bad JSON", false, {},
         {"resolve", kWorkstation, "--policy-class", "Workstation Policy", "--directory", "@/bad.json"}, true,
         "the directory file @/bad.json: line 2, column 1: syntax error",
         "--directory, else the files QM_DIRECTORY lists", ""},
    };
    // The search resumes after the inserted folder, so an "@" in the folder's own path is not
    // replaced again, which would never end. With the folder "/tmp/t", "@/x" becomes "/tmp/t/x"
    // and the search goes on at index 6.
    const auto placed = [this](std::string text) {
        for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder_.size()))
            text.replace(at, 1, folder_);
        return text;
    };
    for (const CauseCase &one : cases) {
        SCOPED_TRACE(one.what);
        // Without a server these cases are passed over silently and the rest still run.
        if (one.needs_server && !server) continue;
        std::vector<std::string> arguments;
        for (const std::string &argument : one.arguments) arguments.push_back(placed(argument));
        for (const auto &[name, value] : one.environment) SetEnvironment(name, placed(value));
        // A case that names its own QM_LDAP_SETTINGS, even an empty one, keeps it. The erase after
        // the run covers just the names the case lists, so this value is still there for the
        // --json run.
        if (one.environment.count("QM_LDAP_SETTINGS") == 0 && server) SetEnvironment("QM_LDAP_SETTINGS", server_settings);
        const ToolRun run = Run(arguments);
        // Dropped so that the next case does not inherit this one's directory or settings.
        for (const auto &setting : one.environment) environment_.erase(setting.first);

        EXPECT_EQ(run.status, 1) << Shown(run);
        const std::vector<std::string> lines = LinesOf(one.on_stderr ? run.err : run.out);
        // The cause's three lines are the last ones, or the last but the result line.
        const size_t after = one.on_stderr ? 0 : 1;
        // The sizes are unsigned: with too few lines the subtraction below would wrap and index
        // far out of range. ASSERT leaves the whole test, so later cases do not run either.
        ASSERT_GE(lines.size(), 3 + after) << Shown(run);
        // With five lines on stdout, first is 5 - 3 - 1 = 1: cause at 1, setting at 2, try at 3
        // and the result at 4.
        const size_t first = lines.size() - 3 - after;
        EXPECT_EQ(lines[first].rfind("cause: ", 0), 0u) << Shown(run);
        EXPECT_TRUE(Contains(lines[first], placed(one.cause))) << Shown(run);
        EXPECT_EQ(lines[first + 1].rfind("setting: ", 0), 0u) << Shown(run);
        EXPECT_TRUE(Contains(lines[first + 1], placed(one.setting))) << Shown(run);
        EXPECT_EQ(lines[first + 2].rfind("try: ", 0), 0u) << Shown(run);
        if (!one.on_stderr) {
            // Only the start is compared, so a case with just "result: " accepts any code.
            EXPECT_EQ(lines.back().rfind(one.result, 0), 0u) << Shown(run);
        }
        // Empty when there is no server, and an empty string would be found in any output. Once
        // read, the password is looked for in every case, not just the one that uses it.
        if (!wrong_password.empty()) {
            EXPECT_FALSE(Contains(run.out, wrong_password)) << "the password is shown";
            EXPECT_FALSE(Contains(run.err, wrong_password)) << "the password is shown";
        }

        // The JSON holds the same cause.
        arguments.push_back("--json");
        // Set again because the first run's values were erased above.
        for (const auto &[name, value] : one.environment) SetEnvironment(name, placed(value));
        const ToolRun json = Run(arguments);
        for (const auto &setting : one.environment) environment_.erase(setting.first);
        const nlohmann::json document = json.Json();
        // A failure that stops the tool has its cause under "error"; otherwise it sits at the top
        // level beside the result.
        const nlohmann::json cause = one.on_stderr ? document["error"]["cause"] : document["cause"];
        ASSERT_TRUE(cause.is_object()) << json.out;
        // Only the "what" text is compared here; the setting and the advice are checked in the
        // plain output alone.
        EXPECT_TRUE(Contains(cause["what"].get<std::string>(), placed(one.cause))) << json.out;
    }
}

} // namespace
