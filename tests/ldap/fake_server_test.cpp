// The store against answers of servers that cannot run here, sent by the
// scripted server of fake_server.h (scenario fake_ad):
// - Active Directory: no entryDN (an (entryDN=...) filter succeeds with no
//   entries and a continuation reference), distinguishedName instead,
//   noSuchObject without matchedDN, highestCommittedUSN in the root DSE;
// - a server that refuses a simple bind without TLS;
// - a server that answers a search of a missing base with success and
//   nothing (389's paged search).
#include <algorithm>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "qmcommon/ascii.h"

#include "directory_support.h"
#include "fake_server.h"
#include "ldap_support.h"

#ifndef DIRSIM_DESCRIBE_ASK_SERVERS
#define DIRSIM_DESCRIBE_ASK_SERVERS 2u
#endif

namespace {

const char kAdBase[] = "OU=qm,DC=fake,DC=test";

void AppendTo(const char *text, size_t length, void *user)
{
    static_cast<std::string *>(user)->append(text, length);
}

// Whether an entry answers a search's filter: a presence term, an
// equality on the DN attribute (dn_attribute: distinguishedName or
// entryDN), or on member.
bool Matches(const FakeEntry &entry, const FakeSearch &search, const char *dn_attribute)
{
    bool matches = search.terms.empty();
    for (const auto &[attribute, value] : search.terms) {
        if (value.empty()) matches = true; // (objectClass=*)
        if (qmcommon::EqualFoldedAscii(attribute, std::string(dn_attribute)))
            matches = matches || qmcommon::EqualFoldedAscii(entry.dn, value);
        if (qmcommon::EqualFoldedAscii(attribute, std::string("member")))
            for (const auto &[name, values] : entry.attributes)
                if (name == "member")
                    for (const std::string &member : values)
                        matches = matches || qmcommon::EqualFoldedAscii(member, value);
    }
    return matches;
}

// The fake AD's entries, its change indicator and one value that a test
// changes behind the indicator's back.
struct FakeAd {
    std::mutex mutex;
    std::string usn = "100";
    std::string other_order = "before";

    std::vector<FakeEntry> Entries()
    {
        const std::string base = kAdBase;
        return {
            {base, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"qm"}}}},
            {"O=Corp," + base, {{"objectClass", {"top", "organization", "qmAuxObject"}}, {"o", {"Corp"}}}},
            {"OU=Sales,O=Corp," + base,
             {{"objectClass", {"top", "organizationalUnit", "qmAuxObject"}}, {"ou", {"Sales"}}}},
            {"CN=WS1,OU=Sales,O=Corp," + base,
             {{"objectClass", {"top", "person", "organizationalPerson", "user", "computer", "qmAuxObject"}},
              {"cn", {"WS1"}},
              {"qmSearchOrder", {"before"}},
              {"memberOf", {"CN=G1,O=Corp," + base}},
              {"uSNChanged", {"99"}}}},
            {"CN=WS2,OU=Sales,O=Corp," + base,
             {{"objectClass", {"top", "computer", "qmAuxObject"}},
              {"cn", {"WS2"}},
              {"memberOf", {"CN=G1,O=Corp," + base, "CN=G2,O=Corp," + base, "CN=G3,O=Corp," + base}}}},
            {"CN=Other,O=Corp," + base,
             {{"objectClass", {"top", "qmObject"}}, {"cn", {"Other"}}, {"qmSearchOrder", {other_order}}}},
            {"CN=G1,O=Corp," + base,
             {{"objectClass", {"top", "group", "qmAuxObject"}},
              {"cn", {"G1"}},
              {"member", {"CN=WS1,OU=Sales,O=Corp," + base}}}},
        };
    }

    // AD sends a long list in ranges: here any memberOf of more than one
    // value, one value a range ("memberOf;range=0-0", ... "2-*"), and the
    // range asked for ("memberOf;range=1-*") alone when one is asked for.
    static FakeEntry Ranged(const FakeEntry &entry, const std::vector<std::string> &asked)
    {
        FakeEntry sent{entry.dn, {}};
        size_t from = 0;
        bool ranged_ask = false;
        for (const std::string &attribute : asked)
            if (attribute.rfind("memberOf;range=", 0) == 0) {
                ranged_ask = true;
                from = std::stoul(attribute.substr(15));
            }
        for (const auto &[name, values] : entry.attributes) {
            if (name != "memberOf" || values.size() < 2) {
                if (!ranged_ask) sent.attributes.emplace_back(name, values);
                continue;
            }
            if (from >= values.size()) continue;
            const bool last = from + 1 == values.size();
            sent.attributes.emplace_back("memberOf;range=" + std::to_string(from) + "-" +
                                             (last ? std::string("*") : std::to_string(from)),
                                         std::vector<std::string>{values[from]});
        }
        return sent;
    }

    FakeAnswer Answer(const FakeSearch &search)
    {
        std::lock_guard<std::mutex> lock(mutex);
        FakeAnswer answer;
        if (search.base.empty() && search.scope == 0) {
            answer.entries.push_back({"",
                                      {{"supportedCapabilities", {"1.2.840.113556.1.4.800"}},
                                       {"namingContexts", {"DC=fake,DC=test"}},
                                       {"vendorName", {"Fake AD"}},
                                       {"highestCommittedUSN", {usn}}}});
            return answer;
        }
        const std::vector<FakeEntry> entries = Entries();
        auto find = [&](const std::string &dn) -> const FakeEntry * {
            for (const FakeEntry &entry : entries)
                if (qmcommon::EqualFoldedAscii(entry.dn, dn)) return &entry;
            return nullptr;
        };
        const FakeEntry *base = find(search.base);
        if (!base) {
            answer.result = LDAP_NO_SUCH_OBJECT; // and no matchedDN, as AD often sends it
            return answer;
        }
        for (const auto &[attribute, value] : search.terms) {
            if (qmcommon::EqualFoldedAscii(attribute, std::string("entryDN"))) {
                answer.references.push_back("ldap://fake.test/DC=DomainDnsZones,DC=fake,DC=test");
                return answer;
            }
        }
        for (const FakeEntry &entry : entries) {
            if (search.scope == 0 && &entry != base) continue;
            if (Matches(entry, search, "distinguishedName")) answer.entries.push_back(Ranged(entry, search.attributes));
        }
        if (search.scope != 0) answer.references.push_back("ldap://fake.test/CN=Configuration,DC=fake,DC=test");
        return answer;
    }
};

