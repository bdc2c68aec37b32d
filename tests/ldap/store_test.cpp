// The LDAP store over the private server: names that need escaping, a
// name made to change a filter, values held in forms their syntax cannot
// read, the choice of server by tree, what loads write and unloads delete,
// the per-context cache, round trips, and the pool under many threads.
#include <cstdio>
#include <thread>

#include "directory_support.h"
#include "ldap_support.h"
#include "resolve_support.h"

namespace {

const std::string kSharedRoot = std::string("qmTreeName=T,") + kStoreBase;

std::string Normalized(const QMWCHAR *tree, const std::string &name, int32_t *code = nullptr)
{
    TestContext context(tree);
    GuardedArea out(QM_NAME_BYTES);
    const int32_t result = NormalizeName(context.get(), Wide(name).c_str(), out.wide());
    if (code) *code = result;
    EXPECT_TRUE(out.CanariesIntact());
    return Narrow(out.wide());
}

// Hands the LDIF to ldapmodify, bound as the server's administrator.
void Ldapmodify(const std::string &ldif)
{
    const std::string command = AdminTool("ldapmodify") + " >/dev/null";
    FILE *pipe = popen(command.c_str(), "w");
    ASSERT_NE(nullptr, pipe);
    std::fwrite(ldif.data(), 1, ldif.size(), pipe);
    ASSERT_EQ(0, pclose(pipe)) << command;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("store");
        DirSimLdapSetCaching(1);
        DirSimUnloadAll();
        DirSimResetCounters();
    }
    void TearDown() override
    {
        DirSimLdapSetCaching(1);
        EXPECT_EQ(0u, DirSimLdapBusyConnections());
        ExpectDirectoryClosed();
    }
    static void Load(const std::string &json) { LoadDirectory(json); }
};

// ------------------------------------------------------------- escaping

using LdapEscaping = StoreTest;

// Objects whose names carry every character that a DN or a filter treats
// as its own, blanks at either end and text beyond ASCII.
const char *const kAwkwardNames[] = {
    "CN=a,b.O=Corp",  "CN=a+b.O=Corp",  "CN=a\\\"b.O=Corp", "CN=a\\\\b.O=Corp", "CN=a*b.O=Corp",
    "CN=(x).O=Corp",  "CN=#hash.O=Corp", "CN=a=b.O=Corp",   "CN= lead.O=Corp",  "CN=trail .O=Corp",
    "CN=semi;colon<>.O=Corp", "CN=B\xC3\xBCr\xC3\xB6 \xCE\xA9 \xF0\x9F\x98\x80.O=Corp", "CN=x.O=Corp",
};

std::string AwkwardDirectory()
{
    std::string objects;
    int id = 0;
    for (const char *name : kAwkwardNames)
        objects += std::string(objects.empty() ? "" : ",\n") + R"({ "name": ")" + name +
                   R"(", "attributes": { "Id": )" + std::to_string(++id) + " } }";
    objects += R"(, { "name": "CN=Member.O=Corp", "attributes": { "Group Membership":
        { "syntax": 1, "values": ["CN=a,b.O=Corp", "CN=(x).O=Corp", "CN= lead.O=Corp"] } } })";
    objects += R"(, { "name": "O=Corp", "partition": true })";
    return R"({ "tree": "T", "objects": [)" + objects + "] }";
}

// JSON text back to the name it stands for.
std::string Unjson(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out.push_back(text[i]);
    }
    return out;
}

TEST_F(LdapEscaping, EveryAwkwardNameFindsItsObjectAndNoOther)
{
    Load(AwkwardDirectory());
    int id = 0;
    for (const char *json_name : kAwkwardNames) {
        const std::string name = Unjson(json_name);
        EXPECT_EQ(std::to_string(++id), ReadValues(QM_TEXT("T"), name, "Id")) << name;
        EXPECT_EQ(name, Normalized(QM_TEXT("T"), name)) << name;
        TestContext context(QM_TEXT("T"));
        GuardedArea out(QM_NAME_BYTES);
        EXPECT_EQ(0, FindBoundingContainer(context.get(), Wide(name).c_str(), out.wide())) << name;
        EXPECT_EQ("O=Corp", Narrow(out.wide()));
    }
    // The server holds each value whole in the entry's naming attribute.
    AdminLdap admin;
    auto entry = admin.Read("cn=a\\,b,o=Corp," + kSharedRoot, {"cn", "qmName"});
    EXPECT_EQ(std::vector<std::string>{"a,b"}, entry["cn"]);
    entry = admin.Read("cn=\\ lead,o=Corp," + kSharedRoot, {"cn"});
    EXPECT_EQ(std::vector<std::string>{" lead"}, entry["cn"]);
}

