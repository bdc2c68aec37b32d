// What differs between the LDAP servers the store reads (OpenLDAP, 389
// Directory Server, Active Directory), in one place: what a server says of
// itself in its root DSE, what a probe finds out beside it, and the read
// plan and change indicator chosen from both (or forced by the settings
// keys server_profile and read_plan).
#ifndef DIRWIN32_LDAP_DIALECT_H
#define DIRWIN32_LDAP_DIALECT_H

#include <cstdint>
#include <string>
#include <vector>

#include "ldap_internal.h"

namespace dirwin32::ldap {

enum class Profile { kUnknown, kOpenLdap, k389, kAd };
// How entries are found by DN: (|(entryDN=dn)...) searches, the same with
// AD's distinguishedName, or one base-scope read per DN (all of a round
// outstanding together on one connection).
enum class ReadPlan { kUnknown, kEntryDn, kDistinguishedName, kBase };
// What tells that nothing was written since an earlier read.
enum class ChangeIndicator { kNone, kContextCsn, kHighestCommittedUsn };

const char *ProfileName(Profile profile);
const char *ReadPlanName(ReadPlan plan);
const char *ChangeIndicatorName(ChangeIndicator indicator);
// The values of the settings keys; false for a value that is none of them.
bool ParseProfile(const std::string &text, Profile &profile);
bool ParseReadPlan(const std::string &text, ReadPlan &plan);

// What the store knows of one server.
struct Dialect {
    bool known = false;          // the root DSE was read (or everything forced)
    Profile profile = Profile::kUnknown;
    bool profile_forced = false;
    ReadPlan plan = ReadPlan::kUnknown; // kUnknown until a probe could decide
    bool plan_forced = false;
    ChangeIndicator change = ChangeIndicator::kNone;
    // memberOf lists the direct groups only (OpenLDAP's overlay, AD); else
    // (389's plugin follows nested groups) the groups are those whose
    // member holds the entry.
    bool direct_member_of = true;
    std::string vendor;
    std::vector<std::string> naming_contexts;
    std::vector<std::string> supported_controls;
    std::vector<std::string> supported_extensions;
    std::vector<std::string> supported_features;
    std::vector<std::string> supported_capabilities;
    // The filter attribute of the plan: entryDN or distinguishedName.
    const char *DnAttribute() const { return plan == ReadPlan::kDistinguishedName ? "distinguishedName" : "entryDN"; }
};

// The root DSE request: every attribute the dialect is chosen from.
Request RootDseRequest();
// The dialect of a server from its root DSE answer (any result: a server
// that hides its root DSE is of no known profile) and the settings'
// forced choices. The plan stays kUnknown unless forced or the profile
// settles it; the probes settle it otherwise.
Dialect DialectOfRootDse(const Request &answer, const Settings &settings);
// The dialect when the settings force both the profile and the plan, or
// the profile alone (its plan and change indicator follow from it).
Dialect ForcedDialect(const Settings &settings);

// The probes of a tree's root: does a base-scope search with an
// (entryDN=root) filter, and one with (distinguishedName=root), find it?
// Asked beside a plain base read of the root, which says whether it is
// there at all: only then do the probes' empty answers mean "no".
std::vector<Request> PlanProbes(const std::string &root);
// The plan the probes' answers give (kUnknown when the root was not read).
ReadPlan PlanOfProbes(const std::vector<Request> &probes, const Request &root_read);

// The reads' filter for several DNs at once: (|(ATTR=dn1)(ATTR=dn2)...).
std::string DnFilter(const char *attribute, const std::vector<std::string> &dns);

// Where a server's dialect is kept between calls: once per server and
// connection set (a new set after CloseIdleLdapConnections or a fork).
// The key names the server as the settings reach it.
bool KnownDialect(const Settings &settings, size_t server, Dialect &dialect);
void KeepDialect(const Settings &settings, size_t server, const Dialect &dialect);

// For DirSimDescribeDirectory and DirSimExportDirectory: the dialect of a
// server, asked of it now when not known (root DSE, then the probes of the
// root); 0 or the store code of the failure with the reason in problem.
int32_t AskDialect(const Settings &settings, size_t server, const std::string &root,
                   std::chrono::steady_clock::time_point deadline, Dialect &dialect, std::string &problem);

} // namespace dirwin32::ldap

#endif
