// DllEntry answers the loader: TRUE for the four reasons it calls with,
// FALSE for anything else, and no work.
#include <cstdint>

#include "qmtest.h"

namespace {

TEST(DllEntryTest, TrueForTheLoadersReasonsOnly)
{
    struct Case {
        uint32_t reason;
        int32_t answer;
    };
    const Case cases[] = {
        {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {0x80000000u, 0}, {0xFFFFFFFFu, 0},
    };
    int module = 0;
    int reserved = 0;
    DirSimResetCounters();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(c.answer, DllEntry(&module, c.reason, &reserved));
        EXPECT_EQ(c.answer, DllEntry(nullptr, c.reason, nullptr));
    }
    EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
    ExpectNothingOpen();
}

} // namespace
