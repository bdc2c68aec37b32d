// qmutil hash TEXT: the temporary hash of a string (QMGetTemporaryHash),
// printed as 16 bytes of lower-case hex.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "tool.h"

namespace qmtool {

namespace {

int RunHash(const CommandArguments &command_arguments)
{
    ParsedArguments arguments = ParseArguments(command_arguments, kHashCommand);
    if (arguments.positionals.empty()) throw UsageError("missing TEXT");
    if (arguments.positionals.size() > 1)
        throw UsageError("unexpected argument '" + arguments.positionals[1] + "'");
    const std::string &text_utf8 = arguments.positionals[0];
    const WideText text = WideFromUtf8(text_utf8, "TEXT");

    ApplyTraceOption(arguments);
    uint8_t hash[16] = {};
    const int32_t result = QMGetTemporaryHash(text.c_str(), hash);
    std::string hex;
    for (uint8_t byte : hash) {
        static const char kDigits[] = "0123456789abcdef";
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }

    if (arguments.Has("--json")) {
        Json json = {{"command", "hash"}, {"text", text_utf8}, {"units", static_cast<uint32_t>(text.size())}};
        if (result == 0) json["hash"] = hex;
        WriteResult(json, result);
        PrintJson(json);
        return result == 0 ? kExitSuccess : kExitFailure;
    }

    Print("temporary hash of \"%s\" (%zu UTF-16 unit%s)\n", text_utf8.c_str(), text.size(),
                text.size() == 1 ? "" : "s");
    if (result == 0) Print("  %s\n", hex.c_str());
    Print("result: %s\n", ResultText(result).c_str());
    return result == 0 ? kExitSuccess : kExitFailure;
}

} // namespace

const Command kHashCommand = {
    .name = "hash",
    .summary = "the temporary hash of a string (QMGetTemporaryHash)",
    .synopsis = {"TEXT [--json] [--trace]"},
    .description =
        "Computes the temporary hash of TEXT with QMGetTemporaryHash: TEXT, given\n"
        "in UTF-8, is handed to the library as UTF-16. Prints the 16 bytes in\n"
        "lower-case hex, then the result code. The empty string is a valid TEXT;\n"
        "one that begins with '-' follows \"--\" (qmutil hash -- -TEXT).",
    .options = {&kJsonOption, &kTraceOption},
    .exit_status = "Exit status: 0 when the library returned 0, 1 for any other result, 2 for\n"
                   "a wrong command line.",
    .run = RunHash,
};

} // namespace qmtool
