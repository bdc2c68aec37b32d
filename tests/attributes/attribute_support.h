// Helpers of the attribute reader suites: a directory document built from
// pieces, and open resources compared with what was open before a case.
#ifndef ATTRIBUTE_SUPPORT_H
#define ATTRIBUTE_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "qmtest.h"

// What is open at one moment: contexts, transfer buffers and (on the Linux
// build, where the Win32 stand-in counts them) heap and local blocks.
struct OpenResources {
    uint32_t contexts = 0;
    uint32_t buffers = 0;
    uint32_t process_blocks = 0;
    uint32_t local_blocks = 0;

    static OpenResources Now()
    {
        OpenResources now;
        now.contexts = DirSimOpenContexts();
        now.buffers = DirSimOpenBuffers();
#if !defined(_WIN32)
        now.process_blocks = QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP);
        now.local_blocks = QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP);
#endif
        return now;
    }
};

// The call took nothing that it did not give back.
inline void ExpectNothingLeftOpen(const OpenResources &before, uint32_t buffers_kept = 0)
{
    const OpenResources now = OpenResources::Now();
    EXPECT_EQ(before.contexts, now.contexts) << "contexts";
    EXPECT_EQ(before.buffers + buffers_kept, now.buffers) << "transfer buffers";
    EXPECT_EQ(before.process_blocks, now.process_blocks) << "process heap blocks";
    EXPECT_EQ(before.local_blocks, now.local_blocks) << "local blocks";
}

// A directory name of exactly `units` UTF-16 units, distinct per `tag`.
inline std::string NameOfLength(size_t units, char tag)
{
    std::string name = "CN=";
    name += std::string(units - 3, tag);
    return name;
}

// The first wide string in an area, as UTF-8, bounded by the area.
inline std::string WideAt(const uint8_t *area, size_t bytes, size_t offset = 0)
{
    QmString text;
    for (size_t at = offset; at + 1 < bytes; at += 2) {
        QMWCHAR unit;
        std::memcpy(&unit, area + at, sizeof(unit));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return Narrow(text);
}

inline uint32_t NumberAt(const uint8_t *at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

#endif
