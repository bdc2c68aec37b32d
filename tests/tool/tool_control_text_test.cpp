// A directory's values reach the terminal only as text: control characters
// (C0, DEL, C1, ESC) in a value or a name are shown as visible escapes in
// the text output, so that a directory cannot set the window title, clear
// the screen or write the clipboard through the tool. JSON escapes them by
// its own rules.
#include "tool_runner.h"

namespace {

// The first control character of the text other than the newline, as a
// description; "" when there is none.
std::string FirstControl(const std::string &text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1)
            return "byte " + std::to_string(byte) + " at " + std::to_string(i);
    }
    return "";
}

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(ToolTest, ControlCharactersOfTheDirectoryAreShownAsEscapes)
{
    const std::string directory = std::string(QM_TOOL_TEST_DATA) + "/hostile_text.json";
    const std::vector<std::vector<std::string>> commands = {
        {"attr", "O=Hostile", "Description"},
        {"attr", "O=Hostile", "Description", "--all"},
        {"resolve", "CN=WS.O=Hostile", "--policy-class", "Workstation Policy", "--all", "--explain"},
        {"schedule", "CN=WS.O=Hostile", "--explain"},
        {"report", "CN=WS.O=Hostile"},
        {"directory", "check"},
        {"resolve", "CN=WS\x1b]0;t\x07.O=Hostile", "--policy-class", "Workstation Policy"},
    };
    for (std::vector<std::string> arguments : commands) {
        if (arguments[0] == "directory") arguments.push_back(directory);
        else arguments.insert(arguments.end(), {"--directory", directory});
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        const ToolRun run = Run(arguments);
        EXPECT_EQ(FirstControl(run.out), "") << Shown(run);
        EXPECT_EQ(FirstControl(run.err), "") << Shown(run);
    }
    const ToolRun attr = Run({"attr", "O=Hostile", "Description", "--directory", directory});
    EXPECT_TRUE(Contains(attr.out, "title \\x1b]0;owned\\x07 clear \\x1b[2J clip \\x1b]52;c;ZXZpbA==\\x07 csi "
                                   "\\u009b31m end"))
        << Shown(attr);
    const ToolRun resolve =
        Run({"resolve", "CN=WS.O=Hostile", "--policy-class", "Workstation Policy", "--directory", directory});
    EXPECT_TRUE(Contains(resolve.out, "  CN=Policy\\x1b]0;owned\\x07.O=Hostile\n")) << Shown(resolve);

    // JSON keeps the value itself, escaped by JSON's rules (C1 and DEL as
    // \u escapes too).
    const ToolRun json = Run({"attr", "O=Hostile", "Description", "--json", "--directory", directory});
    EXPECT_EQ(FirstControl(json.out), "");
    EXPECT_EQ(json.Json()["values"][0],
              "title \x1b]0;owned\x07 clear \x1b[2J clip \x1b]52;c;ZXZpbA==\x07 csi \xc2\x9b" "31m end")
        << json.out;
}

} // namespace
