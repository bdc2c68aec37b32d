// Servers that accept a connection and then stall: an ldaps:// server or a
// StartTLS server that never answers the TLS handshake, and one to four
// stuck replicas before a healthy server of the tree. The scenario's
// settings (ldap_helpers.cpp): connect 1 s, operation 1 s, call 2 s, a
// back-off longer than any test (stalls_short_back_off: call 4 s, back-off
// 1 s). Every call ends within its call time-out
// (the bound checked adds a margin for slow, sanitized builds: these are
// the call's deadlines, not speeds), and a server marked failed is not
// waited for again within its back-off.
#include <chrono>
#include <functional>

#include "directory_support.h"
#include "ldap_support.h"
#include "resolve_support.h"
#include "searchpolicy/searchpolicy.h"
#include "stress_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kCallSeconds = 2;      // call_timeout
constexpr double kOperationSeconds = 1; // timeout, and network_timeout
constexpr double kMarginSeconds = 1;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr uint32_t kScope = SEARCH_SCOPE_WORKSTATION;
const char kObject[] = "CN=WS1.OU=Sales.O=Corp";

// One export on a tree, its code and what it gave, as text.
struct ExportCall {
    const char *name;
    std::function<std::string(const QmString &tree)> call;
    // Minds the servers' back-off (the export of a directory reads its
    // own settings and asks its servers in order, every time).
    bool minds_back_off = true;
};

std::string ListText(int32_t code, const std::vector<uint8_t> &area)
{
    std::string text = std::to_string(code) + ":";
    if (code == 0)
        for (const std::string &name : NameListOf(area.data(), area.size())) text += name + ";";
    return text;
}

void KeepText(const char *text, size_t length, void *user)
{
    static_cast<std::string *>(user)->append(text, length);
}

const std::vector<ExportCall> &Exports()
{
    static const std::vector<ExportCall> exports = {
        {"QMGetAssociatedObject",
         [](const QmString &tree) {
             GuardedArea name(QM_NAME_BYTES);
             const int32_t code =
                 QMGetAssociatedObject(0, tree.c_str(), kScope, Wide(kObject).c_str(), QM_TEXT("Workstation Package"),
                                       QM_TEXT("Workstation Policy"), name.wide());
             return std::to_string(code) + ":" + (code == 0 ? Narrow(name.wide()) : "");
         }},
        {"QMGetAllAssociatedObjects",
         [](const QmString &tree) {
             std::vector<uint8_t> area(4096, 0xEE);
             const int32_t code = QMGetAllAssociatedObjects(
                 0, tree.c_str(), kScope, Wide(kObject).c_str(), QM_TEXT("Workstation Package"),
                 QM_TEXT("Workstation Policy"), static_cast<uint32_t>(area.size()), area.data());
             return ListText(code, area);
         }},
        {"QMGetAllScheduledObjects",
         [](const QmString &tree) {
             std::vector<uint8_t> area(4096, 0xEE);
             const int32_t code =
                 QMGetAllScheduledObjects(tree.c_str(), kScope, Wide(kObject).c_str(), QM_TEXT("Workstation Package"),
                                          static_cast<uint32_t>(area.size()), area.data());
             return ListText(code, area);
         }},
        {"QMCacheSearchPolicy",
         [](const QmString &tree) {
             const int32_t code = QMCacheSearchPolicy(tree.c_str(), kScope, Wide(kObject).c_str());
             uint32_t order = 0;
             QMWCHAR ceiling[QM_NAME_UNITS] = {};
             const int32_t read = QMReadSearchPolicy(kScope, &order, ceiling);
             return std::to_string(code) + ":" + std::to_string(read) + ":" + std::to_string(order) + ":" +
                    Narrow(ceiling);
         }},
        {"QMGetAttributeValue",
         [](const QmString &tree) {
             TestContext context(tree.c_str());
             uint32_t value = 0xEEEEEEEE;
             const int32_t code = QMGetAttributeValue(context.get(), QM_TEXT("CN=ActWS.O=Corp"),
                                                      QM_TEXT("QM:SCHED Impersonation"), 0, sizeof value, &value);
             return std::to_string(code) + ":" + std::to_string(value);
         }},
        {"QMGetAttributeValueInfo",
         [](const QmString &tree) {
             TestContext context(tree.c_str());
             uint32_t count = 0, bytes = 0;
             const int32_t code = QMGetAttributeValueInfo(context.get(), Wide(kObject).c_str(),
                                                          QM_TEXT("Group Membership"), &count, &bytes);
             return std::to_string(code) + ":" + std::to_string(count) + ":" + std::to_string(bytes);
         }},
        {"DirSimExportDirectory",
         [](const QmString &tree) {
             std::string text;
             const int32_t code = DirSimExportDirectory(nullptr, Narrow(tree).c_str(), KeepText, &text);
             const bool whole = text.find("CN=WS1.OU=Sales.O=Corp") != std::string::npos &&
                                text.find("CN=ActG.O=Corp") != std::string::npos;
             return std::to_string(code) + ":" + (whole ? "the tree's objects" : "not the tree's objects");
         },
         false},
    };
    return exports;
}

