// Names and DNs: the escapes of RFC 4514 and RFC 4515 checked against
// libldap's own parser and escaper, and dotted names mapped onto DNs and
// back.
#include "ldap_internal.h"
#include "ldap_support.h"

namespace {

using dirwin32::WideString;
using namespace dirwin32::ldap;

const char kRoot[] = "qmTreeName=CORP,ou=t,o=qmtest";
const std::vector<std::string> kNaming = {"cn", "ou", "o", "l", "st", "c", "dc", "uid"};

// Values that a DN or a filter must carry whole.
const char *const kAwkwardValues[] = {
    "a,b", "a+b", "a\"b", "a\\b", "a*b", "(x)", "x*)(cn=*", "#lead", "a#b", "a=b",
    " lead", "trail ", "  both  ", "semi;colon", "<angle>", "tab\there", "B\xC3\xBCr\xC3\xB6 \xCE\xA9 \xF0\x9F\x98\x80",
    "\\2a", "=", "#", " ", "x.y",
};

// The single value of a one-part DN, as libldap parses it.
bool ParseSingleValue(const std::string &dn, std::string &value)
{
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return false;
    const bool one = parsed && parsed[0] && parsed[0][0] && !parsed[0][1] && !parsed[1];
    if (one) value.assign(parsed[0][0]->la_value.bv_val, parsed[0][0]->la_value.bv_len);
    ldap_dnfree(parsed);
    return one;
}

TEST(LdapNames, DnValuesComeBackWholeFromLibldapsParser)
{
    for (const char *value : kAwkwardValues) {
        const std::string escaped = EscapeDnValue(value);
        std::string back;
        ASSERT_TRUE(ParseSingleValue("cn=" + escaped, back)) << value << " -> " << escaped;
        EXPECT_EQ(value, back) << escaped;
        // Nothing that ends a part or a value is left bare.
        for (size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\') {
                ++i;
                continue;
            }
            EXPECT_EQ(std::string::npos, std::string(",+\";<>=").find(escaped[i])) << escaped;
        }
    }
}