FakeAd &TheAd()
{
    static FakeAd ad;
    return ad;
}

std::unique_ptr<FakeLdapServer> g_ad, g_tls_only, g_empty_base, g_389;

const char k389Base[] = "ou=nest,o=x";

// A 389 Directory Server as the store reads it: entryDN filters find
// entries, and memberOf lists nested groups too (WS is a member of Inner,
// Inner of Outer: WS's memberOf holds both). The loader kept the order of
// WS's groups in qmAttribute.
FakeAnswer Nested389Answer(const FakeSearch &search)
{
    const std::string base = k389Base;
    const std::vector<FakeEntry> entries = {
        {base, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"nest"}}}},
        {"o=Corp," + base, {{"objectClass", {"top", "qmObject"}}, {"o", {"Corp"}}}},
        {"cn=Outer,o=Corp," + base,
         {{"objectClass", {"top", "qmObject", "nsMemberOf"}}, {"cn", {"Outer"}}, {"member", {"cn=Inner,o=Corp," + base}}}},
        {"cn=Inner,o=Corp," + base,
         {{"objectClass", {"top", "qmObject", "nsMemberOf"}},
          {"cn", {"Inner"}},
          {"member", {"cn=WS,o=Corp," + base, "cn=WS2,o=Corp," + base}},
          {"memberOf", {"cn=Outer,o=Corp," + base}}}},
        {"cn=Second,o=Corp," + base,
         {{"objectClass", {"top", "qmObject", "nsMemberOf"}}, {"cn", {"Second"}}, {"member", {"cn=WS2,o=Corp," + base}}}},
        {"cn=WS,o=Corp," + base,
         {{"objectClass", {"top", "qmObject", "nsMemberOf"}},
          {"cn", {"WS"}},
          {"qmSearchOrder", {"x"}},
          {"memberOf", {"cn=Inner,o=Corp," + base, "cn=Outer,o=Corp," + base}}}},
        {"cn=WS2,o=Corp," + base,
         {{"objectClass", {"top", "qmObject", "nsMemberOf"}},
          {"cn", {"WS2"}},
          {"memberOf", {"cn=Inner,o=Corp," + base, "cn=Second,o=Corp," + base, "cn=Outer,o=Corp," + base}},
          {"qmAttribute",
           {"{\"name\": \"Group Membership\", \"syntax\": 1, \"values\": [\"CN=Second.O=Corp\", "
            "\"CN=Inner.O=Corp\"]}"}}}},
    };
    FakeAnswer answer;
    if (search.base.empty() && search.scope == 0) {
        answer.entries.push_back({"",
                                  {{"vendorName", {"389 Project"}},
                                   {"vendorVersion", {"389-Directory/2.3.1"}},
                                   {"namingContexts", {"o=x"}}}});
        return answer;
    }
    const FakeEntry *at = nullptr;
    for (const FakeEntry &entry : entries)
        if (qmcommon::EqualFoldedAscii(entry.dn, search.base)) at = &entry;
    if (!at) {
        answer.result = LDAP_NO_SUCH_OBJECT;
        answer.matched_dn = "o=x";
        return answer;
    }
    for (const FakeEntry &entry : entries) {
        if (search.scope == 0 && &entry != at) continue;
        if (Matches(entry, search, "entryDN")) answer.entries.push_back(entry);
    }
    return answer;
}

