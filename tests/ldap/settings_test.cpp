// The settings of the LDAP store: the time-outs and the back-off with
// their defaults and bounds, and several servers for one tree.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "ldap_internal.h"
#include "ldap_support.h"

namespace {

using namespace dirwin32::ldap;

// The settings that a settings file with these lines gives.
Settings WithLines(const std::string &lines, const std::vector<std::string> &uris)
{
    char pattern[] = "/tmp/qm-ldap-settings-XXXXXX";
    const int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(pattern) << lines;
    setenv("QM_LDAP_SETTINGS", pattern, 1);
    unsetenv("QM_LDAP_BIND_DN");
    unsetenv("QM_LDAP_PASSWORD_FILE");
    Settings settings = ReadSettings(uris);
    unsetenv("QM_LDAP_SETTINGS");
    unlink(pattern);
    return settings;
}

const std::vector<std::string> kOne = {"ldap://127.0.0.1:1/ou=a,o=qmtest"};

TEST(LdapSettings, TimeOutsAndBackOffHaveTheirDefaultsAndCanBeSet)
{
    const Settings defaults = WithLines("", kOne);
    ASSERT_EQ("", defaults.problem);
    EXPECT_EQ(5, defaults.network_timeout_seconds);
    EXPECT_EQ(10, defaults.timeout_seconds);
    EXPECT_EQ(30, defaults.call_timeout_seconds);
    EXPECT_EQ(30, defaults.back_off_seconds);
    EXPECT_EQ(8u, defaults.max_idle_connections);

    const Settings set =
        WithLines("network_timeout = 2\ntimeout = 3\ncall_timeout = 7\nback_off = 1\nmax_idle_connections = 2\n",
                  kOne);
    ASSERT_EQ("", set.problem);
    EXPECT_EQ(2, set.network_timeout_seconds);
    EXPECT_EQ(3, set.timeout_seconds);
    EXPECT_EQ(7, set.call_timeout_seconds);
    EXPECT_EQ(1, set.back_off_seconds);
    EXPECT_EQ(2u, set.max_idle_connections);
}

TEST(LdapSettings, TimeOutsOutsideOneTo3600SecondsAreRefused)
{
    for (const char *line : {"call_timeout = 0", "call_timeout = 3601", "back_off = -1", "back_off = soon",
                             "call_timeout =", "timeout = 0"}) {
        const Settings settings = WithLines(std::string(line) + "\n", kOne);
        EXPECT_NE(std::string::npos, settings.problem.find("expected a number from 1 to 3600"))
            << line << ": " << settings.problem;
    }
}

TEST(LdapSettings, SeveralServersServeOneTreeWhenTheyShareItsBaseDn)
{
    const Settings pair = WithLines("uri = ldap://127.0.0.1:3/ou=a,o=qmtest????x-tree=CORP\n",
                                    {"ldap://127.0.0.1:1/ou=a,o=qmtest????x-tree=CORP",
                                     "ldap://127.0.0.1:2/OU=A,O=QMTEST????x-tree=corp",
                                     "ldap://127.0.0.1:4/ou=b,o=qmtest"});
    ASSERT_EQ("", pair.problem);
    ASSERT_EQ(4u, pair.servers.size());
    EXPECT_EQ("ldap://127.0.0.1:1", pair.servers[0].connect_uri);
    EXPECT_EQ("ldap://127.0.0.1:2", pair.servers[1].connect_uri);
    EXPECT_EQ("ldap://127.0.0.1:4", pair.servers[2].connect_uri);
    EXPECT_EQ("ldap://127.0.0.1:3", pair.servers[3].connect_uri);

    // Replicas hold the tree at one place: another base is refused.
    const Settings apart = WithLines("", {"ldap://127.0.0.1:1/ou=a,o=qmtest????x-tree=CORP",
                                          "ldap://127.0.0.1:2/ou=b,o=qmtest????x-tree=CORP"});
    EXPECT_NE(std::string::npos, apart.problem.find("under another base DN")) << apart.problem;
    const Settings all_trees = WithLines("", {"ldap://127.0.0.1:1/ou=a,o=qmtest", "ldap://127.0.0.1:2/ou=b,o=qmtest"});
    EXPECT_NE(std::string::npos, all_trees.problem.find("under another base DN")) << all_trees.problem;
}

// A URI may carry what must never be shown: a user and password before
// the host is refused without showing it, and an extension that the client
// does not understand (x-bindpw=...) is left out of the URI its messages show.
TEST(LdapSettings, UrisAreShownWithoutWhatTheyMayCarryOfASecret)
{
    const Settings with_user = WithLines("", {"ldap://reader:s3cret@127.0.0.1:1/ou=a,o=qmtest"});
    EXPECT_NE(std::string::npos, with_user.problem.find("names a user before its host")) << with_user.problem;
    EXPECT_EQ(std::string::npos, with_user.problem.find("s3cret")) << with_user.problem;

    const Settings with_extension =
        WithLines("", {"ldap://127.0.0.1:1/ou=a,o=qmtest????x-bindpw=s3cret,x-tree=CORP"});
    ASSERT_EQ("", with_extension.problem);
    ASSERT_EQ(1u, with_extension.servers.size());
    EXPECT_EQ("ldap://127.0.0.1:1/ou=a,o=qmtest????x-tree=CORP", with_extension.servers[0].uri);

    const Settings critical = WithLines("", {"ldap://127.0.0.1:1/ou=a,o=qmtest????" "!x-bindpw=s3cret"});
    EXPECT_NE(std::string::npos, critical.problem.find("unknown critical extension x-bindpw")) << critical.problem;
    EXPECT_EQ(std::string::npos, critical.problem.find("s3cret")) << critical.problem;
}

} // namespace
