// The servers' dialects: see dialect.h. A server is known by what its root
// DSE says: Active Directory by its capability OIDs (and its
// highestCommittedUSN), 389 Directory Server by its vendor, OpenLDAP by its
// root DSE class. How entries are found by DN is probed, not guessed: a
// server without entryDN may answer an (entryDN=...) filter with success
// and no entries (AD does, with a continuation reference), which must not
// read as "absent".
#include "dialect.h"

#include <mutex>
#include <unordered_map>

namespace dirwin32::ldap {

namespace {

// LDAP_CAP_ACTIVE_DIRECTORY_OID and LDAP_CAP_ACTIVE_DIRECTORY_ADAM_OID.
constexpr const char *kAdCapabilities[] = {"1.2.840.113556.1.4.800", "1.2.840.113556.1.4.1851"};

// Null means the server sent no such attribute, which counts as not having the value. The whole
// value must match, ASCII case aside; a value that merely contains the wanted text does not count.
bool HasValue(const std::vector<std::string> *values, const char *wanted)
{
    if (!values) return false;
    for (const std::string &value : *values)
        if (qmcommon::EqualFoldedAscii(value, std::string(wanted))) return true;
    return false;
}

// Only text is folded, so prefix must be given in lower case. It is found anywhere in text, so a
// word standing in the version part of a joined vendor string counts too.
bool StartsFolded(const std::string &text, const char *prefix)
{
    const std::string lower = qmcommon::FoldedAscii(text);
    return lower.find(prefix) != std::string::npos;
}

// An attribute the entry lacks gives an empty list, so callers need no null check. The list is a
// copy and stays good after the entry is gone.
std::vector<std::string> ValuesOr(const EntryText &entry, const char *name)
{
    const std::vector<std::string> *values = entry.Values(name);
    return values ? *values : std::vector<std::string>();
}

// The plan and change indicator that follow from a profile.
void FollowProfile(Dialect &dialect)
{
    // A named profile settles the plan too; found out, the probe does.
    if (dialect.profile_forced && !dialect.plan_forced)
        dialect.plan = dialect.profile == Profile::kAd ? ReadPlan::kDistinguishedName : ReadPlan::kEntryDn;
    // Change indicator and memberOf reading depend on the profile alone, so this must run after
    // the profile is final. An unknown server is treated like OpenLDAP; AskDialect later drops
    // contextCSN if the read for it finds none.
    switch (dialect.profile) {
    case Profile::kAd:
        dialect.change = ChangeIndicator::kHighestCommittedUsn;
        dialect.direct_member_of = true;
        break;
    case Profile::k389:
        // entrydn is there, but only the probe tells whether the filter
        // finds entries as this server's configuration indexes them.
        dialect.change = ChangeIndicator::kNone;
        dialect.direct_member_of = false;
        break;
    case Profile::kOpenLdap:
    case Profile::kUnknown:
        // contextCSN where the suffix has one (syncprov); without it
        // nothing is kept across calls.
        dialect.change = ChangeIndicator::kContextCsn;
        dialect.direct_member_of = true;
        break;
    }
}

// Puts the settings' choices over what the dialect already holds. "auto", an empty value and a
// word the parsers refuse all leave the field and its forced flag as they were.
void ApplyForced(const Settings &settings, Dialect &dialect)
{
    Profile profile = Profile::kUnknown;
    if (ParseProfile(settings.server_profile, profile) && profile != Profile::kUnknown) {
        dialect.profile = profile;
        dialect.profile_forced = true;
    }
    ReadPlan plan = ReadPlan::kUnknown;
    if (ParseReadPlan(settings.read_plan, plan) && plan != ReadPlan::kUnknown) {
        dialect.plan = plan;
        dialect.plan_forced = true;
    }
}

// A dialect together with the connection set it was learned under. It counts only while that
// number equals ConnectionSet(); an outdated one stays in the map until KeepDialect replaces it.
struct KeptDialect {
    uint64_t connection_set = 0;
    Dialect dialect;
};
// Guards g_dialects. It is held for the map access only, never while a server is being asked.
std::mutex g_dialects_mutex;
std::unordered_map<std::string, KeptDialect> g_dialects;

// The forced words are part of the key, so a dialect learned under one server_profile or read_plan
// is not given out under another. The bind DN is there too, as what a server shows can depend on
// who asks. The line breaks keep neighbouring fields apart: "ab" and "c" give another key than "a"
// and "bc".
std::string DialectKey(const Settings &settings, size_t server)
{
    const Server &where = settings.servers[server];
    return where.connect_uri + "\n" + settings.bind_dn + "\n" + settings.server_profile + "\n" + settings.read_plan;
}

Request BaseRead(const std::string &dn, const std::string &filter)
{
    Request request;
    request.kind = Request::kSearch;
    request.dn = dn;
    request.filter = filter;
    // "1.1" is LDAP's way to ask for no attributes: these reads only need to know whether the
    // entry is found.
    request.attributes = {"1.1"};
    return request;
}

} // namespace

const char *ProfileName(Profile profile)
{
    switch (profile) {
    case Profile::kOpenLdap:
        return "openldap";
    case Profile::k389:
        return "389";
    case Profile::kAd:
        return "ad";
    case Profile::kUnknown:
        break;
    }
    // Reached by kUnknown. ParseProfile does not accept this word, while it does accept the other
    // three names.
    return "unknown";
}

const char *ReadPlanName(ReadPlan plan)
{
    switch (plan) {
    case ReadPlan::kEntryDn:
        return "entrydn";
    case ReadPlan::kDistinguishedName:
        return "distinguishedname";
    case ReadPlan::kBase:
        return "base";
    case ReadPlan::kUnknown:
        break;
    }
    return "undecided";
}

const char *ChangeIndicatorName(ChangeIndicator indicator)
{
    switch (indicator) {
    case ChangeIndicator::kContextCsn:
        return "contextCSN";
    case ChangeIndicator::kHighestCommittedUsn:
        return "highestCommittedUSN";
    case ChangeIndicator::kNone:
        break;
    }
    return "none";
}

// True with kUnknown means "find it out" ("auto" or empty); false means the word is not known, and
// profile is then left untouched. Callers who want a forced profile must therefore test both the
// result and the value.
bool ParseProfile(const std::string &text, Profile &profile)
{
    const std::string lower = qmcommon::FoldedAscii(text);
    if (lower == "auto" || lower.empty()) profile = Profile::kUnknown;
    else if (lower == "openldap") profile = Profile::kOpenLdap;
    else if (lower == "389") profile = Profile::k389;
    else if (lower == "ad") profile = Profile::kAd;
    else return false;
    return true;
}

bool ParseReadPlan(const std::string &text, ReadPlan &plan)
{
    const std::string lower = qmcommon::FoldedAscii(text);
    if (lower == "auto" || lower.empty()) plan = ReadPlan::kUnknown;
    else if (lower == "entrydn") plan = ReadPlan::kEntryDn;
    else if (lower == "distinguishedname") plan = ReadPlan::kDistinguishedName;
    else if (lower == "base") plan = ReadPlan::kBase;
    else return false;
    return true;
}

Request RootDseRequest()
{
    Request request;
    request.kind = Request::kSearch;
    request.dn = "";
    // Servers return operational attributes only when they are named, so an attribute the dialect
    // is to be chosen from must be listed here or it will look absent.
    request.attributes = {"objectClass",         "vendorName",         "vendorVersion",
                          "namingContexts",      "supportedControl",   "supportedExtension",
                          "supportedFeatures",   "supportedCapabilities", "highestCommittedUSN"};
    return request;
}

// A failed or empty answer still gives a known dialect: profile kUnknown, contextCSN as the
// indicator to try, and direct memberOf, unless the settings force a profile.
Dialect DialectOfRootDse(const Request &answer, const Settings &settings)
{
    Dialect dialect;
    dialect.known = true;
    if (answer.result == LDAP_SUCCESS && answer.has_entry) {
        const EntryText &dse = answer.entry;
        dialect.naming_contexts = ValuesOr(dse, "namingContexts");
        dialect.supported_controls = ValuesOr(dse, "supportedControl");
        dialect.supported_extensions = ValuesOr(dse, "supportedExtension");
        dialect.supported_features = ValuesOr(dse, "supportedFeatures");
        dialect.supported_capabilities = ValuesOr(dse, "supportedCapabilities");
        const std::vector<std::string> vendor = ValuesOr(dse, "vendorName");
        const std::vector<std::string> version = ValuesOr(dse, "vendorVersion");
        dialect.vendor = vendor.empty() ? std::string() : vendor[0];
        // The blank goes in only between two parts: a name "A" and version "1" give "A 1", a
        // version alone gives "1".
        if (!version.empty()) dialect.vendor += (dialect.vendor.empty() ? "" : " ") + version[0];
        // Either sign is enough: the USN attribute, or one of the two capability OIDs. This is
        // tested first, so it outweighs whatever the vendor string says.
        bool ad = dse.Values("highestCommittedUSN") != nullptr;
        for (const char *capability : kAdCapabilities)
            ad = ad || HasValue(&dialect.supported_capabilities, capability);
        if (ad)
            dialect.profile = Profile::kAd;
        else if (StartsFolded(dialect.vendor, "389") || StartsFolded(dialect.vendor, "fedora") ||
                 StartsFolded(dialect.vendor, "red hat") || StartsFolded(dialect.vendor, "netscape"))
            dialect.profile = Profile::k389;
        else if (HasValue(dse.Values("objectClass"), "OpenLDAProotDSE") || StartsFolded(dialect.vendor, "openldap"))
            dialect.profile = Profile::kOpenLdap;
    }
    // Forced choices come after detection so that they win, and before FollowProfile so that the
    // rest follows from them. With OpenLDAP detected and server_profile "ad", the result is
    // highestCommittedUSN and the distinguishedName plan.
    ApplyForced(settings, dialect);
    FollowProfile(dialect);
    return dialect;
}

// server_profile "ad" with read_plan "auto" is known at once, with the distinguishedName plan.
// server_profile "auto" with read_plan "base" is not: the plan is fixed, but the profile must
// still be asked for.
Dialect ForcedDialect(const Settings &settings)
{
    Dialect dialect;
    ApplyForced(settings, dialect);
    FollowProfile(dialect);
    // Known without asking only when nothing is left to find out.
    dialect.known = dialect.profile_forced && dialect.plan != ReadPlan::kUnknown;
    return dialect;
}

// The order is a contract with PlanOfProbes, which takes the first answer as entryDN's and the
// second as distinguishedName's.
std::vector<Request> PlanProbes(const std::string &root)
{
    return {BaseRead(root, "(entryDN=" + EscapeFilterValue(root) + ")"),
            BaseRead(root, "(distinguishedName=" + EscapeFilterValue(root) + ")")};
}

ReadPlan PlanOfProbes(const std::vector<Request> &probes, const Request &root_read)
{
    if (root_read.result != LDAP_SUCCESS || !root_read.has_entry || probes.size() < 2) return ReadPlan::kUnknown;
    // entryDN is preferred when both filters find the root. If neither does although the plain
    // read did, one base read per DN is what remains.
    if (probes[0].result == LDAP_SUCCESS && probes[0].has_entry) return ReadPlan::kEntryDn;
    if (probes[1].result == LDAP_SUCCESS && probes[1].has_entry) return ReadPlan::kDistinguishedName;
    return ReadPlan::kBase;
}

// One DN gives "(entryDN=a)", two give "(|(entryDN=a)(entryDN=b))", none gives an empty string.
// The DNs are escaped because a parenthesis, asterisk or backslash in one would otherwise be read
// as filter syntax.
std::string DnFilter(const char *attribute, const std::vector<std::string> &dns)
{
    std::string filter = dns.size() > 1 ? "(|" : "";
    for (const std::string &dn : dns) filter += std::string("(") + attribute + "=" + EscapeFilterValue(dn) + ")";
    if (dns.size() > 1) filter += ")";
    return filter;
}

// On false, dialect is left untouched. True does not promise a decided plan, which is why
// AskDialect checks the plan as well.
bool KnownDialect(const Settings &settings, size_t server, Dialect &dialect)
{
    if (server >= settings.servers.size()) return false;
    const Dialect forced = ForcedDialect(settings);
    std::lock_guard<std::mutex> lock(g_dialects_mutex);
    auto kept = g_dialects.find(DialectKey(settings, server));
    // A kept dialect goes before the forced one: its key holds the same forced words, and it can
    // carry what the root DSE said, such as vendor and naming contexts.
    if (kept != g_dialects.end() && kept->second.connection_set == ConnectionSet()) {
        dialect = kept->second.dialect;
        return true;
    }
    if (forced.known) {
        dialect = forced;
        return true;
    }
    return false;
}

void KeepDialect(const Settings &settings, size_t server, const Dialect &dialect)
{
    if (server >= settings.servers.size()) return;
    std::lock_guard<std::mutex> lock(g_dialects_mutex);
    g_dialects[DialectKey(settings, server)] = {ConnectionSet(), dialect};
}

int32_t AskDialect(const Settings &settings, size_t server, const std::string &root,
                   std::chrono::steady_clock::time_point deadline, Dialect &dialect, std::string &problem)
{
    // The lock is released again before any request goes out, so two threads may ask the same
    // server at once; the later KeepDialect then replaces the earlier.
    if (KnownDialect(settings, server, dialect) && dialect.plan != ReadPlan::kUnknown) return 0;
    // The positions are used below: 0 is the root DSE, 1 the plain read of the root, 2 and 3 the
    // entryDN and distinguishedName probes.
    std::vector<Request> batch = {RootDseRequest(), BaseRead(root, "(objectClass=*)")};
    for (Request &probe : PlanProbes(root)) batch.push_back(std::move(probe));
    // On connections of their own: the pool's belong to the store's
    // settings, whose servers these need not be.
    for (Request &request : batch)
        if (int32_t code = RunPagedSearch(settings, {server}, deadline, request, 0, problem)) return code;
    dialect = DialectOfRootDse(batch[0], settings);
    if (!dialect.plan_forced) {
        // An undecided result (the root could not be read) must not overwrite the plan, so it is
        // ignored here.
        const ReadPlan probed = PlanOfProbes({batch[2], batch[3]}, batch[1]);
        if (probed != ReadPlan::kUnknown) dialect.plan = probed;
    }
    // contextCSN is there only where the suffix keeps one (syncprov).
    if (dialect.change == ChangeIndicator::kContextCsn) {
        // Picks the deepest naming context that holds the root. With "dc=x" and "ou=a,dc=x" both
        // above the root, the second is taken, whichever the server lists first. If none fits, the
        // root itself is read.
        std::string suffix;
        for (const std::string &context : dialect.naming_contexts)
            if (!context.empty() && DnWithin(root, context) && DnDepth(context) > DnDepth(suffix)) suffix = context;
        Request csn = BaseRead(suffix.empty() ? root : suffix, "(objectClass=*)");
        csn.attributes = {"contextCSN"};
        if (int32_t code = RunPagedSearch(settings, {server}, deadline, csn, 0, problem)) return code;
        // A refused read and an entry without the attribute end alike: no indicator. Only a
        // failure of the call itself, returned above, makes the whole question fail.
        const std::vector<std::string> *values = csn.has_entry ? csn.entry.Values("contextCSN") : nullptr;
        if (!values || values->empty()) dialect.change = ChangeIndicator::kNone;
    }
    // An undecided plan is not kept, so a later call asks again, for instance once the tree's root
    // exists. The caller still gets the dialect and a 0.
    if (dialect.plan != ReadPlan::kUnknown) KeepDialect(settings, server, dialect);
    return 0;
}

} // namespace dirwin32::ldap

