// What loads write into the server and what they never touch: names of
// every kind stored and read back (and written alike by to-ldif), names
// that the server would take for one entry refused with both names, and
// refused loads that leave the server's entries as they were, byte for
// byte, with entries beside the tree and the organisation's own entries
// untouched.
#include <filesystem>
#include <fstream>

#include "directory_support.h"
#include "ldap_support.h"
#include "resolve_support.h"

namespace {

const std::string kSharedRoot = std::string("qmTreeName=T,") + kStoreBase;

// The types of a DN's parts, lower case, joined by ','.
std::string DnTypes(const std::string &dn)
{
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return "unparsed " + dn;
    std::string out;
    for (LDAPRDN *rdn = parsed; rdn && *rdn; ++rdn) {
        std::string type((*rdn)[0]->la_attr.bv_val, (*rdn)[0]->la_attr.bv_len);
        for (char &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += (out.empty() ? "" : ",") + type;
    }
    ldap_dnfree(parsed);
    return out;
}

// A DN's parts as (lower-case type, value), to compare DNs however escaped.
std::vector<std::pair<std::string, std::string>> DnParts(const std::string &dn)
{
    std::vector<std::pair<std::string, std::string>> parts;
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return parts;
    for (LDAPRDN *rdn = parsed; rdn && *rdn; ++rdn) {
        std::string type((*rdn)[0]->la_attr.bv_val, (*rdn)[0]->la_attr.bv_len);
        for (char &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        parts.emplace_back(type, std::string((*rdn)[0]->la_value.bv_val, (*rdn)[0]->la_value.bv_len));
    }
    ldap_dnfree(parsed);
    return parts;
}

std::string FromBase64(const std::string &text)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t at = kAlphabet.find(c);
        if (at == std::string::npos) continue;
        bits = (bits << 6) | static_cast<uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// The DNs of to-ldif's records for a directory file.
std::vector<std::string> LdifDns(const std::string &path, const std::string &base)
{
    std::string text;
    DirSimTextSink sink = [](const char *data, size_t length, void *user) {
        static_cast<std::string *>(user)->append(data, length);
    };
    EXPECT_EQ(0, DirSimWriteLdif(path.c_str(), base.c_str(), 1, sink, &text)) << DirSimLastError();
    std::vector<std::string> dns;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind("dn:: ", 0) == 0) dns.push_back(FromBase64(line.substr(5)));
        else if (line.rfind("dn: ", 0) == 0) dns.push_back(line.substr(4));
        at = end + 1;
    }
    return dns;
}

std::string TempFile(const std::string &name, const std::string &text)
{
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("qm-ldap-loads-" + std::to_string(getpid()) + "-" + name))
                                 .string();
    std::ofstream(path) << text;
    return path;
}

class LoadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("store");
        DirSimUnloadAll();
    }
    void TearDown() override
    {
        DirSimUnloadAll();
        EXPECT_EQ(0u, DirSimLdapBusyConnections());
        ExpectDirectoryClosed();
    }
    // Both bases of the scenario as the server holds them.
    static std::string DumpAll()
    {
        AdminLdap admin;
        return admin.Dump(kStoreBase) + admin.Dump(kSoloBase);
    }
    // A load that must be refused: its code, and the dump before and after.
    static void ExpectRefusedAndNothingChanged(const std::string &json, const std::vector<std::string> &named)
    {
        const std::string before = DumpAll();
        EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson(json.data(), json.size()));
        const std::string error = DirSimLastError();
        for (const std::string &name : named) EXPECT_NE(std::string::npos, error.find(name)) << error;
        EXPECT_EQ(before, DumpAll()) << error;
    }
};

// ------------------------------------------------------------- names

using LdapLoads = LoadsTest;