TEST(LdapNames, FilterValuesMatchLibldapsEscaper)
{
    for (const char *value : kAwkwardValues) {
        const std::string ours = EscapeFilterValue(value);
        struct berval in = {std::strlen(value), const_cast<char *>(value)};
        struct berval theirs = {0, nullptr};
        ASSERT_EQ(LDAP_SUCCESS, ldap_bv2escaped_filter_value(&in, &theirs));
        std::string expected(theirs.bv_val, theirs.bv_len);
        ber_memfree(theirs.bv_val);
        // libldap may escape more than it must (bytes above 0x7F); what
        // ours leaves bare must be bare in both, and every escape decodes.
        std::string decoded;
        for (size_t i = 0; i < ours.size(); ++i) {
            if (ours[i] == '\\') {
                ASSERT_LT(i + 2, ours.size() + 0) << ours;
                decoded.push_back(static_cast<char>(std::stoi(ours.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                EXPECT_EQ(std::string::npos, std::string("*()").find(ours[i])) << ours;
                decoded.push_back(ours[i]);
            }
        }
        EXPECT_EQ(value, decoded);
        bool ascii = true;
        for (const char *c = value; *c; ++c) ascii = ascii && static_cast<unsigned char>(*c) < 0x80;
        if (ascii) {
            for (char &c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string lower = ours;
            for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(expected, lower) << value;
        }
    }
    // A name made to widen a filter stays one assertion value.
    EXPECT_EQ("x\\2a\\29\\28cn=\\2a", EscapeFilterValue("x*)(cn=*"));
}

TEST(LdapNames, DottedNamesMapOntoDnsBelowTheRoot)
{
    struct Case {
        const char16_t *name;
        const char *dn; // before ",<root>"
        const char16_t *back;
    } cases[] = {
        {u"CN=WS1.OU=Sales.O=Corp", "cn=WS1,ou=Sales,o=Corp", u"CN=WS1.OU=Sales.O=Corp"},
        {u"cn=ws1.o=corp", "cn=ws1,o=corp", u"CN=ws1.O=corp"},
        {u"CN=WS9", "cn=WS9", u"CN=WS9"},
        // Parts whose type is no naming attribute keep their whole text.
        {u"CNX=WS1.O=Corp", "qmRDN=CNX\\=WS1,o=Corp", u"CNX=WS1.O=Corp"},
        {u"[Root]", "qmRDN=[Root]", u"[Root]"},
        {u"Corp", "qmRDN=Corp", u"Corp"},
        {u"CN=.O=Corp", "qmRDN=CN\\=,o=Corp", u"CN=.O=Corp"},
        {u" CN=x", "qmRDN=\\ CN\\=x", u" CN=x"},
        {u"CN=a,b+c.O=Corp", "cn=a\\,b\\+c,o=Corp", u"CN=a,b+c.O=Corp"},
        {u"CN=x*)(cn=*.O=Corp", "cn=x*)(cn\\=*,o=Corp", u"CN=x*)(cn=*.O=Corp"},
        {u"CN= lead.O=trail ", "cn=\\ lead,o=trail\\ ", u"CN= lead.O=trail "},
        {u"CN=#1.O=Corp", "cn=\\#1,o=Corp", u"CN=#1.O=Corp"},
    };
    for (const Case &c : cases) {
        std::string dn;
        ASSERT_TRUE(DnOfName(c.name, kRoot, kNaming, dn)) << dirwin32::Utf8FromWide(c.name);
        EXPECT_EQ(std::string(c.dn) + "," + kRoot, dn);
        WideString back;
        ASSERT_TRUE(NameOfDn(dn, kRoot, back)) << dn;
        EXPECT_EQ(WideString(c.back), back) << dn;
    }
}

TEST(LdapNames, NamesThatNoDnStandsFor)
{
    for (const char16_t *name : {u"", u"CN=a..O=b", u".O=b", u"O=b.", u"."}) {
        std::string dn;
        EXPECT_FALSE(DnOfName(name, kRoot, kNaming, dn)) << dirwin32::Utf8FromWide(name);
    }
}

TEST(LdapNames, DnsThatNoDottedNameStandsFor)
{
    const std::string root = kRoot;
    for (const std::string &dn : {
             std::string("cn=a,o=elsewhere"),        // not below the root
             root,                                   // the root itself
             "cn=a+sn=b," + root,                    // two values in one part
             "cn=a.b," + root,                       // a '.' inside a part
             "cn=#04024869," + root,                 // a value in binary form
             std::string("not a dn"),
         }) {
        WideString name;
        EXPECT_FALSE(NameOfDn(dn, root, name)) << dn;
    }
    // Root and types are compared without regard to case.
    WideString name;
    EXPECT_TRUE(NameOfDn("CN=x,QMTREENAME=corp,OU=T,O=QMTEST", root, name));
    EXPECT_EQ(u"CN=x", name);
    EXPECT_TRUE(DnWithin("cn=x,qmtreename=corp,ou=t,o=qmtest", root));
    EXPECT_FALSE(DnWithin("ou=t,o=qmtest", root));
    EXPECT_TRUE(SameDn("CN=A,O=B", "cn=a,o=b"));
    EXPECT_FALSE(SameDn("cn=a,o=b", "cn=a,o=c"));
}

TEST(LdapNames, LongPartsAreShortenedAlikeWithoutRegardToCase)
{
    const WideString long_part = u"CN=" + WideString(200, u'x') + u"Y";
    const WideString other_case = u"cn=" + WideString(200, u'X') + u"y";
    const WideString other_name = u"CN=" + WideString(200, u'x') + u"Z";
    std::string a, b, c;
    ASSERT_TRUE(DnOfName(long_part + u".O=Corp", kRoot, kNaming, a));
    ASSERT_TRUE(DnOfName(other_case + u".O=Corp", kRoot, kNaming, b));
    ASSERT_TRUE(DnOfName(other_name + u".O=Corp", kRoot, kNaming, c));
    EXPECT_TRUE(SameDn(a, b));
    EXPECT_FALSE(SameDn(a, c));
    std::string type, value;
    ASSERT_TRUE(FirstRdn(a, type, value));
    EXPECT_EQ("qmRDN", type);
    EXPECT_LT(value.size(), 120u);
}

TEST(LdapNames, TreeRootsOfSharedAndSingleTreeServers)
{
    Server shared;
    shared.base_dn = "ou=t,o=qmtest";
    EXPECT_EQ("qmTreeName=A\\,B,ou=t,o=qmtest", TreeRootDn(shared, u"A,B"));
    Server single = shared;
    single.has_tree = true;
    single.tree = u"CORP";
    EXPECT_EQ("ou=t,o=qmtest", TreeRootDn(single, u"CORP"));
}

} // namespace
