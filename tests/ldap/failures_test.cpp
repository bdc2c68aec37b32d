// A server that is down, a wrong password, a connection that breaks in
// the middle of a walk or is never answered, settings that cannot be used:
// each gives its own code from the operation that meets it, and leaves no
// context, buffer or connection in use. Time-outs are those of the
// scenario's settings (network 2 s, operation 3 s, back-off 1 s in
// broken_connection); nothing here measures time.
#include "directory_support.h"
#include "ldap_support.h"
#include "resolve_support.h"

namespace {

const char kSmallTree[] = R"({ "tree": "CORP", "objects": [
    { "name": "O=Corp", "partition": true },
    { "name": "CN=WS1.OU=Sales.O=Corp", "attributes": { "X": "x" } } ] })";

// The codes of one reader's read, NormalizeName and FindBoundingContainer.
struct Codes {
    int32_t read;
    int32_t normalize;
    std::string normalized;
    int32_t bounding;
};

Codes ThreeCalls(const std::string &object)
{
    Codes codes;
    Reader reader(QM_TEXT("CORP"));
    std::vector<Part> parts;
    codes.read = reader.ReadAll(object, {"X"}, parts);
    GuardedArea out(QM_NAME_BYTES);
    codes.normalize = NormalizeName(reader.context(), Wide(object).c_str(), out.wide());
    codes.normalized = Narrow(out.wide());
    GuardedArea container(QM_NAME_BYTES);
    codes.bounding = FindBoundingContainer(reader.context(), Wide(object).c_str(), container.wide());
    EXPECT_TRUE(out.CanariesIntact());
    EXPECT_TRUE(container.CanariesIntact());
    return codes;
}

void ExpectNoConnectionInUse()
{
    EXPECT_EQ(0u, DirSimLdapBusyConnections());
    ExpectNothingOpen();
}

// ------------------------------------------------------------ down

TEST(LdapDown, EveryReadGivesServerDownAndNothingStaysOpen)
{
    QM_REQUIRE_SCENARIO("down");
    DirSimResetCounters();
    // The settings are sound, so a context can be made.
    const DirContext context = OpenDirectoryContext();
    EXPECT_GT(context, 0);
    CloseDirectoryContext(context);

    const Codes codes = ThreeCalls("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, codes.read);
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, codes.normalize);
    EXPECT_EQ("CN=WS1.OU=Sales.O=Corp", codes.normalized);
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, codes.bounding);
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("127.0.0.1")) << DirSimLastError();
    // The first read could not reach the server; the calls after it are
    // told that it is in its back-off.
    EXPECT_NE(std::string::npos, std::string(DirSimLastFailure()).find("127.0.0.1")) << DirSimLastFailure();
    EXPECT_NE(std::string::npos, std::string(DirSimLastFailure()).find("back-off")) << DirSimLastFailure();

    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson(kSmallTree, sizeof kSmallTree - 1));
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("Can't contact LDAP server"))
        << DirSimLastError();
    ExpectNoConnectionInUse();
    EXPECT_EQ(0u, DirSimLdapOpenConnections());
}

TEST(LdapDown, ALookupEndsWithTheCodeOfItsLastStep)
{
    QM_REQUIRE_SCENARIO("down");
    GuardedArea out(QM_NAME_BYTES);
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN,
              QMGetAssociatedObject(0, QM_TEXT("CORP"), SEARCH_SCOPE_WORKSTATION, QM_TEXT("CN=WS1.OU=Sales.O=Corp"),
                                    QM_TEXT("Workstation Package"), QM_TEXT("Printer Policy"), out.wide()));
    EXPECT_TRUE(out.CanariesIntact());
    ExpectNoConnectionInUse();
    EXPECT_EQ(0u, DirSimLdapOpenConnections());
}

// -------------------------------------------------------- wrong password

