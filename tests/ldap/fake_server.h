// A scripted LDAP server on 127.0.0.1 in the test's process: it answers
// binds with a chosen result and each search with what a function of the
// test gives (entries, continuation references, a result code with or
// without matchedDN), so that a test can send the store what a server it
// cannot run here sends (Active Directory's answers, for one).
#ifndef LDAP_FAKE_SERVER_H
#define LDAP_FAKE_SERVER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldap_support.h"

// A search as the fake server read it: base, scope (0 base, 2 subtree)
// and the filter's equality and presence assertions (attribute, value;
// the value empty for a presence), one or the terms of an OR.
struct FakeSearch {
    std::string base;
    int scope = 0;
    std::vector<std::pair<std::string, std::string>> terms;
    bool or_filter = false;
    std::vector<std::string> attributes; // asked for
};

struct FakeEntry {
    std::string dn;
    LdapAttributes attributes;
};

struct FakeAnswer {
    std::vector<FakeEntry> entries;
    std::vector<std::string> references; // continuation references (URIs)
    int result = 0;
    std::string matched_dn;
    std::string diagnostic;
};

class FakeLdapServer {
public:
    using Script = std::function<FakeAnswer(const FakeSearch &)>;
    explicit FakeLdapServer(Script script, int bind_result = 0, std::string bind_diagnostic = "");
    ~FakeLdapServer();
    FakeLdapServer(const FakeLdapServer &) = delete;
    FakeLdapServer &operator=(const FakeLdapServer &) = delete;

    int port() const { return port_; }
    std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
    uint32_t searches() const { return searches_.load(); }

private:
    void Run();
    void Serve(int client);

    Script script_;
    int bind_result_ = 0;
    std::string bind_diagnostic_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> searches_{0};
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> serving_;
    std::thread thread_;
};

// The scenario fake_ad's servers: an Active Directory as it answers the
// store (its root DSE, no entryDN, distinguishedName, noSuchObject without
// matchedDN), one that refuses a simple bind without TLS, and one that
// answers a search of a missing base with success and nothing (389).
FakeLdapServer &TheFakeAd();
FakeLdapServer &TheFakeTlsOnly();
FakeLdapServer &TheFakeEmptyBase();
// The scenario's set-up: starts the servers, writes the settings and sets
// QM_DIRECTORY (called by the scenarios' global set-up).
void SetUpFakeServers(const std::string &folder);

#endif
