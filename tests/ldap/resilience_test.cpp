// Servers that hang, stop or die, and a tree served by two replicas. The
// scenario's settings (ldap_helpers.cpp): connect 2 s, operation 3 s, call
// 5 s, back-off 2 s. A stuck or failing server costs each export one wait
// at most, within its call's deadline; then the server is left alone for
// its back-off, in every context, and tried again after it. The times
// checked are those deadlines, with a margin for slow (sanitized) builds.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>

#include "directory_support.h"
#include "ldap_support.h"
#include "resolve_support.h"
#include "searchpolicy/searchpolicy.h"
#include "stress_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kCallSeconds = 5;      // call_timeout
constexpr double kOperationSeconds = 3; // timeout
constexpr double kBackOffSeconds = 2;   // back_off
// What a sanitized build on a busy machine may add to a deadline.
constexpr double kMarginSeconds = 3;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Sleep(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

pid_t PidOf(const std::string &pid_file)
{
    std::ifstream file(pid_file);
    long pid = 0;
    file >> pid;
    return static_cast<pid_t>(pid);
}

pid_t ProviderPid()
{
    return PidOf(Pair("QM_PAIR_PROVIDER_PID_FILE"));
}

// Signals one server of the pair. A pid file that is missing or empty
// reads as 0, and kill(0, ...) would stop the test's own process group
// (ctest with it): that is a failure of the test, never a signal.
void SignalServer(pid_t pid, int signal)
{
    if (pid <= 0) {
        ADD_FAILURE() << "no pid of the server to signal (" << pid << ")";
        return;
    }
    kill(pid, signal);
}

// Starts a server of the pair again (slapd.sh restart, bounded by the
// script's own waits).
bool Restart(const std::string &folder_key)
{
    const std::string command = "bash '" QM_SOURCE_DIR "/scripts/slapd.sh' restart '" + Pair(folder_key) +
                                "' >/dev/null";
    return std::system(command.c_str()) == 0;
}

// Whatever a test did to the provider, it runs again afterwards: let go
// when stopped, started again when killed.
class ProviderBackAfterwards {
public:
    ProviderBackAfterwards() = default;
    ~ProviderBackAfterwards()
    {
        const pid_t pid = ProviderPid();
        if (pid > 0) SignalServer(pid, SIGCONT);
        if (pid <= 0 || kill(pid, 0) != 0) {
            EXPECT_TRUE(Restart("QM_PAIR_PROVIDER_DIR"));
        }
    }
    ProviderBackAfterwards(const ProviderBackAfterwards &) = delete;
    ProviderBackAfterwards &operator=(const ProviderBackAfterwards &) = delete;
};

// The contextCSN of the suffix on a server (empty when it cannot be read).
std::string ContextCsn(const std::string &uri)
{
    LDAP *handle = nullptr;
    if (ldap_initialize(&handle, uri.c_str()) != LDAP_SUCCESS) return "";
    const int version = LDAP_VERSION3;
    ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version);
    const struct timeval timeout = {2, 0};
    ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(handle, LDAP_OPT_TIMEOUT, &timeout);
    char attribute[] = "contextCSN";
    char *attributes[] = {attribute, nullptr};
    LDAPMessage *answer = nullptr;
    std::string csn;
    struct timeval limit = {2, 0};
    if (ldap_search_ext_s(handle, "o=qmtest", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                          nullptr, &limit, 0, &answer) == LDAP_SUCCESS)
        if (LDAPMessage *entry = ldap_first_entry(handle, answer))
            if (struct berval **values = ldap_get_values_len(handle, entry, attribute)) {
                for (struct berval **value = values; *value; ++value)
                    csn += std::string((*value)->bv_val, (*value)->bv_len) + ";";
                ldap_value_free_len(values);
            }
    if (answer) ldap_msgfree(answer);
    ldap_unbind_ext_s(handle, nullptr, nullptr);
    return csn;
}