// Names of every kind, each with the types its DN gets below the tree's
// root (qmTreeName=T,ou=ldap_store,o=qmtest): the server's naming attribute
// where its syntax takes the value, else qmRDN with the part whole.
const struct NameCase {
    const char *name;
    const char *types; // of the parts above the root
} kNames[] = {
    {"CN=a.C=USA.O=Corp", "cn,qmrdn,o"},           // a country of three letters
    {"C=WS1.O=Corp", "qmrdn,o"},                     // C= naming a workstation
    {"CN=a.C=US.O=Corp", "cn,c,o"},                  // a country as the server knows it
    {"CN=a.DC=z\xC3\xBCrich.O=Corp", "cn,qmrdn,o"},  // a domain component beyond ASCII
    {"CN=a.DC=example.O=Corp", "cn,dc,o"},
    {"L=Z\xC3\xBCrich.O=Corp", "l,o"},
    {"OU=Stra\xC3\x9F" "e.O=Corp", "ou,o"},
    {"UID=jo.O=Corp", "uid,o"},
    {"ST=New  York.O=Corp", "st,o"},
    {"X=unknown type.O=Corp", "qmrdn,o"},
    {"plain part.O=Corp", "qmrdn,o"},
    {"CN=.O=Corp", "qmrdn,o"},                       // an empty value
    {"CN=\xF0\x9F\x98\x80 smile.O=Corp", "cn,o"},
};

std::string NamesDirectory(const std::string &long_name)
{
    std::string objects = R"({ "name": "O=Corp", "partition": true })";
    int id = 0;
    for (const NameCase &row : kNames)
        objects += std::string(",\n") + R"({ "name": ")" + row.name + R"(", "attributes": { "Id": )" +
                   std::to_string(++id) + R"(, "Group Membership": { "syntax": 1, "values": ["CN=G.O=Corp"] } } })";
    objects += std::string(",\n") + R"({ "name": ")" + long_name + R"(", "attributes": { "Id": 99 } })";
    objects += R"(, { "name": "CN=G.O=Corp" })";
    return R"({ "tree": "T", "objects": [)" + objects + "] }";
}

TEST_F(LdapLoads, NamesOfEveryKindLoadReadAndGoToLdifAlike)
{
    const std::string long_name = "CN=" + std::string(200, 'x') + ".O=Corp";
    const std::string json = NamesDirectory(long_name);
    ASSERT_EQ(0, DirSimLoadJson(json.data(), json.size())) << DirSimLastError();
    const std::string path = TempFile("names.json", json);
    const std::vector<std::string> ldif = LdifDns(path, kStoreBase);
    std::filesystem::remove(path);
    AdminLdap admin;
    int id = 0;
    for (const NameCase &row : kNames) {
        const std::string name = row.name;
        EXPECT_EQ(std::to_string(++id), ReadValues(QM_TEXT("T"), name, "Id")) << name;
        EXPECT_EQ("CN=G.O=Corp", ReadValues(QM_TEXT("T"), name, "Group Membership")) << name;
        // Found without regard to A-Z case, written in its stored spelling.
        std::string lower = name;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        TestContext context(QM_TEXT("T"));
        GuardedArea out(QM_NAME_BYTES);
        EXPECT_EQ(0, NormalizeName(context.get(), Wide(lower).c_str(), out.wide())) << name;
        EXPECT_EQ(name, Narrow(out.wide()));
        EXPECT_EQ(0, FindBoundingContainer(context.get(), Wide(lower).c_str(), out.wide())) << name;
        EXPECT_EQ("O=Corp", Narrow(out.wide())) << name;
        // The entry's DN on the server, and the same DN in to-ldif.
        const std::vector<std::string> dns = admin.Subtree(kSharedRoot, "(qmName=" + name + ")");
        ASSERT_EQ(1u, dns.size()) << name;
        EXPECT_EQ(std::string(row.types) + ",qmtreename,ou,o", DnTypes(dns[0])) << name;
        bool in_ldif = false;
        for (const std::string &dn : ldif) in_ldif = in_ldif || DnParts(dn) == DnParts(dns[0]);
        EXPECT_TRUE(in_ldif) << name << ": " << dns[0];
    }
    // A part too long for the server's keys: qmRDN with a shortened part.
    EXPECT_EQ("99", ReadValues(QM_TEXT("T"), long_name, "Id"));
    const std::vector<std::string> dns = admin.Subtree(kSharedRoot, "(qmName=" + long_name + ")");
    ASSERT_EQ(1u, dns.size());
    EXPECT_EQ("qmrdn,o,qmtreename,ou,o", DnTypes(dns[0]));
}

// --------------------------------------------------------- collisions

