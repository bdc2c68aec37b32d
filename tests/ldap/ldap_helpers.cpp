// The scenarios' set-up, the administrator's view of the server and the
// relay (see ldap_support.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "fake_server.h"
#include "ldap_support.h"

namespace {

// The NAME=value lines of a server's env file; a value the script quoted
// for the shell ('...', with '\'' for a quote) without its quotes.
std::map<std::string, std::string> ReadFacts(const std::string &path)
{
    // A file that cannot be opened gives an empty map, so each lookup then gives an empty string,
    // and the set-ups test for that.
    std::map<std::string, std::string> facts;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // Only the first equals sign splits the line, since a value may hold more of them:
        // READER='cn=reader,o=x' gives the key READER and the value cn=reader,o=x. Lines without
        // one are passed over.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
            value = value.substr(1, value.size() - 2);
            // The outer quotes are gone by now, so only the four-character sequences for an inner
            // quote are left: 'it'\''s' became it'\''s and becomes it's.
            for (size_t at; (at = value.find("'\\''")) != std::string::npos;) value.replace(at, 4, "'");
        }
        // A name that comes twice keeps its last value.
        facts[line.substr(0, equals)] = value;
    }
    return facts;
}

// The env file that VARIABLE names, or else FOLDER's.
std::string EnvFile(const char *variable, const std::string &folder)
{
    // A variable that is set but empty counts as not set.
    const char *given = std::getenv(variable);
    return given && *given ? std::string(given) : folder + "/env";
}

// Empty until ScenarioSetUp::SetUp has run, so Scenario() tells nothing during static
// initialisation.
std::string g_scenario;
std::string g_folder;
// These stay null except in the scenario whose set-up makes them. TheRelay() and the other
// accessors dereference them unchecked, so a test may call one only in its own scenario.
std::unique_ptr<Relay> g_relay;
std::unique_ptr<SilentListener> g_silent;
std::unique_ptr<StallingListener> g_stalled_ldaps, g_stalled_start_tls;
std::vector<std::unique_ptr<StallingListener>> g_stuck;

// Settings of the reading and administrator's binds, as the private server's
// own settings file gives them, with the changes of the scenario.
std::string SettingsText(const std::string &password_file, const std::string &ca_file,
                         int timeout, int back_off, const std::string &owned_base)
{
    // Callers add lines of their own after this text, so it has to end with a line end.
    // SetUpStalls, for one, writes a second network_timeout line after the one given here.
    std::ostringstream text;
    text << "bind_dn = " << Slapd("QM_SLAPD_READER_DN") << "\n"
         << "password_file = " << password_file << "\n"
         << "admin_dn = " << Slapd("QM_SLAPD_ADMIN_DN") << "\n"
         << "admin_password_file = " << Slapd("QM_SLAPD_ADMIN_PASSWORD_FILE") << "\n"
         << "ca_file = " << ca_file << "\n"
         << "network_timeout = 2\n"
         << "timeout = " << timeout << "\n"
         << "back_off = " << back_off << "\n"
         << "owned_base = " << owned_base << "\n";
    return text.str();
}