TEST_F(LdapEscaping, NamesMadeToChangeADnOrAFilterFindNothing)
{
    Load(AwkwardDirectory());
    // Near misses that a server's loose matching (blanks, patterns) could
    // take for an object, and names built to break out of a value.
    for (const std::string name : {"CN=x*)(cn=*.O=Corp", "CN=*.O=Corp", "CN=x*.O=Corp", "CN=lead.O=Corp",
                                   "CN=trail.O=Corp", "CN=a\\,b.O=Corp", "CN=x,o=Corp.O=Corp",
                                   "CN=x)(objectClass=*.O=Corp", "CN=a.O=Corp", "CN=a b.O=Corp"}) {
        EXPECT_EQ("code -601", ReadValues(QM_TEXT("T"), name, "Id")) << name;
        int32_t code = 1;
        EXPECT_EQ(name, Normalized(QM_TEXT("T"), name, &code)) << name;
        EXPECT_EQ(0, code);
        TestContext context(QM_TEXT("T"));
        GuardedArea out(QM_NAME_BYTES);
        EXPECT_EQ(DIR_ERR_NO_SUCH_OBJECT, FindBoundingContainer(context.get(), Wide(name).c_str(), out.wide()));
    }
}

TEST_F(LdapEscaping, GroupsWithAwkwardNamesAreHeldInMemberOf)
{
    Load(AwkwardDirectory());
    EXPECT_EQ("CN=a,b.O=Corp,CN=(x).O=Corp,CN= lead.O=Corp",
              ReadValues(QM_TEXT("T"), "CN=Member.O=Corp", "Group Membership"));
    AdminLdap admin;
    auto entry = admin.Read("cn=Member,o=Corp," + kSharedRoot, {"memberOf", "qmAttribute"});
    EXPECT_EQ(3u, entry["memberof"].size());
    // qmAttribute keeps only the order of the groups beside them.
    ASSERT_EQ(1u, entry["qmattribute"].size());
    EXPECT_NE(std::string::npos, entry["qmattribute"][0].find("\"Group Membership\"")) << entry["qmattribute"][0];
}

TEST_F(LdapEscaping, ContainerNamesGoIntoTheFilterAsValues)
{
    Load(AwkwardDirectory());
    // The first read of a context takes the containers along in one search
    // by entryDN: names built to widen that filter match nothing but
    // themselves, and the search stands (its answers are kept).
    for (const std::string container : {"OU=*)(entryDN=*", "OU=x*)(|(objectClass=*", "OU=a\\,b)",
                                        "OU=*"}) {
        const std::string object = "CN=y." + container + ".O=Corp";
        DirSimResetCounters();
        Reader reader(QM_TEXT("T"));
        std::vector<Part> parts;
        EXPECT_EQ(DIR_ERR_NO_SUCH_OBJECT, reader.ReadAll(object, {"Id"}, parts)) << object;
        EXPECT_EQ(1u, DirSimLdapRoundTrips());
        GuardedArea out(QM_NAME_BYTES);
        EXPECT_EQ(0, NormalizeName(reader.context(), Wide(container + ".O=Corp").c_str(), out.wide()));
        EXPECT_EQ(container + ".O=Corp", Narrow(out.wide()));
        EXPECT_EQ(0, NormalizeName(reader.context(), QM_TEXT("o=corp"), out.wide()));
        EXPECT_EQ("O=Corp", Narrow(out.wide()));
        EXPECT_EQ(1u, DirSimLdapRoundTrips()) << "both names were answered by the first search";
    }
}

// ----------------------------------------------------------- value forms

using LdapValues = StoreTest;

