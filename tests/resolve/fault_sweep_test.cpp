// A directory operation failing at each point of a lookup, once or from
// there on: every export still closes its context once, releases every
// transfer buffer and block, and reports success only with a name.
#include "resolve_support.h"

namespace {

// Found nowhere but at the top: the object, both groups and the first
// level of the climb fail first.
const char kWS7[] = "CN=WS7.OU=Empty.O=Corp";

// Each place's package holds a policy and a scheduled action.
DirectoryBuilder SweepDirectory()
{
    DirectoryBuilder directory;
    int n = 0;
    for (const char *place : {"CN=WS1.OU=Sales.O=Corp", "CN=G2.OU=Groups.O=Corp",
                              "OU=Sales.O=Corp", "O=Corp"}) {
        const std::string package = directory.PackageAt(place), number = std::to_string(++n);
        const std::string action = "CN=Action " + number + ".O=Corp";
        directory.Reference(package, 1, "CN=Policy " + number + ".O=Corp", kPolicyClass)
            .Reference(package, 1, action, kActionClass)
            .Attribute(action, "QM:SCHED Impersonation", "0");
    }
    directory.Groups(kWS1, {"CN=G1.OU=Groups.O=Corp", "CN=G2.OU=Groups.O=Corp"})
        .Object("CN=G1.OU=Groups.O=Corp")
        .Groups(kWS7, {"CN=G1.OU=Groups.O=Corp", "CN=G9.O=Corp"})
        .Object("OU=Empty.O=Corp");
    return directory;
}

struct Operation {
    const char *name;
    uint32_t ordinal;
};
const Operation kOperations[] = {
    {"AllocateTransferBuffer", DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER},
    {"ReadEntry", DIR_ORDINAL_READ_ENTRY},
    {"ReplyAttributeCount", DIR_ORDINAL_REPLY_ATTRIBUTE_COUNT},
    {"NextReplyAttribute", DIR_ORDINAL_NEXT_REPLY_ATTRIBUTE},
    {"NextValueSize", DIR_ORDINAL_NEXT_VALUE_SIZE},
    {"NextReplyValue", DIR_ORDINAL_NEXT_REPLY_VALUE},
    {"NormalizeName", DIR_ORDINAL_NORMALIZE_NAME},
    {"WriteContextSetting", DIR_ORDINAL_WRITE_CONTEXT_SETTING},
};

// Runs one export; true when its answer holds together: 0 with a name,
// anything else with the single lookup's name out untouched.
using Export = bool (*)();
bool RunFirst()
{
    SingleAnswer answer = LookUpFirst(kWS7);
    return answer.code == 0 ? !answer.name.empty() : answer.untouched;
}
bool RunAll()
{
    ListAnswer answer = LookUpAll(kWS1);
    return answer.code != 0 || (!answer.names.empty() && answer.closed);
}
bool RunScheduled()
{
    ListAnswer answer = LookUpScheduled(kWS1);
    return answer.code != 0 || (!answer.names.empty() && answer.closed);
}
const std::pair<const char *, Export> kExports[] = {
    {"QMGetAssociatedObject", RunFirst},
    {"QMGetAllAssociatedObjects", RunAll},
    {"QMGetAllScheduledObjects", RunScheduled},
};

using FaultSweepTest = LookupTest;

TEST_F(FaultSweepTest, EveryOperationFailingAtEveryPoint)
{
    SweepDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, SEARCH_ORDER_DEFAULT, "");
    for (const auto &[export_name, run] : kExports) {
        for (const Operation &operation : kOperations) {
            DirSimClearFaults();
            DirSimResetCounters();
            ASSERT_TRUE(run()) << export_name;
            const uint32_t calls = DirSimCallCount(operation.ordinal);
            for (uint32_t skip = 0; skip < calls; ++skip) {
                for (uint32_t count : {1u, 0u}) {
                    SCOPED_TRACE(std::string(export_name) + " " + operation.name + " skip " +
                                 std::to_string(skip) + " count " + std::to_string(count));
                    DirSimClearFaults();
                    DirSimResetCounters();
                    const std::string rule = std::string("{ \"operation\": \"") + operation.name +
                                             "\", \"skip\": " + std::to_string(skip) +
                                             ", \"count\": " + std::to_string(count) +
                                             ", \"code\": -640 }";
                    ASSERT_EQ(0, DirSimAddFault(rule.c_str())) << DirSimLastError();
                    EXPECT_TRUE(run());
                    ExpectClosed();
                }
            }
        }
    }
}

} // namespace
