// TLS: ldaps:// and StartTLS verify the server's certificate against the
// configured CA. With the test CA both work; with a CA that signed nothing
// the server shows, neither a read nor a load gets through.
#include "directory_support.h"
#include "ldap_support.h"

namespace {

std::string LoadAndRead(const std::string &tree)
{
    const std::string json = R"({ "tree": ")" + tree +
                             R"(", "objects": [ { "name": "CN=Secret.O=Corp", "attributes": { "X": "over )" +
                             tree + R"(" } } ] })";
    if (DirSimLoadJson(json.data(), json.size()) != 0) return std::string("load: ") + DirSimLastError();
    Reader reader(Wide(tree).c_str());
    std::vector<Part> parts;
    const int32_t code = reader.ReadAll("CN=Secret.O=Corp", {"X"}, parts);
    if (code != 0) return "code " + std::to_string(code);
    const std::vector<std::string> values = ValuesOf(parts, "X");
    return values.empty() ? "" : values[0];
}

TEST(LdapTls, LdapsAndStartTlsWorkWithTheServersCa)
{
    QM_REQUIRE_SCENARIO("tls");
    DirSimUnloadAll();
    EXPECT_EQ("over LDAPS", LoadAndRead("LDAPS"));
    EXPECT_EQ("over STARTTLS", LoadAndRead("STARTTLS"));
    DirSimUnloadAll();
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
    ExpectDirectoryClosed();
}

TEST(LdapUntrustedCertificate, NeitherReadsNorLoadsGetThrough)
{
    QM_REQUIRE_SCENARIO("untrusted_certificate");
    for (const std::string tree : {"LDAPS", "STARTTLS"}) {
        const std::string load = LoadAndRead(tree);
        EXPECT_EQ(0u, load.rfind("load: ", 0)) << load;
        Reader reader(Wide(tree).c_str());
        std::vector<Part> parts;
        EXPECT_EQ(DIRSIM_ERR_TLS, reader.ReadAll("CN=Secret.O=Corp", {"X"}, parts)) << tree;
        const std::string error = DirSimLastError();
        EXPECT_NE(std::string::npos, error.find(tree == "LDAPS" ? "ldaps://" : "StartTLS")) << error;
    }
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
    EXPECT_EQ(0u, DirSimLdapOpenConnections());
    ExpectDirectoryClosed();
}

} // namespace