// Writes, behind the store's back, an object whose values the server holds
// in forms that do not fit their syntax.
void WriteRawObject()
{
    AdminLdap admin;
    const std::string root = std::string("qmTreeName=RAW,") + kStoreBase;
    admin.Ensure(kStoreBase, {{"objectClass", {"qmObject"}}, {"ou", {"ldap_store"}}});
    admin.Ensure(root, {{"objectClass", {"qmTree"}}, {"qmTreeName", {"RAW"}}});
    admin.Ensure("o=Raw," + root, {{"objectClass", {"qmObject"}}, {"o", {"Raw"}}, {"qmName", {"O=Raw"}}});
    admin.Delete("cn=Forms,o=Raw," + root);
    ASSERT_EQ(LDAP_SUCCESS,
              admin.Add("cn=Forms,o=Raw," + root,
                        {{"objectClass", {"qmObject"}},
                         {"cn", {"Forms"}},
                         {"qmName", {"CN=Forms.O=Raw"}},
                         {"qmPolicy", {"1#CN=Ok.O=Raw#Pkg", "garbage", "4294967296#a#b", "1#a#b#c",
                                       "1#\\q#b", "#a#b", "7#\\-#\\-", "2#x\\#y#z\\\\"}},
                         {"qmSearchType", {"99999999999", "-5", "4294967295"}},
                         {"qmSearchDN", {Below("cn=outside"), "cn=in,o=Raw," + root}},
                         {"qmAttribute", {"{not json", R"({"name":"Odd","syntax":8,"values":[1,"x",2]})"}}}));
}

// Each value of the attribute: its rendering, or "code N" for a value that
// failed; the walk moves on past a failed value.
std::vector<std::string> ValueForms(const std::string &attribute, uint32_t &syntax)
{
    Reader reader(QM_TEXT("RAW"));
    reader.Request({attribute});
    int32_t iteration = DIR_ITERATION_START;
    std::vector<std::string> forms;
    EXPECT_EQ(0, ReadEntry(reader.context(), QM_TEXT("CN=Forms.O=Raw"), 1, 0, reader.request(),
                           &iteration, reader.reply()));
    QMWCHAR name[DIR_ATTRIBUTE_NAME_UNITS] = {};
    uint32_t count = 0;
    EXPECT_EQ(0, NextReplyAttribute(reader.context(), reader.reply(), name, &count, &syntax));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = 0;
        const int32_t measured = NextValueSize(reader.context(), reader.reply(), syntax, &size);
        std::vector<uint8_t> block(size + 16);
        const int32_t code = NextReplyValue(reader.context(), reader.reply(), syntax, block.data());
        EXPECT_EQ(measured, code);
        forms.push_back(code == 0 ? Render(syntax, block.data()) : "code " + std::to_string(code));
    }
    return forms;
}

TEST_F(LdapValues, AValueInAFormItsSyntaxCannotReadFailsAloneWithItsCode)
{
    WriteRawObject();
    uint32_t syntax = 0;
    EXPECT_EQ((std::vector<std::string>{"1|CN=Ok.O=Raw|Pkg", "code -613", "code -613", "code -613",
                                        "code -613", "code -613", "7|-|-", "2|x#y|z\\"}),
              ValueForms("DM:Policy", syntax));
    EXPECT_EQ(DIR_SYNTAX_POLICY_REFERENCE, syntax);
    EXPECT_EQ((std::vector<std::string>{"code -613", "4294967291", "4294967295"}),
              ValueForms("DM:Search Type", syntax));
    EXPECT_EQ((std::vector<std::string>{"code -613", "CN=in.O=Raw"}), ValueForms("DM:Search DN", syntax));
    EXPECT_EQ((std::vector<std::string>{"1", "code -613", "2"}), ValueForms("Odd", syntax));

    // The library's reader hands the failed first value's code on.
    TestContext context(QM_TEXT("RAW"));
    GuardedArea area(64);
    EXPECT_EQ(DIRSIM_ERR_BAD_VALUE, QMGetAttributeValue(context.get(), QM_TEXT("CN=Forms.O=Raw"),
                                                        QM_TEXT("DM:Search Type"), 0, area.size(),
                                                        area.data()));
    EXPECT_TRUE(area.CanariesIntact());
}

