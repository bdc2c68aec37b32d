// The scenarios' set-up, the administrator's view of the server and the
// relay (see ldap_support.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "fake_server.h"
#include "ldap_support.h"

namespace {

std::map<std::string, std::string> ReadFacts(const std::string &folder)
{
    std::map<std::string, std::string> facts;
    std::ifstream file(folder + "/env");
    std::string line;
    while (std::getline(file, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
}

std::string g_scenario;
std::string g_folder;
std::unique_ptr<Relay> g_relay;
std::unique_ptr<SilentListener> g_silent;

// Settings of the reading and administrator's binds, as the private server's
// own settings file gives them, with the changes of the scenario.
std::string SettingsText(const std::string &password_file, const std::string &ca_file,
                         int timeout, int back_off, const std::string &owned_base)
{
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

class ScenarioSetUp : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *scenario = std::getenv("QM_LDAP_SCENARIO");
        g_scenario = scenario ? scenario : "units";
        char pattern[] = "/tmp/qm-ldap-tests-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        g_folder = pattern;
        ASSERT_EQ(0, QMWin32SetRegistryPath((g_folder + "/registry.sqlite").c_str()));
        if (g_scenario == "units") return;
        if (g_scenario == "resilience") {
            SetUpResilience();
            return;
        }
        if (g_scenario == "plain_server") {
            SetUpPlainServer();
            return;
        }
        if (g_scenario == "fake_ad") {
            SetUpFakeServers(g_folder);
            return;
        }
        ASSERT_FALSE(Slapd("QM_SLAPD_URI").empty())
            << "no private slapd in " QM_SLAPD_DIR " (the test ldap_slapd_start makes it)";

        const std::string uri = Slapd("QM_SLAPD_URI"), tls_uri = Slapd("QM_SLAPD_LDAPS_URI");
        const std::string port = Slapd("QM_SLAPD_PORT");
        std::string password = Slapd("QM_SLAPD_READER_PASSWORD_FILE"), ca = Slapd("QM_SLAPD_CA_FILE");
        int timeout = 10, back_off = 30;
        std::string directory;
        if (g_scenario == "store") {
            directory = uri + "/" + kStoreBase + ":" + uri + "/" + kSoloBase + "????x-tree=SOLO";
        } else if (g_scenario == "down") {
            directory = "ldap://127.0.0.1:" + std::to_string(UnusedPort()) + "/ou=ldap_down,o=qmtest";
        } else if (g_scenario == "wrong_password") {
            directory = uri + "/ou=ldap_wrong_password,o=qmtest";
            password = Slapd("QM_SLAPD_WRONG_PASSWORD_FILE");
        } else if (g_scenario == "broken_connection") {
            g_relay = std::make_unique<Relay>(std::stoi(port));
            directory = "ldap://127.0.0.1:" + std::to_string(g_relay->port()) +
                        "/ou=ldap_broken_connection,o=qmtest";
            timeout = 3;
            back_off = 1;
        } else if (g_scenario == "tls" || g_scenario == "untrusted_certificate") {
            directory = tls_uri + "/ou=ldap_" + g_scenario + "_ldaps,o=qmtest????x-tree=LDAPS:" +
                        "ldap://127.0.0.1:" + port + "/ou=ldap_" + g_scenario +
                        "_starttls,o=qmtest????StartTLS,x-tree=STARTTLS";
            if (g_scenario == "untrusted_certificate") ca = Slapd("QM_SLAPD_OTHER_CA_FILE");
        } else if (g_scenario == "ldif") {
            directory = uri + "/ou=ldap_ldif,o=qmtest????x-tree=CORP";
        } else if (g_scenario == "unusable_settings") {
            directory = uri + "/ou=ldap_unusable,o=qmtest";
            password = g_folder + "/no-such-password-file";
        } else {
            FAIL() << "unknown scenario " << g_scenario;
        }
        const std::string settings = g_folder + "/qmutil-ldap.conf";
        std::ofstream file(settings);
        // The store scenario's server of one tree (SOLO) is not the
        // client's own: what a load may never touch is tested there.
        file << SettingsText(password, ca, timeout, back_off,
                             g_scenario == "store" ? std::string(kStoreBase) : Slapd("QM_SLAPD_SUFFIX"));
        // The store scenario reads the shipped mapping file, which must
        // give what the built-in table gives.
        if (g_scenario == "store")
            file << "mapping_file = " << QM_SOURCE_DIR << "/platform/directory/schema/qmutil-attributes.map\n";
        file.close();
        setenv("QM_DIRECTORY", directory.c_str(), 1);
        setenv("QM_LDAP_SETTINGS", settings.c_str(), 1);
        unsetenv("QM_LDAP_BIND_DN");
        unsetenv("QM_LDAP_PASSWORD_FILE");
    }

    // One tree on the provider of the pair alone (CORP), one on both
    // servers, provider first (PAIR), one on the silent listener (SILENT).
    // Short time-outs: connect 2 s, operation 3 s, call 5 s, back-off 2 s.
    void SetUpResilience()
    {
        ASSERT_FALSE(Pair("QM_PAIR_PROVIDER_URI").empty())
            << "no pair of servers in " QM_SLAPD_PAIR_DIR " (the test slapd_pair_start makes it)";
        g_silent = std::make_unique<SilentListener>();
        const std::string provider = Pair("QM_PAIR_PROVIDER_URI"), consumer = Pair("QM_PAIR_CONSUMER_URI");
        const std::string directory =
            provider + "/ou=ldap_resilience,o=qmtest????x-tree=CORP:" + provider +
            "/ou=ldap_failover,o=qmtest????x-tree=PAIR:" + consumer +
            "/ou=ldap_failover,o=qmtest????x-tree=PAIR:" + "ldap://127.0.0.1:" +
            std::to_string(g_silent->port()) + "/ou=ldap_silent,o=qmtest????x-tree=SILENT";
        const std::string settings = g_folder + "/qmutil-ldap.conf";
        std::ofstream file(settings);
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
        ASSERT_FALSE(Plain("QM_SLAPD_URI").empty())
            << "no plain server in " QM_SLAPD_PLAIN_DIR " (the test slapd_plain_start makes it)";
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

    void TearDown() override
    {
        g_relay.reset();
        g_silent.reset();
        std::error_code ignored;
        if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ignored);
    }
};

::testing::Environment *const kScenarioSetUp = ::testing::AddGlobalTestEnvironment(new ScenarioSetUp);

} // namespace

std::string Pair(const std::string &key)
{
    static const std::map<std::string, std::string> facts = ReadFacts(QM_SLAPD_PAIR_DIR);
    auto found = facts.find(key);
    return found == facts.end() ? std::string() : found->second;
}

std::string Plain(const std::string &key)
{
    static const std::map<std::string, std::string> facts = ReadFacts(QM_SLAPD_PLAIN_DIR);
    auto found = facts.find(key);
    return found == facts.end() ? std::string() : found->second;
}

SilentListener &TheSilentListener()
{
    return *g_silent;
}

std::string Slapd(const std::string &key)
{
    static const std::map<std::string, std::string> facts = ReadFacts(QM_SLAPD_DIR);
    auto found = facts.find(key);
    return found == facts.end() ? std::string() : found->second;
}

const std::string &Scenario()
{
    return g_scenario;
}

std::string FileText(const std::string &path)
{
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
    ldap_set_option(handle_, LDAP_OPT_PROTOCOL_VERSION, &version);
    const struct timeval timeout = {10, 0};
    ldap_set_option(handle_, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(handle_, LDAP_OPT_TIMEOUT, &timeout);
    std::string password = FileText(Slapd("QM_SLAPD_ADMIN_PASSWORD_FILE"));
    struct berval credentials = {password.size(), password.data()};
    const std::string dn = Slapd("QM_SLAPD_ADMIN_DN");
    EXPECT_EQ(LDAP_SUCCESS, ldap_sasl_bind_s(handle_, dn.c_str(), LDAP_SASL_SIMPLE, &credentials,
                                             nullptr, nullptr, nullptr));
}

AdminLdap::~AdminLdap()
{
    if (handle_) ldap_unbind_ext_s(handle_, nullptr, nullptr);
}

int AdminLdap::Add(const std::string &dn, const LdapAttributes &attributes)
{
    std::vector<std::vector<struct berval>> values(attributes.size());
    std::vector<std::vector<struct berval *>> lists(attributes.size());
    std::vector<LDAPMod> mods(attributes.size());
    std::vector<LDAPMod *> pointers;
    for (size_t i = 0; i < attributes.size(); ++i) {
        for (const std::string &value : attributes[i].second)
            values[i].push_back({value.size(), const_cast<char *>(value.data())});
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

void AdminLdap::Ensure(const std::string &dn, const LdapAttributes &attributes)
{
    const int code = Add(dn, attributes);
    EXPECT_TRUE(code == LDAP_SUCCESS || code == LDAP_ALREADY_EXISTS) << dn << ": " << ldap_err2string(code);
}

std::map<std::string, std::vector<std::string>> AdminLdap::Read(const std::string &dn,
                                                                const std::vector<std::string> &attributes)
{
    std::map<std::string, std::vector<std::string>> out;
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
                for (struct berval **value = values; value && *value; ++value)
                    out[lower].emplace_back((*value)->bv_val, (*value)->bv_len);
                ldap_value_free_len(values);
                ldap_memfree(name);
            }
            if (ber) ber_free(ber, 0);
        }
    if (answer) ldap_msgfree(answer);
    return out;
}

std::string AdminLdap::Dump(const std::string &base)
{
    std::string out;
    char all[] = "*";
    char *names[] = {all, nullptr};
    LDAPMessage *answer = nullptr;
    const int code = ldap_search_ext_s(handle_, base.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", names, 0,
                                       nullptr, nullptr, nullptr, 0, &answer);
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

int AdminLdap::Modify(const std::string &dn, int operation, const std::string &attribute,
                      const std::vector<std::string> &values)
{
    std::vector<struct berval> bervals;
    for (const std::string &value : values) bervals.push_back({value.size(), const_cast<char *>(value.data())});
    std::vector<struct berval *> list;
    for (struct berval &value : bervals) list.push_back(&value);
    list.push_back(nullptr);
    LDAPMod mod{};
    mod.mod_op = operation | LDAP_MOD_BVALUES;
    mod.mod_type = const_cast<char *>(attribute.c_str());
    mod.mod_bvalues = list.data();
    LDAPMod *mods[] = {&mod, nullptr};
    return ldap_modify_ext_s(handle_, dn.c_str(), mods, nullptr, nullptr);
}

std::vector<std::string> AdminLdap::Subtree(const std::string &base, const std::string &filter)
{
    std::vector<std::string> dns;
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

Relay::Relay(int server_port) : server_port_(server_port)
{
    listener_ = ListenOnLoopback(port_);
    EXPECT_EQ(0, pipe(wake_));
    thread_ = std::thread([this] { Run(); });
}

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

void Relay::Wake()
{
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
}

void Relay::SetMode(Mode mode)
{
    mode_ = mode;
    Wake();
}

void Relay::DropConnections()
{
    drop_ = true;
    Wake();
    // Dropped once the relay's thread has seen it.
    while (drop_.load()) std::this_thread::yield();
}

void Relay::CutAtRoundTrip(uint32_t round_trip)
{
    cut_at_ = round_trip;
    Wake();
}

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

void Relay::Run()
{
    char buffer[65536];
    while (!stop_.load()) {
        if (drop_.load()) {
            CloseAll();
            drop_ = false;
        }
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
            continue;
        }
        if (polls[1].revents & POLLIN) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client >= 0) {
                ++accepted_;
                if (mode_.load() == kRefuse) {
                    close(client);
                } else if (mode_.load() == kHold) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    held_.push_back(client);
                } else {
                    const int server = socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    address.sin_port = htons(static_cast<uint16_t>(server_port_));
                    if (connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                        std::lock_guard<std::mutex> lock(mutex_);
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
                const pollfd &polled = polls[2 + 2 * i + side];
                if (!(polled.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = side == 0 ? pair.client : pair.server;
                const int to = side == 0 ? pair.server : pair.client;
                const uint32_t cut = cut_at_.load();
                if (side == 0 && cut != 0 && DirSimLdapRoundTrips() >= cut) {
                    // The store has begun the round trip at which the
                    // server goes away: nothing more gets through.
                    cut_at_ = 0;
                    mode_ = kRefuse;
                    CloseAll();
                    closed = true;
                    break;
                }
                const ssize_t n = read(from, buffer, sizeof buffer);
                bool broken = n <= 0;
                for (ssize_t sent = 0; !broken && sent < n;) {
                    const ssize_t wrote = write(to, buffer + sent, static_cast<size_t>(n - sent));
                    if (wrote <= 0) broken = true;
                    sent += wrote > 0 ? wrote : 0;
                }
                if (broken) {
                    std::lock_guard<std::mutex> lock(mutex_);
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

// ------------------------------------------------------- SilentListener

SilentListener::SilentListener()
{
    listener_ = ListenOnLoopback(port_);
    EXPECT_EQ(0, pipe(wake_));
    thread_ = std::thread([this] { Run(); });
}

SilentListener::~SilentListener()
{
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    for (int held : held_) close(held);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void AcceptUntilWoken(int listener, int wake, const std::function<void(int)> &accepted)
{
    for (;;) {
        pollfd polls[2] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(polls, 2, 1000) <= 0) continue;
        if (polls[0].revents & POLLIN) return;
        if (polls[1].revents & POLLIN) {
            const int client = accept(listener, nullptr, nullptr);
            if (client >= 0) accepted(client);
        }
    }
}

void SilentListener::Run()
{
    AcceptUntilWoken(listener_, wake_[0], [this](int client) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(client);
        ++accepted_;
    });
}

uint32_t SilentListener::ClosedByPeer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t closed = 0;
    for (int held : held_) {
        // What the client sent is never read; a closed connection shows as
        // its peer's hang-up.
        pollfd polled = {held, POLLRDHUP, 0};
        if (poll(&polled, 1, 0) == 1 && (polled.revents & (POLLRDHUP | POLLHUP))) ++closed;
    }
    return closed;
}