class StallsTest : public LookupTest {
protected:
    void SetUp() override
    {
        if (Scenario() != "stalls" && Scenario() != "stalls_short_back_off")
            GTEST_SKIP() << "runs as the test ldap_stalls";
        LookupTest::SetUp();
        // Written through the tree of the healthy server alone; the other
        // trees read the same entries.
        LoadDirectory(StressDirectory("STALLS"));
        DirSimLdapCloseConnections();
    }
    void TearDown() override
    {
        if (Scenario() != "stalls" && Scenario() != "stalls_short_back_off") return;
        DirSimLdapSetCaching(1);
        DirSimUnloadAll();
        LookupTest::TearDown();
    }

    // What the export gives on the healthy server alone, with no search
    // policy cached (a lookup then discovers it in a context of its own).
    static std::string Expected(const ExportCall &call)
    {
        QMDeleteSearchPolicy(kScope);
        const std::string answer = call.call(QM_TEXT("STALLS"));
        QMDeleteSearchPolicy(kScope);
        EXPECT_EQ('0', answer[0]) << call.name << ": " << answer;
        return answer;
    }

    // Each export once with the stalled server fresh (no connection, no
    // failure known), then once more within its back-off.
    void ExpectEveryExportAnsweredBehind(const QmString &tree, StallingListener &stalled)
    {
        for (const ExportCall &call : Exports()) {
            const std::string expected = Expected(call);
            DirSimLdapCloseConnections();
            const uint32_t accepted = stalled.accepted();
            Clock::time_point start = Clock::now();
            EXPECT_EQ(expected, call.call(tree)) << call.name;
            double seconds = SecondsSince(start);
            EXPECT_LE(seconds, kCallSeconds + kMarginSeconds) << call.name;
            EXPECT_EQ(accepted + 1, stalled.accepted()) << call.name << ": the stalled server is asked first, once";
            std::printf("%-26s behind the stall: %.2f s", call.name, seconds);

            QMDeleteSearchPolicy(kScope);
            if (!call.minds_back_off) {
                std::printf("\n");
                continue;
            }
            start = Clock::now();
            EXPECT_EQ(expected, call.call(tree)) << call.name;
            seconds = SecondsSince(start);
            EXPECT_LT(seconds, kOperationSeconds) << call.name << ": waited for the stalled server again";
            EXPECT_EQ(accepted + 1, stalled.accepted()) << call.name << ": asked within its back-off";
            std::printf(", again %.2f s\n", seconds);
            QMDeleteSearchPolicy(kScope);
        }
        EXPECT_EQ(0u, DirSimLdapBusyConnections());
        ExpectNothingOpen();
    }
};

using LdapStalls = StallsTest;
using LdapStallsShortBackOff = StallsTest;

TEST_F(LdapStalls, EveryExportEndsWithinTheCallTimeOutBehindAnLdapsServerThatNeverShakesHands)
{
    QM_REQUIRE_SCENARIO("stalls");
    ExpectEveryExportAnsweredBehind(QM_TEXT("LDAPS"), TheStalledLdaps());
}

TEST_F(LdapStalls, EveryExportEndsWithinTheCallTimeOutBehindAStartTlsServerThatNeverShakesHands)
{
    QM_REQUIRE_SCENARIO("stalls");
    ExpectEveryExportAnsweredBehind(QM_TEXT("STARTTLS"), TheStalledStartTls());
}