TEST_F(LdapValues, ValuesOfEveryFormComeBackAsLoaded)
{
    // The mapped attributes in their LDAP forms, and all else in qmAttribute.
    Load(R"({ "tree": "T", "objects": [ { "name": "CN=A.O=Corp", "attributes": {
        "DM:Policy": [ { "flags": 4294967295, "target": "CN=P#1\\.O=Corp", "class": "C" },
                       { "flags": 0, "target": null, "class": "" }, { "flags": 1, "target": "x", "class": "C" },
                       { "flags": 1, "target": "x", "class": "C" } ],
        "DM:Search Levels": -2, "DM:Search Type": [3, 3],
        "DM:Search DN": { "syntax": 1, "values": ["OU=East.O=Corp", "[Root]"] },
        "DM:Search Order": ["012", " 0"],
        "Group Membership": { "syntax": 1, "values": [] },
        "QM:SCHED Impersonation": { "syntax": 2, "values": ["not a number"] },
        "Blob": { "syntax": 9, "values": ["00ff10", ""] },
        "Limited": { "syntax": 2, "values_per_part": 1, "values": ["a", "b"] } } } ] })");
    struct Case {
        const char *attribute;
        const char *values;
    } cases[] = {
        {"DM:Policy", "4294967295|CN=P#1\\.O=Corp|C,0|-|,1|x|C,1|x|C"},
        {"DM:Search Levels", "4294967294"},
        {"DM:Search Type", "3,3"},
        {"DM:Search DN", "OU=East.O=Corp,[Root]"},
        {"DM:Search Order", "012, 0"},
        {"Group Membership", ""},
        {"QM:SCHED Impersonation", "not a number"},
        {"Blob", "00ff10,"},
        {"Limited", "a,b"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.values, ReadValues(QM_TEXT("T"), "CN=A.O=Corp", c.attribute)) << c.attribute;
    AdminLdap admin;
    auto entry = admin.Read("cn=A,o=Corp," + kSharedRoot, {"qmSearchLevels", "qmSearchDN", "qmPolicy"});
    EXPECT_EQ(std::vector<std::string>{"-2"}, entry["qmsearchlevels"]);
    EXPECT_EQ(2u, entry["qmsearchdn"].size());
    // Two equal references cannot both stand in qmPolicy: JSON keeps them.
    EXPECT_TRUE(entry["qmpolicy"].empty());
}

// ---------------------------------------------------------------- trees

using LdapStore = StoreTest;

TEST_F(LdapStore, TheTreeChoosesTheServerAndItsRoot)
{
    Load(R"({ "tree": "SOLO", "objects": [ { "name": "CN=One.O=Solo", "attributes": { "X": "solo" } } ] })");
    const std::string shared =
        R"({ "tree": "T", "objects": [ { "name": "CN=One.O=Solo", "attributes": { "X": "shared" } } ] })";
    ASSERT_EQ(0, DirSimLoadJson(shared.data(), shared.size())) << DirSimLastError();
    EXPECT_EQ("solo", ReadValues(QM_TEXT("solo"), "CN=One.O=Solo", "X"));
    EXPECT_EQ("shared", ReadValues(QM_TEXT("T"), "CN=One.O=Solo", "X"));
    EXPECT_EQ("code -632", ReadValues(QM_TEXT("NEVER"), "CN=One.O=Solo", "X"));
    EXPECT_EQ("code -632", ReadValues(QM_TEXT(""), "CN=One.O=Solo", "X"));
    AdminLdap admin;
    // A server of one tree holds it right below its base.
    EXPECT_FALSE(admin.Read(std::string("cn=One,o=Solo,") + kSoloBase, {"qmName"}).empty());
    EXPECT_FALSE(admin.Read("cn=One,o=Solo," + kSharedRoot, {"qmName"}).empty());

    DirSimUnloadAll();
    EXPECT_EQ("code -632", ReadValues(QM_TEXT("T"), "CN=One.O=Solo", "X"));
    EXPECT_TRUE(admin.Subtree(kSharedRoot, "(objectClass=*)").empty());
    EXPECT_TRUE(admin.Subtree(std::string("o=Solo,") + kSoloBase, "(objectClass=*)").empty());
}

