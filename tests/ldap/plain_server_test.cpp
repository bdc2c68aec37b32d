// The LDAP store over a server that keeps no contextCSN (no syncprov
// overlay): the store cannot tell whether what earlier calls read still
// holds, so every call reads its entries from the server again, and a
// change made between two calls is seen by the second.
#include <cstdio>

#include "directory_support.h"
#include "ldap_support.h"
#include "resolve_support.h"

namespace {

// The DN of the tree's root on the plain server.
std::string Root()
{
    return "qmTreeName=CORP,ou=ldap_plain_server," + Plain("QM_SLAPD_SUFFIX");
}

// What ldapsearch (or ldapmodify), bound as the plain server's
// administrator, prints for the arguments, with its exit code.
std::string AsAdministrator(const std::string &tool, const std::string &arguments, const std::string &input,
                            int *status)
{
    const std::string command = tool + " -x -H '" + Plain("QM_SLAPD_URI") + "' -D '" +
                                Plain("QM_SLAPD_ADMIN_DN") + "' -y '" + Plain("QM_SLAPD_ADMIN_PASSWORD_FILE") +
                                "' " + arguments;
    std::string output;
    if (input.empty()) {
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe) return output;
        char chunk[4096];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
        *status = pclose(pipe);
    } else {
        FILE *pipe = popen((command + " >/dev/null").c_str(), "w");
        if (!pipe) return output;
        std::fwrite(input.data(), 1, input.size(), pipe);
        *status = pclose(pipe);
    }
    return output;
}

void Ldapmodify(const std::string &ldif)
{
    int status = -1;
    AsAdministrator("ldapmodify", "", ldif, &status);
    ASSERT_EQ(0, status) << ldif;
}

// An object three containers deep in one group. The nearest policy is at
// its container OU=L1, another at the top.
const std::string kObject = "CN=WS.OU=L3.OU=L2.OU=L1.O=Corp";

DirectoryBuilder PlainDirectory()
{
    DirectoryBuilder directory;
    for (const char *place : {"CN=WS.OU=L3.OU=L2.OU=L1.O=Corp", "OU=L3.OU=L2.OU=L1.O=Corp", "OU=L2.OU=L1.O=Corp",
                              "CN=G1.OU=Groups.O=Corp"})
        directory.PackageAt(place);
    directory.PolicyAt("OU=L1.O=Corp", "CN=Near Printer.O=Corp").Object("CN=Near Printer.O=Corp");
    directory.PolicyAt("O=Corp", "CN=Top Printer.O=Corp").Object("CN=Top Printer.O=Corp");
    directory.Groups(kObject, {"CN=G1.OU=Groups.O=Corp"});
    directory.Attribute("CN=G1.OU=Groups.O=Corp", "DM:Search Order", "\"before\"");
    return directory;
}

class LdapWithoutContextCsn : public LookupTest {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("plain_server");
        LookupTest::SetUp();
        DirSimLdapSetCaching(1);
        PlainDirectory().Load();
        SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    }
    void TearDown() override
    {
        DirSimLdapSetCaching(1);
        EXPECT_EQ(0u, DirSimLdapBusyConnections());
        LookupTest::TearDown();
    }
};

// What the other tests rest on: the server's database has no contextCSN,
// before a write and after one (on OpenLDAP, which keeps entryCSN on
// every entry, though its syncprov overlay is not there to keep one).
TEST_F(LdapWithoutContextCsn, TheServerKeepsNoContextCsn)
{
    Ldapmodify("dn: cn=G1,ou=Groups,o=Corp," + Root() + "\nchangetype: modify\nreplace: qmSearchOrder\nqmSearchOrder: x\n");
    int status = -1;
    const std::string suffix =
        AsAdministrator("ldapsearch", "-LLL -o ldif-wrap=no -b '" + Plain("QM_SLAPD_SUFFIX") + "' -s base contextCSN entryCSN", "", &status);
    ASSERT_EQ(0, status);
    if (Plain("QM_SERVER_PROFILE").empty() || Plain("QM_SERVER_PROFILE") == "openldap") {
        EXPECT_NE(std::string::npos, suffix.find("entryCSN:")) << suffix;
    }
    EXPECT_EQ(std::string::npos, suffix.find("contextCSN")) << suffix;
}

// The server says what it is, and that it has no change indicator.
TEST_F(LdapWithoutContextCsn, TheServersDialectHasNoChangeIndicator)
{
    std::string text;
    const auto append = [](const char *part, size_t length, void *user) {
        static_cast<std::string *>(user)->append(part, length);
    };
    ASSERT_EQ(0, DirSimDescribeDirectory(nullptr, DIRSIM_DESCRIBE_ASK_SERVERS, append, &text));
    EXPECT_NE(std::string::npos, text.find("\"change_indicator\":\"none\"")) << text;
    EXPECT_NE(std::string::npos, text.find("\"profile\":\"openldap\"")) << text;
    EXPECT_NE(std::string::npos, text.find("\"read_plan\":\"entrydn\"")) << text;
}

