// The search-policy discovery against a server that is not there and one
// that refuses the reading bind: the directory answers no container's
// read, so nothing is written to the registry (not even the key), a good
// entry stays as it was, the discovery gives the read's code, and a lookup
// walks with the default order and caches nothing.
#include "ldap_support.h"
#include "resolve_support.h"
#include "searchpolicy/searchpolicy.h"

namespace {

const char kKey[] = "SOFTWARE\\Orvane\\Quillmast\\Search Policy";
const QMWCHAR kObject[] = QM_TEXT("CN=WS1.OU=Sales.O=Corp");

bool CacheKeyExists()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

void ExpectNothingWritten(int32_t code)
{
    QMDeleteSearchPolicy(SEARCH_SCOPE_WORKSTATION);
    EXPECT_EQ(code, QMCacheSearchPolicy(QM_TEXT("CORP"), SEARCH_SCOPE_WORKSTATION, kObject));
    EXPECT_FALSE(CacheKeyExists());

    GuardedArea out(QM_NAME_BYTES);
    EXPECT_EQ(code, QMGetAssociatedObject(0, QM_TEXT("CORP"), SEARCH_SCOPE_WORKSTATION, kObject,
                                          QM_TEXT("Workstation Package"),
                                          QM_TEXT("Printer Policy"), out.wide()));
    EXPECT_TRUE(out.CanariesIntact());
    EXPECT_FALSE(CacheKeyExists());

    // A good entry is left as it was.
    ASSERT_EQ(0, QMWriteSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00000204u, QM_TEXT("O=Corp")));
    EXPECT_EQ(code, QMCacheSearchPolicy(QM_TEXT("CORP"), SEARCH_SCOPE_WORKSTATION, kObject));
    uint32_t order = 0;
    QMWCHAR ceiling[QM_NAME_UNITS] = {};
    EXPECT_EQ(0, QMReadSearchPolicy(SEARCH_SCOPE_WORKSTATION, &order, ceiling));
    EXPECT_EQ(0x00000204u, order);
    EXPECT_EQ("O=Corp", Narrow(ceiling));
    EXPECT_EQ(0, QMDeleteSearchPolicy(SEARCH_SCOPE_WORKSTATION));
    ExpectNothingOpen();
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
}

TEST(LdapDown, ADiscoveryThatReachesNoServerWritesNothing)
{
    QM_REQUIRE_SCENARIO("down");
    ExpectNothingWritten(DIRSIM_ERR_SERVER_DOWN);
}

TEST(LdapWrongPassword, ADiscoveryWhoseBindIsRefusedWritesNothing)
{
    QM_REQUIRE_SCENARIO("wrong_password");
    // Loads bind as the administrator, whose password is right.
    LoadDirectory(R"({ "tree": "CORP", "objects": [
        { "name": "O=Corp", "partition": true },
        { "name": "OU=Sales.O=Corp", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=Containers.O=Corp", "class": "Container Package" } ] } },
        { "name": "CN=Containers.O=Corp", "attributes": { "DM:Policy": [
            { "flags": 1, "target": "CN=Search.O=Corp", "class": "Search Policy" } ] } },
        { "name": "CN=Search.O=Corp", "attributes": { "DM:Search Order": "1" } },
        { "name": "CN=WS1.OU=Sales.O=Corp", "attributes": { "X": "x" } } ] })");
    ExpectNothingWritten(DIRSIM_ERR_BIND_REFUSED);
    DirSimUnloadAll();
}

} // namespace