// GoogleTest runs SetUp once before the first test and TearDown after the last, so one process
// runs one scenario. SetUp starts the helpers the scenario needs, writes a settings file into a
// folder of its own and passes it on through QM_DIRECTORY and QM_LDAP_SETTINGS. The helpers must
// exist before the directory list is put together, because their ports are part of its URLs.
class ScenarioSetUp : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *scenario = std::getenv("QM_LDAP_SCENARIO");
        // Without the variable only the tests that need no server can run, and the set-up stops
        // early for them.
        g_scenario = scenario ? scenario : "units";
        // mkdtemp writes the folder's name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/qm-ldap-tests-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        g_folder = pattern;
        // Done before any scenario branches off, so that each run has a registry of its own,
        // "units" included.
        ASSERT_EQ(0, QMWin32SetRegistryPath((g_folder + "/registry.sqlite").c_str()));
        if (g_scenario == "units") return;
        // The scenarios from here to fake_ad write their settings themselves and return. The ones
        // after them only choose values, which the common end of this method writes out.
        if (g_scenario == "resilience") {
            SetUpResilience();
            return;
        }
        if (g_scenario == "plain_server") {
            SetUpPlainServer();
            return;
        }
        if (g_scenario == "stalls") {
            SetUpStalls(30, 2);
            return;
        }
        if (g_scenario == "stalls_short_back_off") {
            SetUpStalls(1, 4);
            return;
        }
        if (g_scenario == "fake_ad") {
            SetUpFakeServers(g_folder);
            return;
        }
        // ASSERT leaves SetUp at once, so the URLs below are not built from empty strings.
        ASSERT_FALSE(Slapd("QM_SLAPD_URI").empty())
            << "no test server's env file " << TestServerEnvFile() << " (the server's start test makes it)";

        const std::string uri = Slapd("QM_SLAPD_URI"), tls_uri = Slapd("QM_SLAPD_LDAPS_URI");
        const std::string port = Slapd("QM_SLAPD_PORT"), host = Slapd("QM_SLAPD_HOST");
        // A server that wants TLS for a simple bind (AD) is reached at its
        // ldaps:// port.
        const bool tls_only = uri.rfind("ldaps://", 0) == 0;
        std::string password = Slapd("QM_SLAPD_READER_PASSWORD_FILE"), ca = Slapd("QM_SLAPD_CA_FILE");
        // Seconds, as the settings file has them; a branch below may shorten them.
        int timeout = 10, back_off = 30;
        std::string directory;
        if (g_scenario == "store") {
            // The list is LDAP URLs joined by colons. The four question marks skip the attributes,
            // scope and filter, which are left empty, to reach the extensions, where x-tree names
            // the tree. The first URL here names none.
            directory = uri + "/" + kStoreBase + ":" + uri + "/" + kSoloBase + "????x-tree=SOLO";
        } else if (g_scenario == "down") {
            // Nothing listens on that port, so a connection is refused at once instead of timing
            // out.
            directory = "ldap://127.0.0.1:" + std::to_string(UnusedPort()) + "/" + Below("ou=ldap_down");
        } else if (g_scenario == "wrong_password") {
            directory = uri + "/" + Below("ou=ldap_wrong_password");
            // Only the password changes: the reader's DN stays right, so that the bind itself is
            // what fails.
            password = Slapd("QM_SLAPD_WRONG_PASSWORD_FILE");
        } else if (g_scenario == "broken_connection") {
            // The relay passes bytes on without reading them, so TLS goes through it unchanged. It
            // therefore needs the port that matches the scheme: the TLS port for ldaps, the plain
            // one otherwise.
            g_relay = std::make_unique<Relay>(host, std::stoi(tls_only ? Slapd("QM_SLAPD_TLS_PORT") : port));
            directory = std::string(tls_only ? "ldaps" : "ldap") + "://127.0.0.1:" +
                        std::to_string(g_relay->port()) + "/" + Below("ou=ldap_broken_connection");
            // Short, so that a test which cuts the connection sees the time-out and the end of the
            // back-off within seconds.
            timeout = 3;
            back_off = 1;
        } else if (g_scenario == "tls" || g_scenario == "untrusted_certificate") {
            // Both scenarios use the same two trees, each below bases of its own: "tls" gives
            // ou=ldap_tls_ldaps and ou=ldap_tls_starttls. The first tree is reached by an ldaps
            // URL, the second by a plain one with the StartTLS extension.
            directory = tls_uri + "/" + Below("ou=ldap_" + g_scenario + "_ldaps") + "????x-tree=LDAPS:" +
                        "ldap://" + host + ":" + port + "/" + Below("ou=ldap_" + g_scenario + "_starttls") +
                        "????StartTLS,x-tree=STARTTLS";
            // Same servers and same URLs; only the CA file differs, so a failure comes from the
            // certificate check.
            if (g_scenario == "untrusted_certificate") ca = Slapd("QM_SLAPD_OTHER_CA_FILE");
        } else if (g_scenario == "ldif") {
            directory = uri + "/" + Below("ou=ldap_ldif") + "????x-tree=CORP";
        } else if (g_scenario == "organisation") {
            directory = uri + "/" + Below("ou=ldap_organisation") + "????x-tree=ORG";
        } else if (g_scenario == "loads") {
            // A base of the client's own for trees side by side, a base
            // beside the organisation's entries (not owned) with one tree,
            // and one owned base that two trees of one server each share.
            directory = uri + "/" + Below("ou=ldap_loads") + ":" + uri + "/" + Below("ou=ldap_loads_solo") +
                        "????x-tree=SOLO:" + uri + "/" + Below("ou=ldap_loads_pair") + "????x-owned,x-tree=ONE:" +
                        uri + "/" + Below("ou=ldap_loads_pair") + "????x-owned,x-tree=TWO";
        } else if (g_scenario == "loads_join") {
            directory = uri + "/" + Below("ou=ldap_loads_join") + "????x-tree=JOIN";
        } else if (g_scenario == "unusable_settings") {
            // The server and the base are as in other scenarios; what cannot be used is the
            // password file, which does not exist in the new folder.
            directory = uri + "/" + Below("ou=ldap_unusable");
            password = g_folder + "/no-such-password-file";
        } else {
            // A misspelt scenario fails here instead of running the tests against an empty
            // directory list.
            FAIL() << "unknown scenario " << g_scenario;
        }
        const std::string settings = g_folder + "/qmutil-ldap.conf";
        std::ofstream file(settings);
        // The store scenario's server of one tree (SOLO) is not the
        // client's own: what a load may never touch is tested there.
        file << SettingsText(password, ca, timeout, back_off,
                             g_scenario == "store"   ? std::string(kStoreBase)
                             : g_scenario == "loads" ? Below("ou=ldap_loads")
                                                     : Slapd("QM_SLAPD_SUFFIX"));
        // The organisation's groups that loads of the join scenario may
        // add members to.
        if (g_scenario == "loads_join") file << "join_groups = ou=Joinable," << Below("ou=ldap_loads_join") << "\n";
        // A load waits for another load of its tree this long.
        if (g_scenario == "loads") file << "load_wait = 2\n";
        // The store scenario reads the shipped mapping file, which must
        // give what the built-in table gives.
        if (g_scenario == "store")
            file << "mapping_file = " << QM_SOURCE_DIR << "/platform/directory/schema/qmutil-attributes.map\n";
        // Closed before the variables are set, so that the text is on disk and not in the stream's
        // buffer when the file is read.
        file.close();
        setenv("QM_DIRECTORY", directory.c_str(), 1);
        setenv("QM_LDAP_SETTINGS", settings.c_str(), 1);
        // A bind left over in the caller's environment is taken away, so that the one in the
        // settings file is the only one named.
        unsetenv("QM_LDAP_BIND_DN");
        unsetenv("QM_LDAP_PASSWORD_FILE");
    }

    // One tree on the provider of the pair alone (CORP), one on both
    // servers, provider first (PAIR), one on the silent listener (SILENT).
    // Short time-outs: connect 2 s, operation 3 s, call 5 s, back-off 2 s.
    void SetUpResilience()
    {
        // The servers of the pair are started by another test. Without their env file Pair() gives
        // an empty string, and the set-up stops here with a hint.
        ASSERT_FALSE(Pair("QM_PAIR_PROVIDER_URI").empty())
            << "no pair of servers in " QM_SLAPD_PAIR_DIR " (the test slapd_pair_start makes it)";
        // Made before the directory list, which holds its port.
        g_silent = std::make_unique<SilentListener>();
        // PAIR comes twice in the list, with the provider's URL before the consumer's: two URLs
        // with one x-tree name are two servers of one tree. CORP has the provider alone, so it has
        // nowhere to turn when that server is down.
        const std::string provider = Pair("QM_PAIR_PROVIDER_URI"), consumer = Pair("QM_PAIR_CONSUMER_URI");
        const std::string directory =
            provider + "/ou=ldap_resilience,o=qmtest????x-tree=CORP:" + provider +
            "/ou=ldap_failover,o=qmtest????x-tree=PAIR:" + consumer +
            "/ou=ldap_failover,o=qmtest????x-tree=PAIR:" + "ldap://127.0.0.1:" +
            std::to_string(g_silent->port()) + "/ou=ldap_silent,o=qmtest????x-tree=SILENT";
        const std::string settings = g_folder + "/qmutil-ldap.conf";
        std::ofstream file(settings);
        // The pair has its own reader, administrator and CA, so SettingsText, which takes the
        // private server's, is not used here.
        file << "bind_dn = " << Pair("QM_PAIR_READER_DN") << "\n"
             << "password_file = " << Pair("QM_PAIR_READER_PASSWORD_FILE") << "\n"
             << "admin_dn = " << Pair("QM_PAIR_ADMIN_DN") << "\n"
             << "admin_password_file = " << Pair("QM_PAIR_ADMIN_PASSWORD_FILE") << "\n"
             << "ca_file = " << Pair("QM_PAIR_CA_FILE") << "\n"
             << "network_timeout = 2\n"
             << "timeout = 3\n"
             << "call_timeout = 5\n"
             << "back_off = 2\n";
        file.close();
        setenv("QM_DIRECTORY", directory.c_str(), 1);
        setenv("QM_LDAP_SETTINGS", settings.c_str(), 1);
        unsetenv("QM_LDAP_BIND_DN");
        unsetenv("QM_LDAP_PASSWORD_FILE");
    }

    // One tree on the server without syncprov, which is this scenario's
    // alone.
    void SetUpPlainServer()
    {
        // The message names the file that was looked for, since QM_TEST_PLAIN_SERVER_ENV can point
        // it elsewhere.
        ASSERT_FALSE(Plain("QM_SLAPD_URI").empty())
            << "no plain server's env file " << EnvFile("QM_TEST_PLAIN_SERVER_ENV", QM_SLAPD_PLAIN_DIR)
            << " (the test slapd_plain_start makes it)";
        // One URL without an x-tree extension, on a base that no other scenario's set-up uses.
        const std::string directory = Plain("QM_SLAPD_URI") + "/ou=ldap_plain_server," + Plain("QM_SLAPD_SUFFIX");
        const std::string settings = g_folder + "/qmutil-ldap.conf";
        std::ofstream file(settings);
        file << "bind_dn = " << Plain("QM_SLAPD_READER_DN") << "\n"
             << "password_file = " << Plain("QM_SLAPD_READER_PASSWORD_FILE") << "\n"
             << "admin_dn = " << Plain("QM_SLAPD_ADMIN_DN") << "\n"
             << "admin_password_file = " << Plain("QM_SLAPD_ADMIN_PASSWORD_FILE") << "\n"
             << "ca_file = " << Plain("QM_SLAPD_CA_FILE") << "\n"
             << "network_timeout = 2\n"
             << "timeout = 10\n"
             << "owned_base = " << Plain("QM_SLAPD_SUFFIX") << "\n";
        file.close();
        setenv("QM_DIRECTORY", directory.c_str(), 1);
        setenv("QM_LDAP_SETTINGS", settings.c_str(), 1);
        unsetenv("QM_LDAP_BIND_DN");
        unsetenv("QM_LDAP_PASSWORD_FILE");
    }

    // Servers that stall in front of the private server, each tree below
    // one base: STALLS on the private server alone (for loading), LDAPS
    // and STARTTLS behind a stalled TLS handshake, STUCK1 to STUCK4 behind
    // that many stuck replicas. Short time-outs: connect 1 s, operation
    // 1 s; the back-off and the call's time-out as given.
    void SetUpStalls(int back_off, int call_timeout)
    {
        ASSERT_FALSE(Slapd("QM_SLAPD_URI").empty())
            << "no private slapd in " QM_SLAPD_DIR " (the test ldap_slapd_start makes it)";
        // Longer than any call may take: a client that waits for ever
        // is let go, late.
        constexpr double kReleaseSeconds = 5;
        // The listeners have to be up before the URLs are built, because each port is known only
        // once its listener is bound.
        g_stalled_ldaps = std::make_unique<StallingListener>(StallingListener::kSilent, kReleaseSeconds);
        g_stalled_start_tls =
            std::make_unique<StallingListener>(StallingListener::kAfterStartTls, kReleaseSeconds);
        // These are shared by the STUCK trees: the first one stands in each of them, the last only
        // in the longest.
        for (size_t i = 0; i < kStuckReplicas; ++i)
            g_stuck.push_back(std::make_unique<StallingListener>(StallingListener::kSilent, kReleaseSeconds));
        // A base of the scenario's own: its loads and unloads touch no
        // other scenario's entries.
        const std::string base = "/" + Below("ou=ldap_" + g_scenario), healthy = Slapd("QM_SLAPD_URI") + base;
        // Turns a listener into the scheme, host and port of a URL; the base and the extensions
        // are added after it.
        const auto local = [](const char *scheme, const StallingListener &listener) {
            return std::string(scheme) + "://127.0.0.1:" + std::to_string(listener.port());
        };
        // For LDAPS and STARTTLS the stalled server comes first and the healthy one second under
        // the same tree name, so a call has to get past the stall to find an answer. STALLS has
        // only the healthy server.
        std::string directory = healthy + "????x-tree=STALLS:" + local("ldaps", *g_stalled_ldaps) + base +
                                "????x-tree=LDAPS:" + healthy + "????x-tree=LDAPS:" +
                                local("ldap", *g_stalled_start_tls) + base + "????StartTLS,x-tree=STARTTLS:" +
                                healthy + "????x-tree=STARTTLS";
        // With stuck = 2 this adds three URLs, all named STUCK2: the listeners g_stuck[0] and
        // g_stuck[1], then the healthy server. Each piece begins with its own colon, so the list
        // needs no other joining.
        for (size_t stuck = 1; stuck <= kStuckReplicas; ++stuck) {
            const std::string tree = "????x-tree=STUCK" + std::to_string(stuck);
            for (size_t i = 0; i < stuck; ++i) directory += ":" + local("ldap", *g_stuck[i]) + base + tree;
            directory += ":" + healthy + tree;
        }
        const std::string settings = g_folder + "/qmutil-ldap.conf";
        std::ofstream file(settings);
        // The 1 is the time-out of an operation. The back-off comes from the scenario: 30 with a
        // call time-out of 2 for stalls, 1 with 4 for stalls_short_back_off.
        file << SettingsText(Slapd("QM_SLAPD_READER_PASSWORD_FILE"), Slapd("QM_SLAPD_CA_FILE"), 1, back_off,
                             Slapd("QM_SLAPD_SUFFIX"))
             << "network_timeout = 1\n"
             << "call_timeout = " << call_timeout << "\n";
        file.close();
        UseDirectory(directory, settings);
    }

    // The process's directory list and settings file, and the bind they
    // name (none from the environment).
    static void UseDirectory(const std::string &directory, const std::string &settings)
    {
        setenv("QM_DIRECTORY", directory.c_str(), 1);
        setenv("QM_LDAP_SETTINGS", settings.c_str(), 1);
        unsetenv("QM_LDAP_BIND_DN");
        unsetenv("QM_LDAP_PASSWORD_FILE");
    }

    // Also runs when SetUp stopped half-way, so each step must cope with a helper that was never
    // made. Resetting a pointer joins that helper's thread here, before the folder is removed.
    void TearDown() override
    {
        g_relay.reset();
        g_silent.reset();
        g_stalled_ldaps.reset();
        g_stalled_start_tls.reset();
        g_stuck.clear();
        std::error_code ignored;
        // g_folder is empty when mkdtemp failed, and nothing may be removed then. The error code
        // keeps a failed removal from throwing.
        if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ignored);
    }
};