TEST_F(LdapStore, TheFirstLoadOfATreeMakesItAfreshAndUnloadDeletesOnlyWhatLoadsWrote)
{
    AdminLdap admin;
    Load(R"({ "tree": "T", "objects": [ { "name": "O=Corp" } ] })");
    // Left by another process: an object of an earlier load, and an entry
    // of a class of someone else's.
    admin.Ensure("cn=Stale,o=Corp," + kSharedRoot,
                 {{"objectClass", {"qmObject"}}, {"cn", {"Stale"}}, {"qmName", {"CN=Stale.O=Corp"}}});
    admin.Ensure("ou=Foreign," + kSharedRoot, {{"objectClass", {"organizationalUnit"}}, {"ou", {"Foreign"}}});
    EXPECT_EQ("code -603", ReadValues(QM_TEXT("T"), "CN=Stale.O=Corp", "X"));

    DirSimUnloadAll();
    Load(R"({ "tree": "T", "objects": [ { "name": "CN=New.O=Corp", "attributes": { "X": "new" } } ] })");
    EXPECT_EQ("code -601", ReadValues(QM_TEXT("T"), "CN=Stale.O=Corp", "X"));
    EXPECT_EQ("new", ReadValues(QM_TEXT("T"), "CN=New.O=Corp", "X"));
    // A second document adds to the tree.
    const std::string more =
        R"({ "tree": "T", "objects": [ { "name": "CN=More.O=Corp", "attributes": { "X": "more" } } ] })";
    ASSERT_EQ(0, DirSimLoadJson(more.data(), more.size())) << DirSimLastError();
    EXPECT_EQ("new", ReadValues(QM_TEXT("T"), "CN=New.O=Corp", "X"));
    EXPECT_EQ("more", ReadValues(QM_TEXT("T"), "CN=More.O=Corp", "X"));

    DirSimUnloadAll();
    EXPECT_TRUE(admin.Subtree(kSharedRoot, "(objectClass=qmObject)").empty());
    EXPECT_FALSE(admin.Read("ou=Foreign," + kSharedRoot, {"ou"}).empty());
    EXPECT_EQ(LDAP_SUCCESS, admin.Delete("ou=Foreign," + kSharedRoot));
}

TEST_F(LdapStore, AContextSeesALoadMadeDuringItsLife)
{
    Load(R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": { "X": "before" } } ] })");
    Reader reader(QM_TEXT("T"));
    std::vector<Part> parts;
    ASSERT_EQ(0, reader.ReadAll("CN=A", {"X"}, parts));
    EXPECT_EQ(std::vector<std::string>{"before"}, ValuesOf(parts, "X"));
    const std::string after = R"({ "tree": "T", "objects": [ { "name": "CN=A", "attributes": { "X": "after" } } ] })";
    ASSERT_EQ(0, DirSimLoadJson(after.data(), after.size())) << DirSimLastError();
    ASSERT_EQ(0, reader.ReadAll("CN=A", {"X"}, parts));
    EXPECT_EQ(std::vector<std::string>{"after"}, ValuesOf(parts, "X"));
}