// A 389 Directory Server as its export reads it: a base read of a missing
// base is noSuchObject, a subtree search of it succeeds with nothing.
FakeAnswer EmptyBaseAnswer(const FakeSearch &search)
{
    FakeAnswer answer;
    if (search.base.empty() && search.scope == 0) {
        answer.entries.push_back({"", {{"vendorName", {"389 Project"}}, {"namingContexts", {"o=x"}}}});
        return answer;
    }
    if (search.scope == 0) answer.result = LDAP_NO_SUCH_OBJECT;
    return answer;
}

class FakeServerTest : public ::testing::Test {
protected:
    void SetUp() override { QM_REQUIRE_SCENARIO("fake_ad"); }
};

} // namespace

void SetUpFakeServers(const std::string &folder)
{
    g_ad = std::make_unique<FakeLdapServer>([](const FakeSearch &search) { return TheAd().Answer(search); });
    g_tls_only = std::make_unique<FakeLdapServer>([](const FakeSearch &) { return FakeAnswer(); },
                                                  LDAP_STRONG_AUTH_REQUIRED,
                                                  "BindSimple: Transport encryption required.");
    g_empty_base = std::make_unique<FakeLdapServer>(EmptyBaseAnswer);
    g_389 = std::make_unique<FakeLdapServer>(Nested389Answer);
    const std::string directory = g_ad->uri() + "/" + kAdBase + "????x-tree=CORP:" + g_tls_only->uri() +
                                  "/OU=qm,DC=fake,DC=test????x-tree=TLS:" + g_389->uri() + "/" + k389Base +
                                  "????x-tree=NEST";
    const std::string settings = folder + "/qmutil-ldap.conf";
    std::ofstream file(settings);
    file << "bind_dn = CN=reader,DC=fake,DC=test\n"
         << "network_timeout = 2\ntimeout = 5\ncall_timeout = 10\n";
    file.close();
    // An empty password file: the bind is a simple one all the same.
    std::ofstream(folder + "/reader.pw").close();
    std::ofstream(settings, std::ios::app) << "password_file = " << folder << "/reader.pw\n";
    setenv("QM_DIRECTORY", directory.c_str(), 1);
    setenv("QM_LDAP_SETTINGS", settings.c_str(), 1);
    unsetenv("QM_LDAP_BIND_DN");
    unsetenv("QM_LDAP_PASSWORD_FILE");
}

// AD answers an entryDN filter with success, no entries and a reference:
// the store probes, reads by distinguishedName, tells a missing object
// (-601) from a missing tree (-632) without a matchedDN, and reads a list
// sent in ranges whole.
TEST_F(FakeServerTest, ActiveDirectoryIsReadByDistinguishedNameAndAMissingObjectIsNoMissingTree)
{
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ("before", ReadValues(QM_TEXT("CORP"), "CN=WS1.OU=Sales.O=Corp", "DM:Search Order"));
        EXPECT_EQ("CN=G1.O=Corp", ReadValues(QM_TEXT("CORP"), "CN=WS1.OU=Sales.O=Corp", "Group Membership"));
        EXPECT_EQ("CN=G1.O=Corp,CN=G2.O=Corp,CN=G3.O=Corp",
                  ReadValues(QM_TEXT("CORP"), "CN=WS2.OU=Sales.O=Corp", "Group Membership"))
            << "memberOf sent in ranges";
        EXPECT_EQ("code " + std::to_string(DIR_ERR_NO_SUCH_OBJECT),
                  ReadValues(QM_TEXT("CORP"), "CN=Nobody.OU=Sales.O=Corp", "DM:Search Order"));
        EXPECT_EQ("code " + std::to_string(DIR_ERR_NO_SUCH_OBJECT),
                  ReadValues(QM_TEXT("CORP"), "CN=WS1.OU=Nowhere.O=Corp", "DM:Search Order"));
    }
    std::string text;
    ASSERT_EQ(0, DirSimDescribeDirectory(nullptr, DIRSIM_DESCRIBE_ASK_SERVERS, AppendTo, &text));
    const nlohmann::json described = nlohmann::json::parse(text);
    const nlohmann::json &dialect = described["servers"][0]["dialect"];
    EXPECT_EQ("ad", dialect["profile"]) << text;
    EXPECT_EQ("distinguishedname", dialect["read_plan"]) << text;
    EXPECT_EQ("highestCommittedUSN", dialect["change_indicator"]) << text;
}