// A tree loaded before: what a refused load must leave as it is.
const char kEarlier[] = R"({ "tree": "T", "max_values_per_part": 3, "objects": [
    { "name": "O=Corp", "partition": true, "attributes": {
        "DM:Policy": [ { "flags": 1, "target": "CN=Pkg.O=Corp", "class": "Container Package" } ] } },
    { "name": "CN=Kept.O=Corp", "attributes": { "X": "kept", "Group Membership": { "syntax": 1,
        "values": ["CN=G1.O=Corp", "CN=G2.O=Corp"] } } },
    { "name": "CN=G1.O=Corp" }, { "name": "CN=G2.O=Corp" } ] })";

// A document that changes everything the earlier one wrote, with more.
std::string Changing(const std::string &extra)
{
    return R"({ "tree": "T", "max_values_per_part": 5, "objects": [
        { "name": "O=Corp", "attributes": { "X": "changed" } },
        { "name": "CN=Kept.O=Corp", "attributes": { "X": "changed", "Group Membership": { "syntax": 1,
            "values": ["CN=G2.O=Corp", "CN=G3.O=Corp"] } } },
        { "name": "CN=New.OU=Deep.OU=Deeper.O=Corp", "attributes": { "X": "new" } })" +
           extra + "] }";
}

TEST_F(LdapLoads, NamesTheServerWouldMergeAreRefusedWithBothNamesAndNothingIsWritten)
{
    LoadDirectory(kEarlier);
    AdminLdap admin;
    // Beside the tree under the shared base: someone else's entry.
    admin.Ensure(std::string("ou=Beside,") + kStoreBase, {{"objectClass", {"organizationalUnit"}}, {"ou", {"Beside"}}});
    const struct {
        const char *first, *second;
        const char *named_first = nullptr, *named_second = nullptr; // when the message names others
    } pairs[] = {
        {"CN=\xC3\xA9.O=Corp", "CN=\xC3\x89.O=Corp"},              // é and É
        {"CN=Bob.O=Corp", "CN= Bob.O=Corp"},                       // a leading blank
        {"CN=a b.O=Corp", "CN=a  b.O=Corp"},                       // two blanks as one
        {"CN=x.OU=Trail .O=Corp", "CN=y.OU=Trail.O=Corp", "\"OU=Trail .O=Corp\"", "\"OU=Trail.O=Corp\""}, // containers
        {"CN=\xC7\x85.O=Corp", "CN=\xC7\x86.O=Corp"},              // title case and lower case
        {"C=\xC3\x9C" "ber.O=Corp", "C=\xC3\xBC" "ber.O=Corp"},       // in qmRDN: Ü and ü
        {"CN=\xEF\xAC\x81.OU=A.OU=B.O=Corp", "CN=fi.OU=A.OU=B.O=Corp"}, // the ligature: the server finds it
    };
    for (const auto &pair : pairs)
        ExpectRefusedAndNothingChanged(Changing(std::string(R"(, { "name": ")") + pair.first +
                                                R"(" }, { "name": ")" + pair.second + R"(" })"),
                                       {pair.named_first ? pair.named_first : pair.first,
                                        pair.named_second ? pair.named_second : pair.second});
    // Against an entry that is there already.
    ExpectRefusedAndNothingChanged(R"({ "tree": "T", "objects": [ { "name": "CN=Other.O=Corp" },
        { "name": "CN=Kept .O=Corp" } ] })", {"CN=Kept .O=Corp", "CN=Kept.O=Corp"});
    // The earlier tree reads as it was.
    EXPECT_EQ("kept", ReadValues(QM_TEXT("T"), "CN=Kept.O=Corp", "X"));
    EXPECT_EQ("CN=G1.O=Corp,CN=G2.O=Corp", ReadValues(QM_TEXT("T"), "CN=Kept.O=Corp", "Group Membership"));
    EXPECT_EQ("1|CN=Pkg.O=Corp|Container Package", ReadValues(QM_TEXT("T"), "O=Corp", "DM:Policy"));
    // Reads keep their own check: the other spelling is no object.
    LoadDirectory(R"({ "tree": "T", "objects": [ { "name": "CN=Bob.O=Corp", "attributes": { "X": "bob" } } ] })");
    EXPECT_EQ("code -601", ReadValues(QM_TEXT("T"), "CN= Bob.O=Corp", "X"));
    EXPECT_EQ("bob", ReadValues(QM_TEXT("T"), "cn=bob.o=corp", "X"));
    DirSimUnloadAll();
    EXPECT_FALSE(admin.Read(std::string("ou=Beside,") + kStoreBase, {"ou"}).empty());
    EXPECT_EQ(LDAP_SUCCESS, admin.Delete(std::string("ou=Beside,") + kStoreBase));
}