::testing::Environment *const kScenarioSetUp = ::testing::AddGlobalTestEnvironment(new ScenarioSetUp);

} // namespace

// The file is read once, at the first call, and kept for the life of the process, so a server must
// have written its env file before that. An unknown key gives an empty string and not an error.
std::string Pair(const std::string &key)
{
    static const std::map<std::string, std::string> facts = ReadFacts(QM_SLAPD_PAIR_DIR "/env");
    auto found = facts.find(key);
    return found == facts.end() ? std::string() : found->second;
}

// The same lookup for the server without syncprov, whose env file a variable may name.
std::string Plain(const std::string &key)
{
    static const std::map<std::string, std::string> facts =
        ReadFacts(EnvFile("QM_TEST_PLAIN_SERVER_ENV", QM_SLAPD_PLAIN_DIR));
    auto found = facts.find(key);
    return found == facts.end() ? std::string() : found->second;
}

// Valid only in the resilience scenario, between SetUp and TearDown.
SilentListener &TheSilentListener()
{
    return *g_silent;
}

std::string TestServerEnvFile()
{
    return EnvFile("QM_TEST_SERVER_ENV", QM_SLAPD_DIR);
}

// This and the next two accessors are valid only in the two stalls scenarios.
StallingListener &TheStalledLdaps()
{
    return *g_stalled_ldaps;
}