// The same lookup twice with no write in between costs the server the same
// requests both times, as the per-call cache alone does (with a contextCSN
// the second costs one); a change made with ldapmodify between two lookups
// is in the second's answer.
TEST_F(LdapWithoutContextCsn, EveryLookupReadsItsEntriesFromTheServer)
{
    // The first lookup learns which references the walk follows.
    EXPECT_EQ("CN=Near Printer.O=Corp", LookUpFirst(kObject).name);
    DirSimResetCounters();
    EXPECT_EQ("CN=Near Printer.O=Corp", LookUpFirst(kObject).name);
    const uint32_t requests = DirSimLdapRequests(), round_trips = DirSimLdapRoundTrips();
    EXPECT_GT(requests, 1u);
    for (int again = 0; again < 3; ++again) {
        DirSimResetCounters();
        EXPECT_EQ("CN=Near Printer.O=Corp", LookUpFirst(kObject).name);
        EXPECT_EQ(requests, DirSimLdapRequests()) << "a lookup took entries that an earlier one read";
        EXPECT_EQ(round_trips, DirSimLdapRoundTrips());
    }
    DirSimLdapSetCaching(2);
    DirSimResetCounters();
    EXPECT_EQ("CN=Near Printer.O=Corp", LookUpFirst(kObject).name);
    EXPECT_EQ(requests, DirSimLdapRequests()) << "the per-call cache alone";
    DirSimLdapSetCaching(1);

    // OU=L1 refers to no package any more: the walk goes on to the top.
    const std::string l1 = "ou=L1,o=Corp," + Root();
    int status = -1;
    const std::string held = AsAdministrator("ldapsearch", "-LLL -o ldif-wrap=no -b '" + l1 + "' -s base qmPolicy", "", &status);
    ASSERT_EQ(0, status);
    const size_t line = held.find("\nqmPolicy:");
    ASSERT_NE(std::string::npos, line) << held;
    const std::string reference = held.substr(line + 1, held.find('\n', line + 1) - line - 1);
    Ldapmodify("dn: " + l1 + "\nchangetype: modify\ndelete: qmPolicy\n");
    DirSimResetCounters();
    EXPECT_EQ("CN=Top Printer.O=Corp", LookUpFirst(kObject).name);
    EXPECT_GT(DirSimLdapRequests(), 1u);
    // And back, as it was: the next lookup sees that too.
    Ldapmodify("dn: " + l1 + "\nchangetype: modify\nadd: qmPolicy\n" + reference + "\n");
    DirSimResetCounters();
    EXPECT_EQ("CN=Near Printer.O=Corp", LookUpFirst(kObject).name);
    EXPECT_EQ(requests, DirSimLdapRequests());
    ExpectNothingOpen();
}

// Attribute reads: each call reads its entries again (a context's second
// object too, which with a contextCSN would come from an earlier call), and
// sees a value changed since the call before it.
TEST_F(LdapWithoutContextCsn, EveryReadOfAValueAsksTheServer)
{
    const std::string group = "CN=G1.OU=Groups.O=Corp", policy = "CN=Near Printer.O=Corp";
    auto read_both = [&] {
        Reader reader(kTree);
        std::vector<Part> parts;
        EXPECT_EQ(DIR_ERR_NO_SUCH_ATTRIBUTE, reader.ReadAll(policy, {"DM:Search Order"}, parts));
        EXPECT_EQ(0, reader.ReadAll(group, {"DM:Search Order"}, parts));
        const std::vector<std::string> values = ValuesOf(parts, "DM:Search Order");
        return values.empty() ? std::string() : values[0];
    };
    EXPECT_EQ("before", read_both());
    for (int again = 0; again < 3; ++again) {
        DirSimResetCounters();
        EXPECT_EQ("before", read_both());
        EXPECT_EQ(2u, DirSimLdapRequests()) << "a read took an entry that an earlier call read";
        EXPECT_EQ(2u, DirSimLdapRoundTrips());
    }
    Ldapmodify("dn: cn=G1,ou=Groups,o=Corp," + Root() +
               "\nchangetype: modify\nreplace: qmSearchOrder\nqmSearchOrder: after\n");
    DirSimResetCounters();
    EXPECT_EQ("after", read_both());
    EXPECT_EQ(2u, DirSimLdapRequests());
    ExpectNothingOpen();
}

} // namespace