TEST_F(LdapLoads, ToLdifRefusesNamesTheServerWouldMerge)
{
    const std::string path = TempFile("merge.json", R"({ "tree": "T", "objects": [
        { "name": "CN=a b.O=Corp" }, { "name": "CN=a  b.O=Corp" } ] })");
    std::string text;
    DirSimTextSink sink = [](const char *data, size_t length, void *user) {
        static_cast<std::string *>(user)->append(data, length);
    };
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimWriteLdif(path.c_str(), kStoreBase.c_str(), 1, sink, &text));
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("\"CN=a  b.O=Corp\"")) << DirSimLastError();
    EXPECT_TRUE(text.empty());
    std::filesystem::remove(path);
}

TEST_F(LdapLoads, ARefusedLoadLeavesTheServerAsItWas)
{
    LoadDirectory(kEarlier);
    AdminLdap admin;
    // Someone else's entry where the document puts an object: refused, not
    // replaced.
    admin.Ensure("ou=Theirs,o=Corp," + kSharedRoot, {{"objectClass", {"organizationalUnit"}}, {"ou", {"Theirs"}}});
    // As the server holds them (389 and AD add top).
    const std::vector<std::string> their_classes =
        admin.Read("ou=Theirs,o=Corp," + kSharedRoot, {"objectClass"})["objectclass"];
    ExpectRefusedAndNothingChanged(Changing(R"(, { "name": "OU=Theirs.O=Corp" })"), {"OU=Theirs.O=Corp", "qmObject"});
    // As a container it serves as it is.
    LoadDirectory(Changing(R"(, { "name": "CN=In.OU=Theirs.O=Corp", "attributes": { "X": "in" } })"));
    EXPECT_EQ("in", ReadValues(QM_TEXT("T"), "CN=In.OU=Theirs.O=Corp", "X"));
    EXPECT_EQ(their_classes, admin.Read("ou=Theirs,o=Corp," + kSharedRoot, {"objectClass"})["objectclass"]);
    // A name that no DN can stand for, and values out of their syntax's range.
    ExpectRefusedAndNothingChanged(Changing(R"(, { "name": "CN=a..O=Corp" })"), {"CN=a..O=Corp"});
    ExpectRefusedAndNothingChanged(Changing(R"(, { "name": "CN=b.O=Corp", "attributes": { "N": 4294967296 } })"),
                                   {"CN=b.O=Corp"});
    ExpectRefusedAndNothingChanged(
        Changing(R"(, { "name": "CN=c.O=Corp", "attributes": { "B": { "syntax": 9, "values": ["0g"] } } })"),
        {"CN=c.O=Corp"});
    DirSimUnloadAll();
    EXPECT_EQ(LDAP_SUCCESS, admin.Delete("ou=Theirs,o=Corp," + kSharedRoot));
}

// ------------------------------------------------ what loads never touch

TEST_F(LdapLoads, ALoadBelowABaseNotOwnedDeletesNothingItDidNotWrite)
{
    // SOLO's base is not marked as the client's own, and the tree sits at
    // the base itself: the organisation's entries there, and an object of
    // an earlier process, stay through every load and unload.
    AdminLdap admin;
    admin.Ensure(kSoloBase, {{"objectClass", {"organizationalUnit"}}, {"ou", {"ldap_solo"}}});
    admin.Ensure(std::string("ou=People,") + kSoloBase, {{"objectClass", {"organizationalUnit"}}, {"ou", {"People"}}});
    admin.Ensure(std::string("o=Solo,") + kSoloBase, {{"objectClass", {"qmObject"}}, {"o", {"Solo"}}, {"qmName", {"O=Solo"}}});
    admin.Ensure(std::string("cn=Earlier,o=Solo,") + kSoloBase,
                 {{"objectClass", {"qmObject"}}, {"cn", {"Earlier"}}, {"qmName", {"CN=Earlier.O=Solo"}}});
    const std::string before = admin.Dump(kSoloBase);
    // The earlier object, loaded as it stands, is not this process's to
    // delete.
    LoadDirectory(R"({ "tree": "SOLO", "objects": [ { "name": "CN=New.O=Solo", "attributes": { "X": "new" } },
        { "name": "CN=Earlier.O=Solo" } ] })");
    EXPECT_EQ("new", ReadValues(QM_TEXT("SOLO"), "CN=New.O=Solo", "X"));
    EXPECT_EQ("code -603", ReadValues(QM_TEXT("SOLO"), "CN=Earlier.O=Solo", "X"));
    // The organisation's entry is no object to replace.
    ExpectRefusedAndNothingChanged(R"({ "tree": "SOLO", "objects": [ { "name": "OU=People", "attributes": { "X": "x" } } ] })",
                                   {"OU=People"});
    DirSimUnloadAll();
    EXPECT_EQ(before, admin.Dump(kSoloBase));
    for (const std::string &dn : {std::string("cn=Earlier,o=Solo,") + kSoloBase, std::string("o=Solo,") + kSoloBase,
                                 std::string("ou=People,") + kSoloBase})
        EXPECT_EQ(LDAP_SUCCESS, admin.Delete(dn));
}

