// Reads the library's call sites of the logged operations out of this
// program's own disassembly.
#include "site_inventory.h"

#include <dlfcn.h>

#include <cstdio>
#include <regex>
#include <set>
#include <vector>

#include "platform/dirclient.h"
#include "operation_log.h"
#include "qmutil.h"

namespace qmlog {
namespace {

// Runs the command through the shell and returns its standard output, one element per line without
// the newline. A pipe that cannot be opened and a command that prints nothing both give an empty
// list, and the exit status is not passed on, so callers judge by the content.
std::vector<std::string> Lines(const std::string &command)
{
    std::vector<std::string> lines;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    pclose(pipe);
    return lines;
}

// 0 stands for "not logged"; it cannot clash with a real operation because LoggedOperations()
// leaves zeros out.
uint32_t OperationNamed(const std::string &name)
{
    static const std::vector<uint32_t> kAll = LoggedOperations();
    for (uint32_t operation : kAll)
        if (name == OperationName(operation)) return operation;
    return 0;
}

} // namespace

// Works in four passes: nm names the library's functions, objdump yields their calls, addr2line
// gives the sources, and the last loop shifts file addresses to run-time ones. On failure the map
// is empty and *error is set; on success *error is left untouched.
std::map<uintptr_t, Site> LibrarySites(const char *archive, const char *objdump, const char *nm,
                                       const char *addr2line, std::string *error)
{
    std::map<uintptr_t, Site> sites;
    // The functions that the library's objects define, local ones included.
    std::set<std::string> library;
    static const std::regex symbol(R"(^[0-9a-fA-F]+ [TtWw] (\S+)$)");
    for (const std::string &line : Lines(std::string(nm) + " --defined-only " + archive + " 2>/dev/null")) {
        std::smatch match;
        if (std::regex_match(line, match, symbol)) library.insert(match[1]);
    }
    if (library.empty()) {
        *error = std::string("no symbols from ") + nm + " for " + archive;
        return sites;
    }
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void *>(&QMGetAttributeValue), &self) || !self.dli_fname) {
        *error = "cannot find this program's file";
        return sites;
    }
    // Run-time address = file address + the difference seen at one export.
    static const std::regex header(R"(^([0-9a-f]+) <(\S+)>:$)");
    static const std::regex instruction(R"(^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$)");
    // Matches only a jump or call to the start of a symbol: "1030 <HeapAlloc@plt>" gives
    // HeapAlloc, while a branch within a function, such as "1234 <Foo+0x1c>", does not match.
    static const std::regex target(R"(^[0-9a-f]+ <([A-Za-z_]+)(@plt)?>$)");
    std::string function;
    bool in_library = false;
    uintptr_t export_file_address = 0;
    struct Pending {
        uint32_t operation;
        std::string function;
        bool tail_call;
    };
    std::vector<std::pair<uintptr_t, Pending>> found; // file return address
    bool pending = false;
    Pending waiting{};
    for (const std::string &line : Lines(std::string(objdump) + " -d --no-show-raw-insn " + self.dli_fname)) {
        std::smatch match;
        if (std::regex_match(line, match, header)) {
            function = match[2];
            in_library = library.count(function) > 0;
            if (function == "QMGetAttributeValue") export_file_address = std::stoull(match[1], nullptr, 16);
            // Keeps an address in the next function from being taken as the return address of a
            // call in this one.
            pending = false;
            continue;
        }
        if (!std::regex_match(line, match, instruction)) continue;
        const uintptr_t address = std::stoull(match[1], nullptr, 16);
        // A call's return address is the address of the instruction after it: a call at 0x1200
        // followed by one at 0x1205 is recorded as 0x1205. This comes before the tests below, so
        // that two calls in a row are both recorded.
        if (pending) {
            found.push_back({address, waiting});
            pending = false;
        }
        if (!in_library) continue;
        const std::string mnemonic = match[2];
        if (mnemonic != "call" && mnemonic != "jmp") continue;
        std::smatch called;
        const std::string operand = match[3];
        if (!std::regex_match(operand, called, target)) continue;
        const uint32_t operation = OperationNamed(called[1]);
        if (!operation) continue;
        // A jmp leaves no return address of its own, so the address recorded for it is merely the
        // one after the jump; tail_call marks such entries.
        waiting = Pending{operation, function, mnemonic == "jmp"};
        pending = true;
    }
    if (!export_file_address) {
        *error = "QMGetAttributeValue not found in the disassembly";
        return sites;
    }
    // With the export at 0x1200 in the file and 0x555555555200 in memory, the offset is
    // 0x555555554000.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(&QMGetAttributeValue) - export_file_address;
    // The source of each call: the byte before the return address lies in
    // the call instruction.
    std::map<uintptr_t, std::string> sources;
    // All addresses go into one run. For each, -a prints the address, then -f and -i print pairs
    // of lines, function and place, from the innermost inlined frame outwards.
    std::string command = std::string(addr2line) + " -a -f -i -e " + self.dli_fname;
    for (const auto &[file_address, site] : found) {
        char text[32];
        std::snprintf(text, sizeof text, " 0x%lx", static_cast<unsigned long>(file_address - 1));
        command += text;
    }
    {
        static const std::regex address_line(R"(^0x([0-9a-f]+)$)");
        static const std::regex place(R"(^(.*/)?([^/]+):([0-9]+)( \(discriminator [0-9]+\))?$)");
        uintptr_t current = 0;
        std::string innermost, outermost;
        bool expect_function = true;
        std::string function_name;
        auto finish = [&] {
            if (current && !innermost.empty() && innermost.find("?") == std::string::npos)
                sources[current + 1] = innermost + " in " + outermost;
        };
        for (const std::string &line : Lines(command + " 2>/dev/null")) {
            std::smatch match;
            if (std::regex_match(line, match, address_line)) {
                finish();
                current = std::stoull(match[1], nullptr, 16);
                innermost.clear();
                outermost.clear();
                expect_function = true;
                continue;
            }
            if (expect_function) {
                function_name = line;
                expect_function = false;
                continue;
            }
            expect_function = true;
            if (std::regex_match(line, match, place)) {
                // The first place is kept and the function is overwritten by each later pair:
                // Inner at x.cpp:12 inlined into Outer at y.cpp:40 gives "x.cpp:12 in Outer".
                if (innermost.empty()) innermost = std::string(match[2]) + ":" + std::string(match[3]);
                outermost = function_name;
            }
        }
        // No further address line follows the last block, so it is stored here.
        finish();
    }
    for (const auto &[file_address, site] : found) {
        auto source = sources.find(file_address);
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "+0x%lx", static_cast<unsigned long>(file_address));
        sites[file_address + offset] = Site{site.operation, site.function, site.tail_call,
                                            source != sources.end() ? source->second : fallback};
    }
    return sites;
}

} // namespace qmlog