TEST(LdapWrongPassword, ReadsGiveBindRefusedAndThePasswordIsNeverShown)
{
    QM_REQUIRE_SCENARIO("wrong_password");
    const std::string wrong = FileText(Slapd("QM_SLAPD_WRONG_PASSWORD_FILE"));
    ASSERT_FALSE(wrong.empty());
    testing::internal::CaptureStderr();
    // Loads bind as the administrator, whose password is right.
    LoadDirectory(kSmallTree);
    const Codes codes = ThreeCalls("CN=WS1.OU=Sales.O=Corp");
    const std::string error = DirSimLastError();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(DIRSIM_ERR_BIND_REFUSED, codes.read);
    EXPECT_EQ(DIRSIM_ERR_BIND_REFUSED, codes.normalize);
    EXPECT_EQ(DIRSIM_ERR_BIND_REFUSED, codes.bounding);
    EXPECT_NE(std::string::npos, error.find("bind as " + Slapd("QM_SLAPD_READER_DN"))) << error;
    EXPECT_NE(std::string::npos, error.find("Invalid credentials")) << error;
    EXPECT_EQ(error, DirSimLastFailure());
    EXPECT_EQ(std::string::npos, error.find(wrong));
    EXPECT_EQ(std::string::npos, printed.find(wrong));
    const std::string admin_password = FileText(Slapd("QM_SLAPD_ADMIN_PASSWORD_FILE"));
    EXPECT_EQ(std::string::npos, error.find(admin_password));
    EXPECT_EQ(std::string::npos, printed.find(admin_password));
    ExpectNoConnectionInUse();
    DirSimUnloadAll();
}

// --------------------------------------------------- broken connection

class LdapBrokenConnection : public LookupTest {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("broken_connection");
        LookupTest::SetUp();
        TheRelay().SetMode(Relay::kForward);
    }
    void TearDown() override
    {
        if (Scenario() == "broken_connection") TheRelay().SetMode(Relay::kForward);
        LookupTest::TearDown();
    }
};

TEST_F(LdapBrokenConnection, ADroppedConnectionIsTriedOnceMore)
{
    LoadDirectory(kSmallTree);
    EXPECT_EQ(0, ThreeCalls("CN=WS1.OU=Sales.O=Corp").read);
    // The pool holds connections now, which the relay breaks.
    EXPECT_GT(DirSimLdapOpenConnections(), 0u);
    TheRelay().DropConnections();
    DirSimResetCounters();
    const Codes codes = ThreeCalls("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(0, codes.read);
    EXPECT_EQ("CN=WS1.OU=Sales.O=Corp", codes.normalized);
    // The read's batch went out twice: on the broken connection, then on a
    // new one; the other two calls were served by the context's cache.
    EXPECT_EQ(2u, DirSimLdapRoundTrips());
    ExpectNoConnectionInUse();
}

TEST_F(LdapBrokenConnection, AServerThatGoesAwayInTheMiddleOfAWalkEndsItWithServerDown)
{
    StandardDirectory().Load();
    SetSearchPolicy(SEARCH_SCOPE_WORKSTATION, 0x00040201, "");
    // The whole walk works through the relay...
    EXPECT_EQ(kWS1Printer, LookUpFirst(kWS1).name);
    // ...and with no policy of the object's own it climbs further: cut the
    // server off at its second round trip (what the first walk read is
    // kept across calls: the per-call cache alone makes this walk go to
    // the server more than once).
    DirSimLdapSetCaching(2);
    DirSimResetCounters();
    TheRelay().CutAtRoundTrip(2);
    const SingleAnswer answer = LookUpFirst("CN=WS2.OU=Sales.O=Corp");
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, answer.code);
    EXPECT_TRUE(answer.untouched);
    EXPECT_GE(DirSimLdapRoundTrips(), 2u);
    ExpectClosed();
    EXPECT_EQ(0u, DirSimLdapBusyConnections());

    // Back again: for its back-off (1 s here) the server is not asked, and
    // then the store reconnects.
    TheRelay().SetMode(Relay::kForward);
    const uint32_t accepted = TheRelay().accepted();
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, LookUpFirst("CN=WS2.OU=Sales.O=Corp").code);
    EXPECT_EQ(accepted, TheRelay().accepted());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(kSalesPrinter, LookUpFirst("CN=WS2.OU=Sales.O=Corp").name);
    DirSimLdapSetCaching(1);
}