TEST_F(LdapLoads, TheFirstLoadBelowAnOwnedBaseReplacesWhatEarlierLoadsLeftOnly)
{
    AdminLdap admin;
    LoadDirectory(R"({ "tree": "T", "objects": [ { "name": "O=Corp" } ] })");
    admin.Ensure("cn=Stale,o=Corp," + kSharedRoot,
                 {{"objectClass", {"qmObject"}}, {"cn", {"Stale"}}, {"qmName", {"CN=Stale.O=Corp"}}});
    admin.Ensure(std::string("ou=Beside,") + kStoreBase, {{"objectClass", {"organizationalUnit"}}, {"ou", {"Beside"}}});
    admin.Ensure("ou=Foreign,o=Corp," + kSharedRoot, {{"objectClass", {"organizationalUnit"}}, {"ou", {"Foreign"}}});
    DirSimUnloadAll();
    // A refused first load deletes nothing either.
    ExpectRefusedAndNothingChanged(R"({ "tree": "T", "objects": [ { "name": "CN=x.O=Corp" }, { "name": "CN=X .O=Corp" } ] })",
                                   {"CN=X .O=Corp"});
    EXPECT_FALSE(admin.Read("cn=Stale,o=Corp," + kSharedRoot, {"cn"}).empty());
    LoadDirectory(R"({ "tree": "T", "objects": [ { "name": "CN=New.O=Corp", "attributes": { "X": "new" } } ] })");
    EXPECT_TRUE(admin.Read("cn=Stale,o=Corp," + kSharedRoot, {"cn"}).empty());
    EXPECT_FALSE(admin.Read("ou=Foreign,o=Corp," + kSharedRoot, {"ou"}).empty());
    DirSimUnloadAll();
    EXPECT_FALSE(admin.Read(std::string("ou=Beside,") + kStoreBase, {"ou"}).empty());
    EXPECT_EQ(LDAP_SUCCESS, admin.Delete("ou=Foreign,o=Corp," + kSharedRoot));
    EXPECT_EQ(LDAP_SUCCESS, admin.Delete(std::string("ou=Beside,") + kStoreBase));
}

TEST_F(LdapLoads, AnObjectInManyGroupsKeepsTheirOrder)
{
    std::string groups, objects;
    for (int g = 0; g < 300; ++g) {
        const std::string name = "CN=G" + std::to_string((g * 7919) % 300) + ".O=Corp";
        groups += std::string(groups.empty() ? "" : ", ") + "\"" + name + "\"";
        objects += R"(, { "name": ")" + name + R"(" })";
    }
    LoadDirectory(R"({ "tree": "T", "objects": [ { "name": "CN=M.O=Corp", "attributes": { "Group Membership":
        { "syntax": 1, "values": [)" + groups + "] } } }" + objects + "] }");
    std::string expected;
    for (int g = 0; g < 300; ++g)
        expected += std::string(expected.empty() ? "" : ",") + "CN=G" + std::to_string((g * 7919) % 300) + ".O=Corp";
    EXPECT_EQ(expected, ReadValues(QM_TEXT("T"), "CN=M.O=Corp", "Group Membership"));
    AdminLdap admin;
    EXPECT_EQ(300u, admin.Read("cn=M,o=Corp," + kSharedRoot, {"memberOf"})["memberof"].size());
}

} // namespace