StallingListener &TheStalledStartTls()
{
    return *g_stalled_start_tls;
}

StallingListener &TheStuckReplica(size_t index)
{
    // at() throws for an index beyond the listeners made, where [] would read outside the vector.
    return *g_stuck.at(index);
}

// As with Pair, the env file is read at the first call only, so changing QM_TEST_SERVER_ENV after
// that has no effect.
std::string Slapd(const std::string &key)
{
    static const std::map<std::string, std::string> facts = ReadFacts(TestServerEnvFile());
    auto found = facts.find(key);
    return found == facts.end() ? std::string() : found->second;
}

std::string ServerProfile()
{
    // An env file that names no profile counts as an OpenLDAP server's.
    const std::string profile = Slapd("QM_SERVER_PROFILE");
    return profile.empty() ? "openldap" : profile;
}

const std::string &Suffix()
{
    // Worked out once, so that the reference returned stays valid for the whole run.
    static const std::string suffix = Slapd("QM_SLAPD_SUFFIX").empty() ? "o=qmtest" : Slapd("QM_SLAPD_SUFFIX");
    return suffix;
}

std::string Below(const std::string &rdn)
{
    // Below("ou=ldap_down") gives ou=ldap_down,o=qmtest when the env file names no suffix.
    return rdn + "," + Suffix();
}

