// The production library's trace hook formats nothing and writes nothing,
// wherever QM_TRACE_FILE points.
#include <string>

#include "frame/trace.h"
#include "qmtest.h"
#include "trace_environment.h"

namespace {

TEST(ProductionTraceTest, WritesNothing)
{
    const std::string path = ScratchPath("production_trace.txt");
    SetEnvironment("QM_TRACE_FILE", path);
    QMTrace(QM_TEXT("QMGetAttributeValue for %s: entered\n"), QM_TEXT("Group Membership"));
    QMTrace(QM_TEXT("QMGetAttributeValue exit : 0x%X\n"), 0xFFFFFDA5u);
    QMTrace(QM_TEXT("plain\n"));
    ClearEnvironment("QM_TRACE_FILE");
    bool exists = true;
    FileText(path, &exists);
    EXPECT_FALSE(exists);
}

} // namespace