// The test server keeps the contextCSN (syncprov): a call reuses what the
// calls before it read while nothing was written, and sees every change
// made on the server since, by anyone.
TEST_F(LdapStore, EntriesKeptAcrossCallsGiveWayToAnyChangeOnTheServer)
{
    QM_REQUIRE_CHANGE_INDICATOR();
    Load(R"({ "tree": "T", "objects": [ { "name": "O=Corp", "partition": true },
        { "name": "CN=A.O=Corp", "attributes": { "DM:Search Order": "before" } },
        { "name": "CN=B.O=Corp", "attributes": { "DM:Search Order": "other" } } ] })");
    const std::string a_dn = "cn=A,o=Corp," + kSharedRoot;
    // A read costs one search, from the database's suffix; a call's entries
    // are kept once a round before them brought back the same contextCSN.
    auto both = [] {
        Reader reader(QM_TEXT("T"));
        std::vector<Part> parts;
        EXPECT_EQ(0, reader.ReadAll("CN=A.O=Corp", {"DM:Search Order"}, parts));
        EXPECT_EQ(0, reader.ReadAll("CN=B.O=Corp", {"DM:Search Order"}, parts));
    };
    // The other programs of the test run write into the same database (and
    // so change its contextCSN) at any time: the call is tried until one
    // ran between their writes.
    bool one_search = false;
    for (int attempt = 0; attempt < 50 && !one_search; ++attempt) {
        both();
        both();
        DirSimResetCounters();
        Reader reader(QM_TEXT("T"));
        std::vector<Part> parts;
        ASSERT_EQ(0, reader.ReadAll("CN=A.O=Corp", {"DM:Search Order"}, parts));
        EXPECT_EQ(std::vector<std::string>{"before"}, ValuesOf(parts, "DM:Search Order"));
        // Read by an earlier call, not asked again.
        ASSERT_EQ(0, reader.ReadAll("CN=B.O=Corp", {"DM:Search Order"}, parts));
        ASSERT_EQ(0, reader.ReadAll("CN=B.O=Corp", {"DM:Search Order"}, parts));
        EXPECT_EQ(std::vector<std::string>{"other"}, ValuesOf(parts, "DM:Search Order"));
        EXPECT_LE(DirSimLdapRoundTrips(), 2u);
        one_search = DirSimLdapRoundTrips() == 1 && DirSimLdapRequests() == 1;
    }
    EXPECT_TRUE(one_search) << "no call took the kept entries";

    // A change of the object read in the first round, and of one that a
    // later read took from the kept entries.
    Ldapmodify("dn: " + a_dn + "\nchangetype: modify\nreplace: qmSearchOrder\nqmSearchOrder: after\n");
    Ldapmodify("dn: cn=B,o=Corp," + kSharedRoot + "\nchangetype: modify\nreplace: qmSearchOrder\nqmSearchOrder: changed\n");
    EXPECT_EQ("after", ReadValues(QM_TEXT("T"), "CN=A.O=Corp", "DM:Search Order"));
    {
        Reader reader(QM_TEXT("T"));
        std::vector<Part> parts;
        ASSERT_EQ(0, reader.ReadAll("CN=A.O=Corp", {"DM:Search Order"}, parts));
        ASSERT_EQ(0, reader.ReadAll("CN=B.O=Corp", {"DM:Search Order"}, parts));
        EXPECT_EQ(std::vector<std::string>{"changed"}, ValuesOf(parts, "DM:Search Order"));
    }
    // A write anywhere in the database, even outside the tree, counts.
    for (int i = 0; i < 3; ++i) both();
    AdminLdap admin;
    const std::string elsewhere = Below("ou=Elsewhere");
    admin.Ensure(elsewhere, {{"objectClass", {"organizationalUnit"}}, {"ou", {"Elsewhere"}}});
    Ldapmodify("dn: " + elsewhere + "\nchangetype: modify\nreplace: description\ndescription: x\n");
    Ldapmodify("dn: " + a_dn + "\nchangetype: delete\n");
    EXPECT_EQ("code " + std::to_string(DIR_ERR_NO_SUCH_OBJECT),
              ReadValues(QM_TEXT("T"), "CN=A.O=Corp", "DM:Search Order"));
    EXPECT_EQ(LDAP_SUCCESS, admin.Delete(elsewhere));
}

TEST_F(LdapStore, TheSampleDirectoryKeepsItsGroupsInTheirOrder)
{
    ASSERT_EQ(0, DirSimLoadFile(QM_EXAMPLES_DIR "/corp.json")) << DirSimLastError();
    EXPECT_EQ("CN=Sales Staff.OU=Sales.O=Corp,CN=All Staff.O=Corp",
              ReadValues(QM_TEXT("CORP"), "CN=Alice.OU=East.OU=Sales.O=Corp", "Group Membership"));
    EXPECT_EQ("", ReadValues(QM_TEXT("CORP"), "CN=Carol.OU=Lab.OU=East.OU=Sales.O=Corp", "Group Membership"));
    EXPECT_EQ("00ff10,c0ffee", ReadValues(QM_TEXT("CORP"), "CN=WS2.OU=Sales.O=Corp", "Certificate Thumbprint"));
    AdminLdap admin;
    auto alice = admin.Read("cn=Alice,ou=East,ou=Sales,o=Corp,qmTreeName=CORP," + std::string(kStoreBase),
                            {"memberOf"});
    EXPECT_EQ(2u, alice["memberof"].size());
}

// -------------------------------------------------------- round trips

// An object four containers deep with two groups; every place refers to a
// package, and only the top container's package to a policy.
DirectoryBuilder DeepDirectory()
{
    const std::string object = "CN=WS.OU=L3.OU=L2.OU=L1.O=Corp";
    DirectoryBuilder directory;
    for (const std::string place : {"CN=WS.OU=L3.OU=L2.OU=L1.O=Corp", "OU=L3.OU=L2.OU=L1.O=Corp",
                                    "OU=L2.OU=L1.O=Corp", "OU=L1.O=Corp", "CN=G1.OU=Groups.O=Corp",
                                    "CN=G2.OU=Groups.O=Corp"})
        directory.PackageAt(place);
    directory.PolicyAt("O=Corp", "CN=Top Printer.O=Corp").Object("CN=Top Printer.O=Corp");
    directory.Groups(object, {"CN=G1.OU=Groups.O=Corp", "CN=G2.OU=Groups.O=Corp"});
    return directory;
}