class ResilienceTest : public LookupTest {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("resilience");
        LookupTest::SetUp();
        DirSimLdapSetCaching(1);
        // No connection and no server marked failed from before.
        DirSimLdapCloseConnections();
    }
    void TearDown() override
    {
        if (Scenario() != "resilience") return;
        DirSimLdapSetCaching(1);
        LookupTest::TearDown();
    }

    // The walk's second place: the server goes away in the middle of it.
    void AtSecondPlace(int signal)
    {
        signal_ = signal;
        places_ = 0;
        trace_.OnLine(
            [](const std::string &line, void *user) {
                auto *self = static_cast<ResilienceTest *>(user);
                if (line.rfind("Trying to resolve in ", 0) != 0 || ++self->places_ != 2) return;
                self->round_trips_before_ = DirSimLdapRoundTrips();
                SignalServer(ProviderPid(), self->signal_);
            },
            this);
    }

    int signal_ = 0;
    int places_ = 0;
    uint32_t round_trips_before_ = 0;
};

// ------------------------------------------------------------ fail-over

// The lookup stress's directory, in the tree that both servers serve.
const std::string kPairDirectory = StressDirectory("PAIR");

const QMWCHAR kPairTree[] = QM_TEXT("PAIR");
const QMWCHAR kPairObject[] = QM_TEXT("CN=WS1.OU=Sales.O=Corp");
constexpr uint32_t kPairScope = SEARCH_SCOPE_WORKSTATION;

enum Kind { kSingle, kList, kSchedule, kKinds };

// One answer of the tree PAIR: the code and the names, as text.
std::string Ask(Kind kind)
{
    std::string answer;
    if (kind == kSingle) {
        QMWCHAR name[QM_NAME_UNITS] = {};
        const int32_t code = QMGetAssociatedObject(0, kPairTree, kPairScope, kPairObject,
                                                   QM_TEXT("Workstation Package"),
                                                   QM_TEXT("Workstation Policy"), name);
        answer = std::to_string(code) + ":" + (code == 0 ? Narrow(name) : "");
    } else {
        std::vector<uint8_t> area(4096, 0xEE);
        const int32_t code =
            kind == kList ? QMGetAllAssociatedObjects(0, kPairTree, kPairScope, kPairObject,
                                                      QM_TEXT("Workstation Package"),
                                                      QM_TEXT("Workstation Policy"),
                                                      static_cast<uint32_t>(area.size()), area.data())
                          : QMGetAllScheduledObjects(kPairTree, kPairScope, kPairObject,
                                                     QM_TEXT("Workstation Package"),
                                                     static_cast<uint32_t>(area.size()), area.data());
        answer = std::to_string(code) + ":";
        if (code == 0)
            for (const std::string &name : NameListOf(area.data(), area.size())) answer += name + ";";
    }
    return answer;
}

// First of the scenario, while the consumer follows the provider's
// changes as they come: memberOf is made on each server by its own
// overlay, from the groups' member values, and a consumer that catches up
// after a disconnection may get a group before its members (see
// scripts/slapd.sh).
using LdapFailOver = ResilienceTest;