// One to four stuck replicas (connections accepted, binds never answered)
// before the healthy server, and two lookups with no search policy cached:
// each reads in two contexts, the discovery's and its own, which together
// end within the call's time-out. A replica that the first call waited for
// to the end is marked failed, and the second call does not ask it again;
// the last one the first call asked may have been cut short by the
// deadline, which tells nothing about it, and is asked again.
TEST_F(LdapStalls, StuckReplicasCostNoCallMoreThanItsTimeOutAndAreNotWaitedForInTheirBackOff)
{
    QM_REQUIRE_SCENARIO("stalls");
    const ExportCall &lookup = Exports()[0];
    const std::string expected = Expected(lookup);
    const std::string timed_out = std::to_string(DIRSIM_ERR_TIMEOUT) + ":";
    for (size_t stuck = 1; stuck <= kStuckReplicas; ++stuck) {
        const QmString tree = Wide("STUCK" + std::to_string(stuck));
        DirSimLdapCloseConnections();
        // How many connections each replica took, before and after each call.
        std::vector<std::vector<uint32_t>> accepted(3);
        const auto count = [&](std::vector<uint32_t> &counts) {
            for (size_t i = 0; i < stuck; ++i) counts.push_back(TheStuckReplica(i).accepted());
        };
        count(accepted[0]);
        for (int call = 1; call <= 2; ++call) {
            QMDeleteSearchPolicy(kScope);
            const Clock::time_point start = Clock::now();
            const std::string answer = lookup.call(tree);
            const double seconds = SecondsSince(start);
            count(accepted[call]);
            EXPECT_LE(seconds, kCallSeconds + kMarginSeconds) << stuck << " stuck, call " << call;
            EXPECT_TRUE(answer == expected || answer == timed_out)
                << stuck << " stuck, call " << call << ": " << answer;
            std::printf("%zu stuck, call %d: %.2f s, %s\n", stuck, call, seconds, answer.c_str());
            // One stuck replica: the first call marks it, the second one
            // answers at once.
            if (stuck == 1 && call == 2) {
                EXPECT_EQ(expected, answer);
                EXPECT_LT(seconds, kOperationSeconds);
            }
        }
        size_t last_asked = 0; // by the first call, from 1
        for (size_t i = 0; i < stuck; ++i)
            if (accepted[1][i] > accepted[0][i]) last_asked = i + 1;
        EXPECT_GE(last_asked, 1u) << stuck << " stuck: the first replica is asked first";
        for (size_t i = 0; i + 1 < last_asked; ++i) {
            EXPECT_EQ(accepted[0][i] + 1, accepted[1][i]) << stuck << " stuck: replica " << i + 1;
            EXPECT_EQ(accepted[1][i], accepted[2][i])
                << stuck << " stuck: replica " << i + 1 << " asked again within its back-off";
        }
    }
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
    ExpectNothingOpen();
}

// A call that has had an answer from the healthy server goes on with it:
// the stuck replica, whose back-off (1 s) ends in the middle of the walk,
// is not probed by that call, which would wait for it once more.
TEST_F(LdapStallsShortBackOff, ACallGoesOnWithTheServerThatAnsweredIt)
{
    QM_REQUIRE_SCENARIO("stalls_short_back_off");
    SetSearchPolicy(kScope, 0x00040201, "");
    const std::string expected = Exports()[0].call(QM_TEXT("STALLS"));
    ASSERT_EQ('0', expected[0]) << expected;
    // Each read one round trip, so that the walk has reads left to make
    // once the back-off has ended.
    DirSimLdapSetCaching(0);
    DirSimLdapCloseConnections();
    struct Pause {
        int places = 0;
    } pause;
    trace_.OnLine(
        [](const std::string &line, void *user) {
            // After the read that found the package, before the read of it.
            if (line.rfind("QMGetPolicyAssociation : entered", 0) != 0 || ++static_cast<Pause *>(user)->places != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        },
        &pause);
    const uint32_t accepted = TheStuckReplica(0).accepted();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(expected, Exports()[0].call(QM_TEXT("STUCK1")));
    const double seconds = SecondsSince(start);
    trace_.OnLine(nullptr, nullptr);
    EXPECT_GE(pause.places, 1);
    EXPECT_EQ(accepted + 1, TheStuckReplica(0).accepted()) << "the stuck replica was asked again in the call";
    constexpr double kThisCallSeconds = 4; // call_timeout of stalls_short_back_off
    EXPECT_LE(seconds, kThisCallSeconds + kMarginSeconds);
    std::printf("a lookup with a pause of 1.3 s: %.2f s\n", seconds);
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
    ExpectNothingOpen();
}

} // namespace