namespace dirwin32 {

// Gives one view per server, in the order of the settings. Without ask, only kept or forced
// dialects are shown and no server is contacted.
std::vector<LdapDialectView> ViewLdapDialects(const std::vector<std::string> &uris, bool ask)
{
    using namespace ldap;
    std::vector<LdapDialectView> views;
    const Settings settings = ReadSettings(uris);
    for (size_t i = 0; i < settings.servers.size(); ++i) {
        LdapDialectView view;
        Dialect dialect;
        bool known = settings.problem.empty() && KnownDialect(settings, i, dialect);
        if (!known && ask && settings.problem.empty()) {
            const Server &server = settings.servers[i];
            const std::string root = server.has_tree ? TreeRootDn(server, server.tree) : server.base_dn;
            std::string problem;
            // Taken anew for each server, so that a slow one does not use up the time of those
            // after it.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::seconds(settings.call_timeout_seconds);
            // A failure goes into this server's view only, and the loop carries on with the next.
            // Success may still show the plan as "undecided".
            if (AskDialect(settings, i, root, deadline, dialect, problem) == 0)
                known = true;
            else
                view.error = problem;
        }
        if (known) {
            view.known = true;
            view.forced = dialect.profile_forced || dialect.plan_forced;
            view.profile = ProfileName(dialect.profile);
            view.read_plan = ReadPlanName(dialect.plan);
            view.change_indicator = ChangeIndicatorName(dialect.change);
            view.member_of = dialect.direct_member_of ? "direct" : "nested";
            view.vendor = dialect.vendor;
            view.naming_contexts = dialect.naming_contexts;
        }
        views.push_back(std::move(view));
    }
    return views;
}

} // namespace dirwin32