TEST_F(LdapFailOver, SixteenLookupsWhileTheFirstServerIsStoppedKilledAndStartedAgain)
{
    ProviderBackAfterwards provider;
    LoadDirectory(kPairDirectory);
    // The consumer holds what the provider holds.
    const std::string provider_uri = Pair("QM_PAIR_PROVIDER_URI"), consumer_uri = Pair("QM_PAIR_CONSUMER_URI");
    const Clock::time_point loaded = Clock::now();
    std::string provider_csn, consumer_csn;
    do {
        Sleep(0.1);
        provider_csn = ContextCsn(provider_uri);
        consumer_csn = ContextCsn(consumer_uri);
    } while ((provider_csn.empty() || provider_csn != consumer_csn) && SecondsSince(loaded) < 30);
    ASSERT_FALSE(provider_csn.empty());
    ASSERT_EQ(provider_csn, consumer_csn) << "the consumer did not catch up";

    // The answers, with the search policy discovered and then read back
    // from the cache; the lookups below delete it now and then.
    QMDeleteSearchPolicy(kPairScope);
    std::set<std::string> expected[kKinds];
    for (int round = 0; round < 2; ++round)
        for (int kind = 0; kind < kKinds; ++kind) expected[kind].insert(Ask(Kind(kind)));
    for (int kind = 0; kind < kKinds; ++kind)
        for (const std::string &answer : expected[kind]) ASSERT_EQ('0', answer[0]) << answer;
    // The consumer alone gives them too.
    SignalServer(ProviderPid(), SIGSTOP);
    DirSimLdapCloseConnections();
    const Clock::time_point alone = Clock::now();
    for (int kind = 0; kind < kKinds; ++kind) {
        const std::string answer = Ask(Kind(kind));
        EXPECT_TRUE(expected[kind].count(answer)) << answer;
    }
    EXPECT_LE(SecondsSince(alone), kCallSeconds + kMarginSeconds);
    SignalServer(ProviderPid(), SIGCONT);
    DirSimLdapCloseConnections();

    // 0 the provider answers, 1 it is stopped, 2 killed, 3 started again.
    std::atomic<int> phase{0};
    std::atomic<bool> done{false};
    constexpr int kThreads = 16;
    struct Seen {
        std::map<std::string, int> answers;
        std::string unexplained;
        double longest = 0;
        int answered_while_down = 0;
        int lookups = 0;
    };
    std::vector<Seen> seen(kThreads);
    // A lookup whose cache read comes right after a deletion of the entry,
    // before another lookup wrote it again, walks with the default order
    // and no ceiling: an answer of the directory too, but only for a lookup
    // that a deletion overlapped.
    const std::string uncached[kKinds] = {
        "0:CN=PolWS.O=Corp",
        "0:CN=PolWS.O=Corp;CN=PolG.O=Corp;CN=PolSales.O=Corp;CN=PolTop.O=Corp;",
        "0:CN=ActWS.O=Corp;CN=ActG.O=Corp;CN=ActSales.O=Corp;CN=ActTop.O=Corp;"};
    std::atomic<int> deletions_begun{0}, deletions_done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; !done.load(); ++round) {
                const Kind kind = Kind((t + round) % kKinds);
                if (t == 0 && round % 8 == 7) {
                    deletions_begun.fetch_add(1);
                    QMDeleteSearchPolicy(kPairScope);
                    deletions_done.fetch_add(1);
                }
                const int began_in = phase.load();
                const int done_before = deletions_done.load();
                const Clock::time_point start = Clock::now();
                const std::string answer = Ask(kind);
                const double seconds = SecondsSince(start);
                const bool deletion_overlapped = deletions_begun.load() > done_before;
                Seen &mine = seen[t];
                ++mine.lookups;
                ++mine.answers[answer];
                mine.longest = std::max(mine.longest, seconds);
                const bool documented = answer == std::to_string(DIRSIM_ERR_SERVER_DOWN) + ":" ||
                                        answer == std::to_string(DIRSIM_ERR_TIMEOUT) + ":";
                const bool raced_a_deletion = deletion_overlapped && answer == uncached[kind];
                if (!expected[kind].count(answer) && !documented && !raced_a_deletion)
                    mine.unexplained += answer + " | ";
                if (expected[kind].count(answer) && (began_in == 1 || began_in == 2) && phase.load() == began_in)
                    ++mine.answered_while_down;
            }
        });
    // The scenes, each longer than the operation time-out or the back-off.
    Sleep(1);
    const pid_t pid = ProviderPid();
    phase = 1;
    SignalServer(pid, SIGSTOP);
    Sleep(kOperationSeconds + 1.5);
    phase = 2;
    SignalServer(pid, SIGKILL);
    Sleep(kBackOffSeconds + 1);
    EXPECT_TRUE(Restart("QM_PAIR_PROVIDER_DIR"));
    phase = 3;
    Sleep(kBackOffSeconds + 2);
    done = true;
    for (std::thread &thread : threads) thread.join();

    std::map<std::string, int> all;
    double longest = 0;
    int answered_while_down = 0, lookups = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ("", seen[t].unexplained) << "thread " << t;
        for (auto &[answer, count] : seen[t].answers) all[answer] += count;
        longest = std::max(longest, seen[t].longest);
        answered_while_down += seen[t].answered_while_down;
        lookups += seen[t].lookups;
    }
    EXPECT_LE(longest, kCallSeconds + kMarginSeconds);
    // The consumer answered while the provider was away.
    EXPECT_GT(answered_while_down, 0);
    std::printf("fail-over: %d lookups, %d answered while the provider was away, longest %.2f s\n", lookups,
                answered_while_down, longest);
    for (auto &[answer, count] : all) std::printf("  %6d  %s\n", count, answer.c_str());

    // The provider, back and past its back-off, is asked first again: with
    // the consumer stopped the answers come at once.
    const pid_t consumer = PidOf(Pair("QM_PAIR_CONSUMER_PID_FILE"));
    SignalServer(consumer, SIGSTOP);
    const Clock::time_point start = Clock::now();
    for (int kind = 0; kind < kKinds; ++kind) {
        const std::string answer = Ask(Kind(kind));
        EXPECT_TRUE(expected[kind].count(answer)) << answer;
    }
    EXPECT_LT(SecondsSince(start), kOperationSeconds);
    SignalServer(consumer, SIGCONT);
    ExpectNothingOpen();
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
}

