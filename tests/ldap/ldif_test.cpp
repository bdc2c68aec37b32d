// The administrator's road: the sample directory through
// "qmutil directory to-ldif", loaded with ldapadd into a base of the
// server's own (no loader of ours involved), then read through the store
// as a server of the one tree CORP.
#include <cstdlib>
#include <filesystem>

#include "directory_support.h"
#include "ldap_support.h"
#include "resolve_support.h"

namespace {

const char kBase[] = "ou=ldap_ldif,o=qmtest";

// Deletes everything below the base, children first.
void EmptyBase(AdminLdap &admin)
{
    std::vector<std::string> dns = admin.Subtree(kBase, "(objectClass=*)");
    std::sort(dns.begin(), dns.end(), [](const std::string &a, const std::string &b) {
        return std::count(a.begin(), a.end(), ',') > std::count(b.begin(), b.end(), ',');
    });
    for (const std::string &dn : dns)
        if (dn != kBase) admin.Delete(dn);
}

class LdapLdif : public LookupTest {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("ldif");
        LookupTest::SetUp();
    }
};

TEST_F(LdapLdif, TheSampleLoadedWithLdapaddReadsAsTheFileStoreReadsIt)
{
    AdminLdap admin;
    admin.Ensure(kBase, {{"objectClass", {"organizationalUnit"}}, {"ou", {"ldap_ldif"}}});
    EmptyBase(admin);
    const std::string ldif = store_folder_ + "/corp.ldif";
    const std::string to_ldif = std::string("'") + QM_TOOL_PATH + "' directory to-ldif '" QM_EXAMPLES_DIR
                                "/corp.json' --base " + kBase + " > '" + ldif + "'";
    ASSERT_EQ(0, std::system(to_ldif.c_str()));
    const std::string ldapadd = "ldapadd -x -H '" + Slapd("QM_SLAPD_URI") + "' -D '" + Slapd("QM_SLAPD_ADMIN_DN") +
                                "' -y '" + Slapd("QM_SLAPD_ADMIN_PASSWORD_FILE") + "' -f '" + ldif + "' > /dev/null";
    ASSERT_EQ(0, std::system(ldapadd.c_str()));

    Reader reader(QM_TEXT("CORP"));
    std::vector<Part> parts;
    ASSERT_EQ(0, reader.ReadAll("CN=Alice.OU=East.OU=Sales.O=Corp", {"Group Membership", "Telephone"}, parts));
    EXPECT_EQ((std::vector<std::string>{"CN=Sales Staff.OU=Sales.O=Corp", "CN=All Staff.O=Corp"}),
              ValuesOf(parts, "Group Membership"));
    EXPECT_EQ(std::vector<std::string>{"+1 555 0101"}, ValuesOf(parts, "Telephone"));
    ASSERT_EQ(0, reader.ReadAll("CN=WS2.OU=Sales.O=Corp", {"Certificate Thumbprint"}, parts));
    EXPECT_EQ((std::vector<std::string>{"00ff10", "c0ffee"}), ValuesOf(parts, "Certificate Thumbprint"));
    GuardedArea out(QM_NAME_BYTES);
    EXPECT_EQ(0, FindBoundingContainer(reader.context(), QM_TEXT("CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp"),
                                       out.wide()));
    EXPECT_EQ("OU=East.OU=Sales.O=Corp", Narrow(out.wide()));

    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    EXPECT_EQ("CN=Lab Desktop Policy.OU=Lab.OU=East.OU=Sales.O=Corp",
              LookUpFirst("CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp", 0, SEARCH_SCOPE_WORKSTATION,
                          "Workstation Package", "Workstation Policy")
                  .name);
    EmptyBase(admin);
    EXPECT_EQ(LDAP_SUCCESS, admin.Delete(kBase));
}

} // namespace