class LdapRoundTrips : public LookupTest {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("store");
        LookupTest::SetUp();
        DirSimLdapSetCaching(1);
    }
    void TearDown() override
    {
        DirSimLdapSetCaching(1);
        LookupTest::TearDown();
    }
};

TEST_F(LdapRoundTrips, ALookupCostsAHandfulOfRoundTripsAndOneSearchPerReadWithoutTheCache)
{
    QM_REQUIRE_CHANGE_INDICATOR();
    DeepDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    const std::string object = "CN=WS.OU=L3.OU=L2.OU=L1.O=Corp";

    // The first lookup learns which references lookups follow; the second
    // keeps what it reads for the calls after it.
    EXPECT_EQ("CN=Top Printer.O=Corp", LookUpFirst(object).name);
    EXPECT_EQ("CN=Top Printer.O=Corp", LookUpFirst(object).name);
    // Nothing was written since: one round trip of one search (tried until
    // a lookup ran between the writes of the test run's other programs into
    // the same database, which change its contextCSN).
    bool one_search = false;
    for (int attempt = 0; attempt < 50 && !one_search; ++attempt) {
        EXPECT_EQ("CN=Top Printer.O=Corp", LookUpFirst(object).name);
        DirSimResetCounters();
        EXPECT_EQ("CN=Top Printer.O=Corp", LookUpFirst(object).name);
        EXPECT_LE(DirSimLdapRoundTrips(), 3u);
        one_search = DirSimLdapRoundTrips() == 1 && DirSimLdapRequests() == 1;
    }
    EXPECT_TRUE(one_search) << "no lookup took the kept entries";

    // After a write on the server nothing kept is used: the object and its
    // containers; their groups and packages; the groups' package.
    AdminLdap admin;
    ASSERT_EQ(LDAP_SUCCESS, admin.Modify("cn=Top Printer,o=Corp,qmTreeName=CORP," + std::string(kStoreBase),
                                         LDAP_MOD_REPLACE, "qmSearchOrder", {"x"}));
    DirSimResetCounters();
    const SingleAnswer cached = LookUpFirst(object);
    EXPECT_EQ(0, cached.code);
    EXPECT_EQ("CN=Top Printer.O=Corp", cached.name);
    const uint32_t cached_trips = DirSimLdapRoundTrips();
    EXPECT_LE(cached_trips, 3u);
    EXPECT_EQ(cached_trips, DirSimLdapRequests());

    DirSimLdapSetCaching(0);
    DirSimResetCounters();
    const SingleAnswer naive = LookUpFirst(object);
    EXPECT_EQ(cached.name, naive.name);
    // Without the cache: one search for each read the walk makes (each
    // value fits one part, so each ReadEntry call starts a read).
    EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_FIND_BOUNDING_CONTAINER));
    EXPECT_EQ(DirSimCallCount(DIR_ORDINAL_READ_ENTRY) + DirSimCallCount(DIR_ORDINAL_NORMALIZE_NAME),
              DirSimLdapRoundTrips());
    EXPECT_GT(DirSimLdapRoundTrips(), cached_trips);
    ExpectNothingOpen();
}

TEST_F(LdapRoundTrips, ManyThreadsShareThePoolAndGetTheSameAnswers)
{
    DeepDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                GuardedArea out(QM_NAME_BYTES);
                const int32_t code =
                    QMGetAssociatedObject(0, kTree, SEARCH_SCOPE_WORKSTATION, QM_TEXT("CN=WS.OU=L3.OU=L2.OU=L1.O=Corp"),
                                          QM_TEXT("Workstation Package"), QM_TEXT("Printer Policy"), out.wide());
                if (code != 0 || Narrow(out.wide()) != "CN=Top Printer.O=Corp") ++wrong;
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
    // Connections are pooled, not made per lookup: a few per kind of bind.
    EXPECT_LE(DirSimLdapOpenConnections(), 16u);
    ExpectNothingOpen();
}

} // namespace