using LdapResilience = ResilienceTest;

const QMWCHAR kSilentTree[] = QM_TEXT("SILENT");

int32_t LookUpOnSilentServer()
{
    GuardedArea out(QM_NAME_BYTES);
    const int32_t code =
        QMGetAssociatedObject(0, kSilentTree, SEARCH_SCOPE_WORKSTATION, QM_TEXT("CN=WS1.OU=Sales.O=Corp"),
                              QM_TEXT("Workstation Package"), QM_TEXT("Printer Policy"), out.wide());
    EXPECT_TRUE(out.AllBytesAre(0xEE));
    EXPECT_TRUE(out.CanariesIntact());
    return code;
}

// ------------------------------------------------ a server that hangs

// The first read of a context waits for the operation time-out (the bind
// is never answered); the lookups after it end at once with the code of
// their last step: the server is in its back-off.
int32_t ReadOnSilentServer()
{
    Reader reader(kSilentTree);
    std::vector<Part> parts;
    return reader.ReadAll("CN=WS1.OU=Sales.O=Corp", {"X"}, parts);
}

TEST_F(LdapResilience, AServerThatNeverAnswersCostsOneWaitThenFailsAtOnceUntilItsBackOffEnds)
{
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    const uint32_t accepted = TheSilentListener().accepted();
    Clock::time_point start = Clock::now();
    EXPECT_EQ(DIRSIM_ERR_TIMEOUT, ReadOnSilentServer());
    EXPECT_LE(SecondsSince(start), kCallSeconds + kMarginSeconds);
    EXPECT_EQ(accepted + 1, TheSilentListener().accepted());
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
    EXPECT_EQ(0u, DirSimLdapOpenConnections());
    ExpectNothingOpen();

    // In other contexts: no new connection, no wait, the server-down code.
    start = Clock::now();
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, LookUpOnSilentServer());
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, ReadOnSilentServer());
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("back-off")) << DirSimLastError();
    EXPECT_LT(SecondsSince(start), kOperationSeconds);
    EXPECT_EQ(accepted + 1, TheSilentListener().accepted());

    // After the back-off one read probes the server (and waits), while the
    // others still fail at once.
    Sleep(kBackOffSeconds + 0.2);
    int32_t probe_code = 0;
    double probe_seconds = 0;
    std::thread probe([&] {
        const Clock::time_point began = Clock::now();
        probe_code = ReadOnSilentServer();
        probe_seconds = SecondsSince(began);
    });
    const Clock::time_point waited = Clock::now();
    while (TheSilentListener().accepted() == accepted + 1 && SecondsSince(waited) < kCallSeconds) Sleep(0.01);
    EXPECT_EQ(accepted + 2, TheSilentListener().accepted());
    start = Clock::now();
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, LookUpOnSilentServer());
    EXPECT_LT(SecondsSince(start), kOperationSeconds);
    probe.join();
    EXPECT_EQ(DIRSIM_ERR_TIMEOUT, probe_code);
    EXPECT_LE(probe_seconds, kCallSeconds + kMarginSeconds);
    EXPECT_EQ(accepted + 2, TheSilentListener().accepted());
    // Every connection the client made to it, it closed.
    EXPECT_EQ(TheSilentListener().accepted(), TheSilentListener().ClosedByPeer());
    EXPECT_EQ(0u, DirSimLdapOpenConnections());
    ExpectNothingOpen();
}

