// Helpers of the LDAP store's tests: the private server's facts, the
// scenario of this process, the server seen directly as its administrator,
// and a relay between the store and the server that tests can break.
//
// A process chooses its store once, at its first operation: each scenario
// runs as a process of its own (QM_LDAP_SCENARIO, see CMakeLists.txt), and
// the global test environment sets QM_DIRECTORY and QM_LDAP_SETTINGS for it
// before any test runs.
#ifndef LDAP_SUPPORT_H
#define LDAP_SUPPORT_H

#include <ldap.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qmtest.h"

// A fact of the server under test (the NAME=value lines of the env file
// that scripts/slapd.sh, ds389.sh or samba-ad.sh wrote: QM_TEST_SERVER_ENV,
// or else the build's slapd), such as QM_SLAPD_URI; empty when it is not
// known.
std::string Slapd(const std::string &key);

// The env file of the server under test.
std::string TestServerEnvFile();

// The server's profile: openldap, 389 or ad (QM_SERVER_PROFILE).
std::string ServerProfile();

// The server's suffix (QM_SLAPD_SUFFIX), and a DN below it: "RDN,suffix".
const std::string &Suffix();
std::string Below(const std::string &rdn);

// The start of a command line of ldap-utils' TOOL bound as the server's
// administrator at its URI (the test CA trusted for ldaps).
std::string AdminTool(const std::string &tool);

// The scenario that this process runs.
const std::string &Scenario();

// Skips a test of another scenario.
#define QM_REQUIRE_SCENARIO(name)                                                          \
    do {                                                                                   \
        if (Scenario() != name) GTEST_SKIP() << "runs as the test ldap_" name;             \
    } while (0)

// Skips a test of entries kept across calls on a server that keeps no
// change indicator the store can read (389 Directory Server: no
// contextCSN, no highestCommittedUSN), where every call reads afresh.
#define QM_REQUIRE_CHANGE_INDICATOR()                                                      \
    do {                                                                                   \
        if (ServerProfile() == "389")                                                      \
            GTEST_SKIP() << "389 Directory Server keeps no change indicator the store "    \
                            "reads: no entries are kept across calls there";               \
    } while (0)

// The shared base of the store scenario and the base of its server of one
// tree (SOLO).
inline const std::string kStoreBase = Below("ou=ldap_store");
inline const std::string kSoloBase = Below("ou=ldap_solo");

// A file's content.
std::string FileText(const std::string &path);

using LdapAttributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The server as its administrator sees it, bound at its URI (ldap://, or
// ldaps:// with the test CA on a server that wants TLS for a simple bind).
class AdminLdap {
public:
    AdminLdap();
    ~AdminLdap();
    AdminLdap(const AdminLdap &) = delete;
    AdminLdap &operator=(const AdminLdap &) = delete;

    // LDAP result codes.
    int Add(const std::string &dn, const LdapAttributes &attributes);
    int Delete(const std::string &dn);
    // The entry's attributes (names in lower case) with their values in
    // the server's order; empty when there is no such entry.
    std::map<std::string, std::vector<std::string>> Read(const std::string &dn,
                                                         const std::vector<std::string> &attributes);
    // The DNs of the subtree's entries that match the filter.
    std::vector<std::string> Subtree(const std::string &base, const std::string &filter);
    // Every entry of the subtree with all its user attributes, as the
    // server lists them (entries, attributes and values in its order).
    std::string Dump(const std::string &base);
    int Modify(const std::string &dn, int operation, const std::string &attribute,
               const std::vector<std::string> &values);
    // The entry when it is missing; an existing one is left as it is.
    void Ensure(const std::string &dn, const LdapAttributes &attributes);
    // Deletes every entry below BASE (not BASE itself), children first.
    void DeleteBelow(const std::string &base);

private:
    LDAP *handle_ = nullptr;
};

// A TCP relay on 127.0.0.1 in front of the server, in the process of the
// test, which it can break: drop every connection it relays, hold new ones
// (accepted, never answered), refuse them (closed at once), or cut every
// connection and refuse from the moment the store's round trips reach n.
class Relay {
public:
    enum Mode { kForward, kHold, kRefuse };

    Relay(const std::string &server_host, int server_port);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    int port() const { return port_; }
    void SetMode(Mode mode);
    void DropConnections();
    void CutAtRoundTrip(uint32_t round_trip);
    uint32_t accepted() const { return accepted_.load(); }

private:
    struct Pair {
        int client = -1;
        int server = -1;
    };
    void Run();
    void Wake();
    void CloseAll();

    int port_ = 0;
    std::string server_host_;
    int server_port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int> mode_{kForward};
    std::atomic<bool> drop_{false};
    std::atomic<uint32_t> cut_at_{0};
    std::atomic<uint32_t> accepted_{0};
    std::mutex mutex_;
    std::vector<Pair> pairs_;
    std::vector<int> held_;
    std::thread thread_;
};

// A socket listening on a free port of 127.0.0.1, and that port.
int ListenOnLoopback(int &port);
// Accepts connections on the listener, each handed to accepted, until a
// byte arrives on wake.
void AcceptUntilWoken(int listener, int wake, const std::function<void(int)> &accepted);

// The relay of the broken_connection scenario.
Relay &TheRelay();

// A listener on 127.0.0.1 that accepts every connection and then stalls
// it: it never reads from it nor answers (kSilent: a server that hangs; a
// TLS handshake on ldaps:// waits), or it answers the first request, a
// StartTLS, with success and then nothing (kAfterStartTls: the handshake
// after it waits). A connection it has held for release_seconds (when not
// 0) it closes: a client that would wait for ever is let go, and a test
// sees how long it waited.
class StallingListener {
public:
    enum Stall { kSilent, kAfterStartTls };

    explicit StallingListener(Stall stall = kSilent, double release_seconds = 0);
    ~StallingListener();
    StallingListener(const StallingListener &) = delete;
    StallingListener &operator=(const StallingListener &) = delete;

    int port() const { return port_; }
    uint32_t accepted() const { return accepted_.load(); }
    // How many of the connections it holds the other side has closed.
    uint32_t ClosedByPeer();

private:
    struct Held {
        int socket = -1;
        std::chrono::steady_clock::time_point since;
        bool answered = false;
    };
    void Run();

    Stall stall_;
    std::chrono::duration<double> release_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<uint32_t> accepted_{0};
    std::mutex mutex_;
    std::vector<Held> held_;
    std::thread thread_;
};
using SilentListener = StallingListener;

// The stalls scenario's listeners: a stalled ldaps:// server, a stalled
// StartTLS server, and the stuck replicas in the order of the trees'
// URIs (see ldap_helpers.cpp).
StallingListener &TheStalledLdaps();
StallingListener &TheStalledStartTls();
StallingListener &TheStuckReplica(size_t index);
constexpr size_t kStuckReplicas = 4;

// The resilience scenario's listener, and the facts of its pair of
// replicating servers (the NAME=value lines of slapd.sh start-pair's env
// file, such as QM_PAIR_PROVIDER_URI).
SilentListener &TheSilentListener();
std::string Pair(const std::string &key);

// The facts of the plain_server scenario's server, which keeps no
// contextCSN (QM_TEST_PLAIN_SERVER_ENV, or else the env file of the build's
// slapd.sh start-plain; QM_SLAPD_* as for the shared one).
std::string Plain(const std::string &key);

// A port on 127.0.0.1 that nothing listens on.
int UnusedPort();

#endif