TEST_F(LdapBrokenConnection, ALoadThatTheServerLeavesMidwayIsUndoneOnceItIsBack)
{
    const std::string base = Below("ou=ldap_broken_connection");
    LoadDirectory(R"({ "tree": "CORP", "objects": [ { "name": "O=Corp", "attributes": { "X": "before" } },
        { "name": "CN=WS1.OU=Sales.O=Corp", "attributes": { "X": "x" } } ] })");
    AdminLdap admin;
    const std::string before = admin.Dump(base);
    // 600 new objects three deep, 600 below them, and two that change: the
    // server goes away once the objects three deep were written (the load
    // spreads a large batch over several connections: the base is read in
    // the first round trip, the tree's lock taken in the next five, the
    // entries read in eight, the journal written in two, O=Corp changes in
    // the seventeenth, OU=Bulk is added in the eighteenth, the 600 in the
    // nineteenth to twenty-first, WS1 changes in the twenty-second).
    std::string json = R"({ "tree": "CORP", "objects": [ { "name": "O=Corp", "attributes": { "X": "after" } },
        { "name": "CN=WS1.OU=Sales.O=Corp", "attributes": { "X": "y" } })";
    for (int i = 0; i < 600; ++i)
        json += R"(, { "name": "CN=N)" + std::to_string(i) + R"(.OU=Bulk.O=Corp" }, { "name": "CN=D.CN=N)" +
                std::to_string(i) + R"(.OU=Bulk.O=Corp" })";
    json += "] }";
    DirSimResetCounters();
    TheRelay().CutAtRoundTrip(22);
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson(json.data(), json.size()));
    const std::string error = DirSimLastError();
    EXPECT_NE(std::string::npos, error.find("before the next load or unload")) << error;
    EXPECT_GE(DirSimLdapRoundTrips(), 22u);
    EXPECT_NE(before, admin.Dump(base)) << "the server went away with the load half done";
    // Back again: the next load finishes the undo first (this one is
    // refused for a name no DN can stand for, and writes nothing).
    TheRelay().SetMode(Relay::kForward);
    const std::string refused = R"({ "tree": "CORP", "objects": [ { "name": "CN=a..O=Corp" } ] })";
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson(refused.data(), refused.size()));
    EXPECT_EQ(before, admin.Dump(base));
    Codes codes = ThreeCalls("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(0, codes.read);
    ExpectNoConnectionInUse();
}

TEST_F(LdapBrokenConnection, AServerThatNeverAnswersGivesTimeOut)
{
    LoadDirectory(kSmallTree);
    DirSimLdapCloseConnections();
    TheRelay().SetMode(Relay::kHold);
    // The bind of a new connection is never answered: the operation
    // time-out ends it.
    const Codes codes = ThreeCalls("CN=WS1.OU=Sales.O=Corp");
    EXPECT_EQ(DIRSIM_ERR_TIMEOUT, codes.read);
    EXPECT_EQ("CN=WS1.OU=Sales.O=Corp", codes.normalized);
    ExpectNoConnectionInUse();
    EXPECT_EQ(0u, DirSimLdapOpenConnections());
}

TEST_F(LdapBrokenConnection, AServerThatClosesEveryConnectionGivesServerDown)
{
    LoadDirectory(kSmallTree);
    DirSimLdapCloseConnections();
    TheRelay().SetMode(Relay::kRefuse);
    const uint32_t accepted = TheRelay().accepted();
    EXPECT_EQ(DIRSIM_ERR_SERVER_DOWN, ThreeCalls("CN=WS1.OU=Sales.O=Corp").read);
    EXPECT_GT(TheRelay().accepted(), accepted);
    ExpectNoConnectionInUse();
    EXPECT_EQ(0u, DirSimLdapOpenConnections());
}

// ---------------------------------------------------- unusable settings

TEST(LdapUnusableSettings, NoContextCanBeMade)
{
    QM_REQUIRE_SCENARIO("unusable_settings");
    EXPECT_EQ(DIR_ERR_NO_CONTEXT, OpenDirectoryContext());
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("no-such-password-file"))
        << DirSimLastError();
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson(kSmallTree, sizeof kSmallTree - 1));
    // The library's lookups get no context either; the reason stays told.
    GuardedArea out(QM_NAME_BYTES);
    EXPECT_EQ(QM_ERROR_NOT_ENOUGH_MEMORY,
              QMGetAssociatedObject(0, QM_TEXT("CORP"), SEARCH_SCOPE_WORKSTATION, QM_TEXT("CN=WS1.O=Corp"),
                                    QM_TEXT("Workstation Package"), QM_TEXT("Printer Policy"), out.wide()));
    EXPECT_TRUE(out.AllBytesAre(0xEE));
    const std::string failure = DirSimLastFailure();
    EXPECT_EQ(0u, failure.rfind("LDAP settings: ", 0)) << failure;
    EXPECT_NE(std::string::npos, failure.find("no-such-password-file")) << failure;
    ExpectNoConnectionInUse();
    EXPECT_EQ(0u, DirSimLdapOpenConnections());
}

} // namespace