// ------------------------------------------- the deadline of a call

// Both servers of PAIR stopped: the provider's bind waits its operation
// time-out (3 s), the consumer's what is left of the call (2 s); the next
// read of the same context fails at once, the call's time being up.
TEST_F(LdapResilience, TheWaitsOfOneCallEndWithItsDeadline)
{
    ProviderBackAfterwards provider;
    LoadDirectory(kPairDirectory);
    const pid_t consumer = PidOf(Pair("QM_PAIR_CONSUMER_PID_FILE"));
    SignalServer(ProviderPid(), SIGSTOP);
    SignalServer(consumer, SIGSTOP);
    DirSimLdapCloseConnections();
    {
        Reader reader(kPairTree);
        std::vector<Part> parts;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(DIRSIM_ERR_TIMEOUT, reader.ReadAll("CN=WS1.OU=Sales.O=Corp", {"X"}, parts));
        EXPECT_LE(SecondsSince(start), kCallSeconds + kMarginSeconds);
        const Clock::time_point again = Clock::now();
        EXPECT_EQ(DIRSIM_ERR_TIMEOUT, reader.ReadAll("OU=Sales.O=Corp", {"X"}, parts));
        EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("call's time-out"))
            << DirSimLastError();
        EXPECT_LT(SecondsSince(again), kOperationSeconds);
    }
    SignalServer(consumer, SIGCONT);
    SignalServer(ProviderPid(), SIGCONT);
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
    ExpectNothingOpen();
}

// A context that a thread opens while it holds another (a discovery inside
// a lookup) ends no later than the outer one: the inner read on the silent
// server waits what is left of the outer call, not its operation time-out.
TEST_F(LdapResilience, AContextInsideAnotherEndsNoLaterThanTheOuterOne)
{
    StandardDirectory().Load();
    Reader outer(QM_TEXT("CORP"));
    std::vector<Part> parts;
    ASSERT_EQ(0, outer.ReadAll(kWS1, {"DM:Policy"}, parts)); // the outer call begins
    Sleep(kCallSeconds - 0.5);
    double seconds = 0;
    {
        Reader inner(kSilentTree);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(DIRSIM_ERR_TIMEOUT, inner.ReadAll(kWS1, {"X"}, parts));
        seconds = SecondsSince(start);
    }
    EXPECT_LT(seconds, kOperationSeconds - 1) << "the inner read waited its own time-out";
    // The outer call's time is up as well.
    EXPECT_EQ(DIRSIM_ERR_TIMEOUT, outer.ReadAll("OU=Sales.O=Corp", {"DM:Policy"}, parts));
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
}

// ------------------------------------ a server stopped or killed mid-walk

TEST_F(LdapResilience, AServerStoppedInTheMiddleOfAWalkEndsItWithinTheCallsDeadline)
{
    ProviderBackAfterwards provider;
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    // Each read one round trip, so that the walk has reads left to make.
    DirSimLdapSetCaching(0);
    EXPECT_EQ(kSalesPrinter, LookUpFirst("CN=WS2.OU=Sales.O=Corp").name);

    DirSimResetCounters();
    AtSecondPlace(SIGSTOP);
    Clock::time_point start = Clock::now();
    const SingleAnswer answer = LookUpFirst("CN=WS2.OU=Sales.O=Corp");
    const double seconds = SecondsSince(start);
    trace_.OnLine(nullptr, nullptr);
    EXPECT_GE(places_, 2);
    EXPECT_GT(round_trips_before_, 0u) << "the server answered the walk's first reads";
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, answer.code);
    EXPECT_TRUE(answer.untouched);
    EXPECT_LE(seconds, kCallSeconds + kMarginSeconds);
    ExpectClosed();
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
    EXPECT_EQ(0u, DirSimLdapOpenConnections());

    // Still stopped: the next lookups fail at once.
    start = Clock::now();
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, LookUpFirst("CN=WS2.OU=Sales.O=Corp").code);
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, LookUpFirst(kWS1).code);
    EXPECT_LT(SecondsSince(start), kOperationSeconds);

    // Going again, it is asked once its back-off has ended.
    SignalServer(ProviderPid(), SIGCONT);
    Sleep(kBackOffSeconds + 0.2);
    EXPECT_EQ(kSalesPrinter, LookUpFirst("CN=WS2.OU=Sales.O=Corp").name);
}