// What earlier calls read is used while highestCommittedUSN stays (a
// call's first round still goes to the server and brings it back); once
// it moves, the next call reads afresh.
TEST_F(FakeServerTest, EntriesAreKeptAcrossCallsWhileHighestCommittedUsnStays)
{
    const auto read_both = [] {
        Reader reader(QM_TEXT("CORP"));
        std::vector<Part> parts;
        EXPECT_EQ(0, reader.ReadAll("CN=WS1.OU=Sales.O=Corp", {"DM:Search Order"}, parts));
        EXPECT_EQ(0, reader.ReadAll("CN=Other.O=Corp", {"DM:Search Order"}, parts));
        const std::vector<std::string> values = ValuesOf(parts, "DM:Search Order");
        return values.empty() ? std::string() : values[0];
    };
    for (int warm = 0; warm < 3; ++warm) EXPECT_EQ("before", read_both());
    {
        std::lock_guard<std::mutex> lock(TheAd().mutex);
        TheAd().other_order = "changed unseen";
    }
    DirSimResetCounters();
    EXPECT_EQ("before", read_both()) << "the kept entry, under the same highestCommittedUSN";
    EXPECT_EQ(1u, DirSimLdapRoundTrips());
    {
        std::lock_guard<std::mutex> lock(TheAd().mutex);
        TheAd().usn = "101";
    }
    EXPECT_EQ("changed unseen", read_both());
    {
        std::lock_guard<std::mutex> lock(TheAd().mutex);
        TheAd().other_order = "before";
        TheAd().usn = "102";
    }
}

TEST_F(FakeServerTest, ASimpleBindRefusedForWantOfTlsSaysSo)
{
    EXPECT_EQ("code " + std::to_string(DIRSIM_ERR_BIND_REFUSED),
              ReadValues(QM_TEXT("TLS"), "CN=WS1.OU=Sales.O=Corp", "DM:Search Order"));
    const std::string failure = DirSimLastFailure();
    EXPECT_NE(std::string::npos,
              failure.find("the server requires transport encryption: use ldaps:// or StartTLS"))
        << failure;
}

// A paged search of a missing base that succeeds with nothing is no empty
// tree: the export reads the tree's root first.
TEST_F(FakeServerTest, AnExportOfAMissingBaseIsAnUnknownTreeWhateverThePagedSearchSays)
{
    std::string text;
    const std::string directory = g_empty_base->uri() + "/ou=none,o=x????x-tree=T";
    EXPECT_EQ(DIRSIM_ERR_UNKNOWN_TREE, DirSimExportDirectory(directory.c_str(), "T", AppendTo, &text))
        << DirSimLastError();
    EXPECT_EQ("", text);
}

// 389's memberOf lists nested groups: the object's groups are those whose
// member holds it, whether its first read asked for them or not, in the
// order the loader kept in qmAttribute.
TEST_F(FakeServerTest, GroupMembershipOnANestedMemberOfIsTheDirectGroups)
{
    EXPECT_EQ("CN=Inner.O=Corp", ReadValues(QM_TEXT("NEST"), "CN=WS.O=Corp", "Group Membership"));
    EXPECT_EQ("CN=Second.O=Corp,CN=Inner.O=Corp", ReadValues(QM_TEXT("NEST"), "CN=WS2.O=Corp", "Group Membership"));
    EXPECT_EQ("CN=Outer.O=Corp", ReadValues(QM_TEXT("NEST"), "CN=Inner.O=Corp", "Group Membership"));
    // Read first for another attribute (its groups not asked for), then for
    // its groups in the same call.
    Reader reader(QM_TEXT("NEST"));
    std::vector<Part> parts;
    ASSERT_EQ(0, reader.ReadAll("CN=WS.O=Corp", {"DM:Search Order"}, parts));
    ASSERT_EQ(0, reader.ReadAll("CN=WS.O=Corp", {"Group Membership"}, parts));
    EXPECT_EQ(std::vector<std::string>{"CN=Inner.O=Corp"}, ValuesOf(parts, "Group Membership"));
    // A group read later in the call has its own direct groups.
    ASSERT_EQ(0, reader.ReadAll("CN=Inner.O=Corp", {"Group Membership"}, parts));
    EXPECT_EQ(std::vector<std::string>{"CN=Outer.O=Corp"}, ValuesOf(parts, "Group Membership"));
    std::string text;
    ASSERT_EQ(0, DirSimDescribeDirectory(nullptr, DIRSIM_DESCRIBE_ASK_SERVERS, AppendTo, &text));
    const nlohmann::json described = nlohmann::json::parse(text);
    EXPECT_EQ("389", described["servers"][2]["dialect"]["profile"]) << text;
    EXPECT_EQ("entrydn", described["servers"][2]["dialect"]["read_plan"]) << text;
    EXPECT_EQ("nested", described["servers"][2]["dialect"]["member_of"]) << text;
    EXPECT_EQ("none", described["servers"][2]["dialect"]["change_indicator"]) << text;
}