// Gives the start of a shell command, to which the caller adds the tool's own arguments. The
// values stand in single quotes, so one that holds a single quote would end its quoting early. The
// password goes by file and so does not show in the process list.
std::string AdminTool(const std::string &tool)
{
    return "LDAPTLS_CACERT='" + Slapd("QM_SLAPD_CA_FILE") + "' " + tool + " -x -H '" + Slapd("QM_SLAPD_URI") +
           "' -D '" + Slapd("QM_SLAPD_ADMIN_DN") + "' -y '" + Slapd("QM_SLAPD_ADMIN_PASSWORD_FILE") + "'";
}

const std::string &Scenario()
{
    return g_scenario;
}

std::string FileText(const std::string &path)
{
    // Binary, so that the bytes come back unchanged; a file that cannot be opened gives an empty
    // string.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Relay &TheRelay()
{
    return *g_relay;
}

int UnusedPort()
{
    // Binding to port 0 makes the kernel choose a free port, and getsockname tells which. The
    // socket never listens and is closed again, so a connection to the port is refused as long as
    // no one else takes it.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// ------------------------------------------------------------ AdminLdap

AdminLdap::AdminLdap()
{
    const std::string uri = Slapd("QM_SLAPD_URI");
    EXPECT_EQ(LDAP_SUCCESS, ldap_initialize(&handle_, uri.c_str()));
    const int version = LDAP_VERSION3;
    // Set before the bind, because libldap starts with version 2 unless told otherwise.
    ldap_set_option(handle_, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (uri.rfind("ldaps://", 0) == 0) {
        const std::string ca = Slapd("QM_SLAPD_CA_FILE");
        // The order counts: NEWCTX builds the handle's TLS context from the options set so far, so
        // the CA file has to be named first. The 0 asks for a client's context.
        ldap_set_option(handle_, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
        const int client = 0;
        ldap_set_option(handle_, LDAP_OPT_X_TLS_NEWCTX, &client);
    }
    const struct timeval timeout = {10, 0};
    // The first limit is for connecting, the second for waiting on an answer, so a dead server
    // fails a test instead of hanging it.
    ldap_set_option(handle_, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(handle_, LDAP_OPT_TIMEOUT, &timeout);
    // The whole file is the password, a line end included, so the file must not end with one. The
    // tools that AdminTool starts read it the same way with -y.
    std::string password = FileText(Slapd("QM_SLAPD_ADMIN_PASSWORD_FILE"));
    struct berval credentials = {password.size(), password.data()};
    const std::string dn = Slapd("QM_SLAPD_ADMIN_DN");
    EXPECT_EQ(LDAP_SUCCESS, ldap_sasl_bind_s(handle_, dn.c_str(), LDAP_SASL_SIMPLE, &credentials,
                                             nullptr, nullptr, nullptr));
}

AdminLdap::~AdminLdap()
{
    // The unbind also closes the connection and frees the handle, so handle_ must not be used
    // after it.
    if (handle_) ldap_unbind_ext_s(handle_, nullptr, nullptr);
}

// libldap takes arrays of pointers, so three layers are built here: the bervals, the pointers to
// them and the LDAPMod entries. They point into the caller's strings without copying them, which
// holds because the call is synchronous. The return value is the LDAP result code.
int AdminLdap::Add(const std::string &dn, const LdapAttributes &attributes)
{
    // All three outer vectors get their full size at once, so the pointers taken in the loop stay
    // good.
    std::vector<std::vector<struct berval>> values(attributes.size());
    std::vector<std::vector<struct berval *>> lists(attributes.size());
    std::vector<LDAPMod> mods(attributes.size());
    std::vector<LDAPMod *> pointers;
    for (size_t i = 0; i < attributes.size(); ++i) {
        for (const std::string &value : attributes[i].second)
            values[i].push_back({value.size(), const_cast<char *>(value.data())});
        // Pointers are taken only after the inner vector is full, because push_back may move its
        // elements.
        for (struct berval &value : values[i]) lists[i].push_back(&value);
        lists[i].push_back(nullptr);
        mods[i].mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
        mods[i].mod_type = const_cast<char *>(attributes[i].first.c_str());
        mods[i].mod_bvalues = lists[i].data();
        pointers.push_back(&mods[i]);
    }
    pointers.push_back(nullptr);
    return ldap_add_ext_s(handle_, dn.c_str(), pointers.data(), nullptr, nullptr);
}

int AdminLdap::Delete(const std::string &dn)
{
    return ldap_delete_ext_s(handle_, dn.c_str(), nullptr, nullptr);
}

// Lets tests share an entry whichever of them runs first. An entry that is already there counts as
// success and keeps its attributes, even when they differ from the ones given.
void AdminLdap::Ensure(const std::string &dn, const LdapAttributes &attributes)
{
    const int code = Add(dn, attributes);
    EXPECT_TRUE(code == LDAP_SUCCESS || code == LDAP_ALREADY_EXISTS) << dn << ": " << ldap_err2string(code);
}

// The names are lower-cased as keys, so a test looks up "memberof" however the server spells it. A
// failed search and an entry without the attributes both give an empty map.
std::map<std::string, std::vector<std::string>> AdminLdap::Read(const std::string &dn,
                                                                const std::vector<std::string> &attributes)
{
    std::map<std::string, std::vector<std::string>> out;
    // With no attributes given the list holds only its closing null, which asks for all user
    // attributes.
    std::vector<char *> names;
    for (const std::string &name : attributes) names.push_back(const_cast<char *>(name.c_str()));
    names.push_back(nullptr);
    LDAPMessage *answer = nullptr;
    const int code = ldap_search_ext_s(handle_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                                       names.data(), 0, nullptr, nullptr, nullptr, 0, &answer);
    if (code == LDAP_SUCCESS)
        for (LDAPMessage *entry = ldap_first_entry(handle_, answer); entry;
             entry = ldap_next_entry(handle_, entry)) {
            BerElement *ber = nullptr;
            for (char *name = ldap_first_attribute(handle_, entry, &ber); name;
                 name = ldap_next_attribute(handle_, entry, ber)) {
                std::string lower(name);
                for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                struct berval **values = ldap_get_values_len(handle_, entry, name);
                // The values come with their lengths, so binary ones are kept whole. The list
                // itself may be null, which the loop takes as no values.
                for (struct berval **value = values; value && *value; ++value)
                    out[lower].emplace_back((*value)->bv_val, (*value)->bv_len);
                ldap_value_free_len(values);
                ldap_memfree(name);
            }
            // The 0 keeps the buffer, which belongs to the message and goes with ldap_msgfree.
            if (ber) ber_free(ber, 0);
        }
    // An answer can come with a failed search too, so it is freed whatever the code was.
    if (answer) ldap_msgfree(answer);
    return out;
}

// Gives text to compare before and after an operation. Entries and values stand in the order the
// server sent them, without sorting.
std::string AdminLdap::Dump(const std::string &base)
{
    std::string out;
    // The star asks for user attributes only, so operational ones such as modifyTimestamp do not
    // make two dumps differ.
    char all[] = "*";
    char *names[] = {all, nullptr};
    LDAPMessage *answer = nullptr;
    const int code = ldap_search_ext_s(handle_, base.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", names, 0,
                                       nullptr, nullptr, nullptr, 0, &answer);
    // The code comes first so that a missing base ("search: 32") does not look like an empty
    // result.
    out = "search: " + std::to_string(code) + "\n";
    if (code == LDAP_SUCCESS)
        for (LDAPMessage *entry = ldap_first_entry(handle_, answer); entry;
             entry = ldap_next_entry(handle_, entry)) {
            char *dn = ldap_get_dn(handle_, entry);
            out += std::string("dn: ") + (dn ? dn : "") + "\n";
            ldap_memfree(dn);
            BerElement *ber = nullptr;
            for (char *name = ldap_first_attribute(handle_, entry, &ber); name;
                 name = ldap_next_attribute(handle_, entry, ber)) {
                struct berval **values = ldap_get_values_len(handle_, entry, name);
                for (struct berval **value = values; value && *value; ++value)
                    out += std::string(name) + ": " + std::string((*value)->bv_val, (*value)->bv_len) + "\n";
                ldap_value_free_len(values);
                ldap_memfree(name);
            }
            if (ber) ber_free(ber, 0);
            out += "\n";
        }
    if (answer) ldap_msgfree(answer);
    return out;
}

// The operation is LDAP_MOD_ADD, LDAP_MOD_DELETE or LDAP_MOD_REPLACE; the flag for bervals is
// added here. With no values, a delete takes the whole attribute away.
int AdminLdap::Modify(const std::string &dn, int operation, const std::string &attribute,
                      const std::vector<std::string> &values)
{
    std::vector<struct berval> bervals;
    for (const std::string &value : values) bervals.push_back({value.size(), const_cast<char *>(value.data())});
    std::vector<struct berval *> list;
    // A loop of its own, after bervals has reached its full size, since growing would leave the
    // earlier pointers dangling.
    for (struct berval &value : bervals) list.push_back(&value);
    list.push_back(nullptr);
    LDAPMod mod{};
    mod.mod_op = operation | LDAP_MOD_BVALUES;
    mod.mod_type = const_cast<char *>(attribute.c_str());
    mod.mod_bvalues = list.data();
    LDAPMod *mods[] = {&mod, nullptr};
    return ldap_modify_ext_s(handle_, dn.c_str(), mods, nullptr, nullptr);
}

void AdminLdap::DeleteBelow(const std::string &base)
{
    std::vector<std::string> dns = Subtree(base, "(objectClass=*)");
    // LDAP deletes only entries without children, so the deepest go first. A child's DN is its
    // parent's with at least one more comma: cn=a,ou=b,o=x has two and goes before ou=b,o=x with
    // one. Escaped commas do no harm, as the child has its parent's too.
    std::sort(dns.begin(), dns.end(), [](const std::string &a, const std::string &b) {
        return std::count(a.begin(), a.end(), ',') > std::count(b.begin(), b.end(), ',');
    });
    // The search returns the base as well. Everything below it has a longer DN, so comparing sizes
    // keeps the base and deletes the rest.
    for (const std::string &dn : dns)
        if (dn.size() > base.size()) Delete(dn);
}

// A failed search gives an empty list, the same as a filter that matches nothing.
std::vector<std::string> AdminLdap::Subtree(const std::string &base, const std::string &filter)
{
    std::vector<std::string> dns;
    // "1.1" is LDAP's way to ask for no attributes, as only the DNs are wanted.
    char no_attributes[] = "1.1";
    char *names[] = {no_attributes, nullptr};
    LDAPMessage *answer = nullptr;
    if (ldap_search_ext_s(handle_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), names, 0,
                          nullptr, nullptr, nullptr, 0, &answer) == LDAP_SUCCESS)
        for (LDAPMessage *entry = ldap_first_entry(handle_, answer); entry;
             entry = ldap_next_entry(handle_, entry)) {
            char *dn = ldap_get_dn(handle_, entry);
            dns.emplace_back(dn ? dn : "");
            ldap_memfree(dn);
        }
    if (answer) ldap_msgfree(answer);
    return dns;
}

// ---------------------------------------------------------------- Relay

int ListenOnLoopback(int &port)
{
    // The port in the zeroed address is 0, so the kernel chooses one and test processes can run
    // side by side. The socket already listens when this returns: a client that connects before
    // any thread accepts waits in the backlog. The caller owns the descriptor.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
    EXPECT_EQ(0, listen(listener, 64));
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// The thread starts last, because it polls the listener and the pipe from its first round.
Relay::Relay(const std::string &server_host, int server_port) : server_host_(server_host), server_port_(server_port)
{
    listener_ = ListenOnLoopback(port_);
    EXPECT_EQ(0, pipe(wake_));
    thread_ = std::thread([this] { Run(); });
}

// The flag is set before the wake-up, so the thread finds it when it comes back to the top of its
// loop. Nothing is closed until the thread has ended, since it may still be polling those
// descriptors.
Relay::~Relay()
{
    stop_ = true;
    Wake();
    thread_.join();
    CloseAll();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

// One byte in the pipe ends the poll in Run at once; without it a change would wait up to the
// poll's second.
void Relay::Wake()
{
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
}

// The mode is looked at when a connection is accepted, so the connections already relayed carry
// on; DropConnections ends those.
void Relay::SetMode(Mode mode)
{
    mode_ = mode;
    Wake();
}

void Relay::DropConnections()
{
    // Run clears the flag only after CloseAll, so once the wait below ends the old connections are
    // closed. It needs the relay's thread to be running and must not be called from it.
    drop_ = true;
    Wake();
    // Dropped once the relay's thread has seen it.
    while (drop_.load()) std::this_thread::yield();
}

// The number is compared with DirSimLdapRoundTrips(), a count kept by the store and not by the
// relay, so a test has to choose it against the counter's present value. 0 means no cut.
void Relay::CutAtRoundTrip(uint32_t round_trip)
{
    cut_at_ = round_trip;
    Wake();
}

// Takes mutex_ itself, and std::mutex is not recursive, so the caller must not hold it.
void Relay::CloseAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Pair &pair : pairs_) {
        close(pair.client);
        close(pair.server);
    }
    pairs_.clear();
    for (int held : held_) close(held);
    held_.clear();
}

// One thread does everything in rounds: obey a pending drop, copy the list of pairs, poll, accept
// at most one client, then pass on what has arrived. The lock is held only around the lists and
// not during poll, read or write.
void Relay::Run()
{
    char buffer[65536];
    while (!stop_.load()) {
        // Done before the list is copied, so that the round does not poll descriptors it has just
        // closed.
        if (drop_.load()) {
            CloseAll();
            drop_ = false;
        }
        // The places in polls are fixed: the pipe at 0, the listener at 1, then two for each pair,
        // client before server. The forwarding loop below counts on this.
        std::vector<pollfd> polls = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        std::vector<Pair> pairs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pairs = pairs_;
        }
        for (const Pair &pair : pairs) {
            polls.push_back({pair.client, POLLIN, 0});
            polls.push_back({pair.server, POLLIN, 0});
        }
        if (poll(polls.data(), polls.size(), 1000) <= 0) continue;
        if (polls[0].revents & POLLIN) {
            char drain[64];
            (void)!read(wake_[0], drain, sizeof drain);
            // The round starts again after a wake-up, so that a new flag is seen before any more
            // bytes are passed on.
            continue;
        }
        if (polls[1].revents & POLLIN) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client >= 0) {
                // Counted before the mode is looked at, so refused and held connections count as
                // well.
                ++accepted_;
                if (mode_.load() == kRefuse) {
                    // The client's connect succeeds and the connection then ends at once, which
                    // differs from a port where nobody listens.
                    close(client);
                } else if (mode_.load() == kHold) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Kept open but never read or answered, so the client waits until its own
                    // time-out or until CloseAll.
                    held_.push_back(client);
                } else {
                    const int server = socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    // inet_pton takes only a numeric address and looks up no names, so the host
                    // must be an IPv4 address in digits; an empty one means loopback.
                    inet_pton(AF_INET, server_host_.empty() ? "127.0.0.1" : server_host_.c_str(),
                              &address.sin_addr);
                    address.sin_port = htons(static_cast<uint16_t>(server_port_));
                    if (connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        // The new pair is not in this round's copy, so its first bytes are passed
                        // on in the next round.
                        pairs_.push_back({client, server});
                    } else {
                        close(server);
                        close(client);
                    }
                }
            }
        }
        // A descriptor closed here may be reused at once by another thread
        // of the process: after any close the round ends.
        bool closed = false;
        for (size_t i = 0; i < pairs.size() && !closed; ++i) {
            const Pair &pair = pairs[i];
            for (int side = 0; side < 2 && !closed; ++side) {
                // For the second pair (i = 1) the client is at 2 + 2 + 0 = 4 and the server at 5.
                const pollfd &polled = polls[2 + 2 * i + side];
                if (!(polled.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = side == 0 ? pair.client : pair.server;
                const int to = side == 0 ? pair.server : pair.client;
                const uint32_t cut = cut_at_.load();
                // Only bytes from the client trigger the cut, and they have not been read yet, so
                // the request of that round trip never reaches the server.
                if (side == 0 && cut != 0 && DirSimLdapRoundTrips() >= cut) {
                    // The store has begun the round trip at which the
                    // server goes away: nothing more gets through.
                    cut_at_ = 0;
                    // Refusing from now on makes the server look gone to a reconnect too, until a
                    // test calls SetMode. The cut is cleared first, so it happens once.
                    mode_ = kRefuse;
                    CloseAll();
                    closed = true;
                    break;
                }
                const ssize_t n = read(from, buffer, sizeof buffer);
                bool broken = n <= 0;
                // A write may take only a part of the buffer, so it goes on from where the last
                // one stopped; a failure on either side breaks the pair.
                for (ssize_t sent = 0; !broken && sent < n;) {
                    const ssize_t wrote = write(to, buffer + sent, static_cast<size_t>(n - sent));
                    if (wrote <= 0) broken = true;
                    sent += wrote > 0 ? wrote : 0;
                }
                if (broken) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // pair is a copy, so the entry itself is looked up by its client socket before
                    // both ends are closed and it is taken off the list.
                    for (auto it = pairs_.begin(); it != pairs_.end(); ++it)
                        if (it->client == pair.client) {
                            close(it->client);
                            close(it->server);
                            pairs_.erase(it);
                            break;
                        }
                    closed = true;
                }
            }
        }
    }
}

// ----------------------------------------------------- StallingListener

StallingListener::StallingListener(Stall stall, double release_seconds)
    : stall_(stall), release_(release_seconds)
{
    // The listener and the pipe must be ready before the thread that polls them starts.
    listener_ = ListenOnLoopback(port_);
    EXPECT_EQ(0, pipe(wake_));
    thread_ = std::thread([this] { Run(); });
}

// No flag is needed, as Run ends as soon as the pipe can be read. Once the thread is joined, held_
// can be walked without the lock.
StallingListener::~StallingListener()
{
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    for (const Held &held : held_) close(held.socket);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

// Runs on the caller's thread until a byte arrives in the wake pipe. The byte is not read, so the
// pipe stays readable and a wake-up sent before the loop began still counts. The callback gets the
// new socket and has to see to its closing; while it runs, no other client is accepted.
void AcceptUntilWoken(int listener, int wake, const std::function<void(int)> &accepted)
{
    for (;;) {
        pollfd polls[2] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(polls, 2, 1000) <= 0) continue;
        // Looked at before the listener, so that a waiting client does not delay the end.
        if (polls[0].revents & POLLIN) return;
        if (polls[1].revents & POLLIN) {
            const int client = accept(listener, nullptr, nullptr);
            if (client >= 0) accepted(client);
        }
    }
}

// The message ID of an LDAP request (SEQUENCE, length, INTEGER ID), 0 when
// the bytes hold none.
static int MessageId(const unsigned char *bytes, size_t size)
{
    if (size < 2 || bytes[0] != 0x30) return 0;
    // Steps over the length, which may be short or long: 30 1d 02 01 05 gives at = 2, and 30 84 00
    // 00 00 1d 02 01 05 gives at = 2 + 4 = 6; both return 5.
    const size_t at = 2 + ((bytes[1] & 0x80) != 0 ? (bytes[1] & 0x7F) : 0);
    // Only an ID of one byte is taken, so 1 to 127 in practice: BER integers are signed and 128
    // already needs two bytes.
    if (size < at + 3 || bytes[at] != 0x02 || bytes[at + 1] != 1) return 0;
    return bytes[at + 2];
}

// A held connection is either waiting for its StartTLS request or marked answered. Only the
// waiting ones are polled; an answered one stays open and unread until its time is up, and this is
// what the client sees as a stall.
void StallingListener::Run()
{
    using Clock = std::chrono::steady_clock;
    for (;;) {
        // Only the connections whose StartTLS request is awaited are read.
        std::vector<pollfd> polls = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Held &held : held_)
                if (!held.answered) polls.push_back({held.socket, POLLIN, 0});
        }
        // The short time-out lets the release loop at the end run about ten times a second even
        // when no traffic arrives.
        poll(polls.data(), polls.size(), 100);
        if (polls[0].revents & POLLIN) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 2; i < polls.size(); ++i) {
            if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Looked up by socket, because places in polls do not match places in held_: answered
            // connections were left out.
            auto held = std::find_if(held_.begin(), held_.end(),
                                     [&](const Held &one) { return one.socket == polls[i].fd; });
            if (held == held_.end()) continue;
            // The StartTLS request: its extended response, success.
            unsigned char request[4096];
            const ssize_t n = read(held->socket, request, sizeof request);
            const int id = n > 0 ? MessageId(request, static_cast<size_t>(n)) : 0;
            if (id > 0) {
                // The request's ID goes back so that the client can match the answer to it. The
                // lengths are fixed and count on an ID of one byte, the only kind MessageId
                // returns.
                const unsigned char response[] = {0x30, 0x0c, 0x02, 0x01, static_cast<unsigned char>(id),
                                                  0x78, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
                (void)!write(held->socket, response, sizeof response);
            }
            // Set even when the bytes held no ID or the peer had gone, so each connection is read
            // once at most. The TLS handshake that follows StartTLS therefore gets no reply.
            held->answered = true;
        }
        if (polls[1].revents & POLLIN) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client >= 0) {
                // A silent listener marks its connections answered from the start, so not even
                // their first bytes are read.
                held_.push_back({client, Clock::now(), stall_ == kSilent});
                ++accepted_;
            }
        }
        for (auto it = held_.begin(); it != held_.end();) {
            // A release time of 0 or less keeps connections until the destructor. Otherwise the
            // time runs from the accept, not from the last traffic.
            if (release_.count() <= 0 || Clock::now() - it->since < release_) {
                ++it;
                continue;
            }
            close(it->socket);
            it = held_.erase(it);
        }
    }
}

// Counts only connections still held; one that Run has already released is gone from the list. A
// test that counts hang-ups has to ask before the release time is over.
uint32_t StallingListener::ClosedByPeer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t closed = 0;
    for (const Held &held : held_) {
        // What the client sent is never read; a closed connection shows as
        // its peer's hang-up.
        pollfd polled = {held.socket, POLLRDHUP, 0};
        // A time-out of 0 asks for the present state only, so the lock is not held while waiting.
        if (poll(&polled, 1, 0) == 1 && (polled.revents & (POLLRDHUP | POLLHUP))) ++closed;
    }
    return closed;
}