// A stopped server answers no container of the discovery: nothing is
// cached, a good entry stays as it was, and the discovery ends within its
// call's deadline with the read's code.
TEST_F(LdapResilience, ADiscoveryAgainstAStoppedServerWritesNothing)
{
    ProviderBackAfterwards provider;
    StandardDirectory().Load();
    ASSERT_EQ(0, QMWriteSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000204u, QM_TEXT("O=Corp")));
    SignalServer(ProviderPid(), SIGSTOP);
    DirSimLdapCloseConnections();
    const Clock::time_point start = Clock::now();
    const QMWCHAR *const object = QM_TEXT("CN=WS1.OU=Sales.O=Corp");
    const int32_t code = QMCacheSearchPolicy(QM_TEXT("CORP"), SEARCH_SCOPE_WORKSTATION, object);
    EXPECT_LE(SecondsSince(start), kCallSeconds + kMarginSeconds);
    EXPECT_TRUE(code == DIRSIM_ERR_TIMEOUT || code == DIRSIM_ERR_SERVER_DOWN) << code;
    uint32_t order = 0;
    QMWCHAR ceiling[QM_NAME_UNITS] = {};
    EXPECT_EQ(0, QMReadSearchPolicy(SEARCH_SCOPE_WORKSTATION, &order, ceiling));
    EXPECT_EQ(0x00000204u, order);
    EXPECT_EQ("O=Corp", Narrow(ceiling));

    // With the entry gone, the discovery writes nothing either.
    ASSERT_EQ(0, QMDeleteSearchPolicy(SEARCH_SCOPE_WORKSTATION));
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, QMCacheSearchPolicy(QM_TEXT("CORP"), SEARCH_SCOPE_WORKSTATION, object));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QMReadSearchPolicy(SEARCH_SCOPE_WORKSTATION, &order, ceiling));
    SignalServer(ProviderPid(), SIGCONT);
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
}

TEST_F(LdapResilience, AServerKilledInTheMiddleOfAWalkEndsItAtOnceAndIsAskedAgainWhenBack)
{
    ProviderBackAfterwards provider;
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    DirSimLdapSetCaching(0);
    EXPECT_EQ(kSalesPrinter, LookUpFirst("CN=WS2.OU=Sales.O=Corp").name);

    DirSimResetCounters();
    AtSecondPlace(SIGKILL);
    const Clock::time_point start = Clock::now();
    const SingleAnswer answer = LookUpFirst("CN=WS2.OU=Sales.O=Corp");
    const double seconds = SecondsSince(start);
    trace_.OnLine(nullptr, nullptr);
    EXPECT_GE(places_, 2);
    EXPECT_GT(round_trips_before_, 0u);
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, answer.code);
    EXPECT_TRUE(answer.untouched);
    // Nothing to wait for: the connection broke and a new one is refused.
    EXPECT_LT(seconds, kOperationSeconds);
    ExpectClosed();
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
    EXPECT_EQ(0u, DirSimLdapOpenConnections());

    ASSERT_TRUE(Restart("QM_PAIR_PROVIDER_DIR"));
    Sleep(kBackOffSeconds + 0.2);
    EXPECT_EQ(kSalesPrinter, LookUpFirst("CN=WS2.OU=Sales.O=Corp").name);
}

} // namespace
