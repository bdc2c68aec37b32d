// Helpers of the reader suites: a fixture that starts every case from an
// empty directory, collects the trace lines of the diagnostic library and
// checks that nothing was left open; directory documents built from the
// "DM:Policy" values of one object.
#ifndef READERS_SUPPORT_H
#define READERS_SUPPORT_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qmtest.h"
#include "trace_lines.h"

// The tree every case reads.
inline const QMWCHAR *kTree = QM_TEXT("CORP");

// A directory document of the tree with the given objects (a JSON array's
// contents) and nothing else.
inline std::string TreeWith(const std::string &objects)
{
    return R"({"tree": "CORP", "objects": [)" + objects + "]}";
}

// An object whose "DM:Policy" holds the given references (a JSON array, or
// an explicit form object), followed by further objects.
inline std::string ObjectWithPolicy(const std::string &name, const std::string &references,
                                    const std::string &more_objects = "")
{
    std::string objects = R"({"name": ")" + name + R"(", "attributes": {"DM:Policy": )" +
                          references + "}}";
    if (!more_objects.empty()) objects += ", " + more_objects;
    return TreeWith(objects);
}

// One reference as a directory file writes it; "null" for an absent string.
inline std::string Reference(uint32_t flags, const std::string &target, const std::string &class_name)
{
    auto quoted = [](const std::string &text) { return text == "null" ? text : "\"" + text + "\""; };
    return R"({"flags": )" + std::to_string(flags) + R"(, "target": )" + quoted(target) +
           R"(, "class": )" + quoted(class_name) + "}";
}

inline std::string ReferenceList(const std::vector<std::string> &references)
{
    std::string out = "[";
    for (size_t i = 0; i < references.size(); ++i) out += (i ? ", " : "") + references[i];
    return out + "]";
}

// An object whose "DM:Policy" holds the references, delivered in reply parts
// of `per_part` values (0: as many as fit), followed by further objects.
inline std::string ObjectWithReferences(const std::string &name,
                                        const std::vector<std::string> &references,
                                        uint32_t per_part = 0,
                                        const std::string &more_objects = "")
{
    std::string values = ReferenceList(references);
    if (per_part != 0)
        values = R"({"syntax": 15, "values_per_part": )" + std::to_string(per_part) +
                 R"(, "values": )" + values + "}";
    return ObjectWithPolicy(name, values, more_objects);
}

// A JSON text value of the given size in bytes (even): its units and the
// NUL.
inline std::string TextOfBytes(size_t bytes)
{
    return "\"" + std::string(bytes / 2 - 1, 't') + "\"";
}

// A name of exactly `units` UTF-16 units: "CN=" and letters, then the
// container.
inline std::string NameOfLength(size_t units, const std::string &container = ".O=Corp")
{
    return "CN=" + std::string(units - 3 - container.size(), 'p') + container;
}

// 0xFFFFFD44 for -700: the form in which trace lines show a directory code.
inline std::string HexCode(int32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<uint32_t>(code));
    return text;
}

// A fault rule, the references of the object read (in parts of per_part
// values, 0: as many as fit), and what a list reader then gives: its result
// and the names in its area.
struct ListFaultCase {
    const char *rule;
    std::vector<std::string> references;
    uint32_t per_part;
    int32_t result;
    std::vector<std::string> names;
};

inline void PrintTo(const ListFaultCase &c, std::ostream *out) { *out << c.rule; }

// Names the cases of a table by their place in it.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &info)
{
    return "Case" + std::to_string(info.index);
}

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DirSimUnloadAll();
        DirSimSetMaxValuesPerPart(0);
        DirSimResetCounters();
#if !defined(_WIN32)
        QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
#endif
    }

    void TearDown() override
    {
        context_.reset();
        DirSimClearFaults();
        DirSimSetMaxValuesPerPart(0);
#if !defined(_WIN32)
        QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
#endif
        ExpectNothingOpen();
    }

    // Loads the document and opens a context on the tree; the counters and
    // trace lines start afresh after that.
    void Load(const std::string &json)
    {
        context_.reset();
        LoadDirectory(json);
        context_ = std::make_unique<TestContext>(kTree);
        DirSimResetCounters();
        trace_.Clear();
    }

    void AddFault(const std::string &rule) { ASSERT_EQ(0, DirSimAddFault(rule.c_str())) << DirSimLastError(); }

    DirContext context() const { return context_->get(); }

    // While the case's own context is open: no transfer buffer or block.
    void ExpectNoBufferOrBlockOpen() const
    {
        EXPECT_EQ(0u, DirSimOpenBuffers());
#if !defined(_WIN32)
        EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP));
        EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP));
#endif
    }

    // A list reader's area: the names in order, zeroes behind them, and
    // nothing written outside it.
    static void ExpectNameList(const GuardedArea &area, const std::vector<std::string> &names)
    {
        EXPECT_EQ(names, NameListOf(area.data(), area.size()));
        size_t used = 0;
        for (const std::string &name : names) used += 2 * (name.size() + 1);
        EXPECT_TRUE(area.AllBytesAre(0, used < area.size() ? used : area.size()));
        EXPECT_TRUE(area.CanariesIntact());
    }

    std::vector<std::string> lines() const { return trace_.Lines(); }
    bool Traced(const std::string &line) const { return trace_.Count(line) != 0; }
    size_t TraceCount(const std::string &line) const { return trace_.Count(line); }

private:
    std::unique_ptr<TestContext> context_;
    TraceCollector trace_;
};

#endif
