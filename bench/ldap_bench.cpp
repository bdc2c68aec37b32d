// Lookups over the file store and over an LDAP server (a private slapd
// that this program starts and stops), on the sample directory, on a
// generated one of more than 10,000 objects and on a wide shape (an object
// in 50 groups, in a shallow container), in the same run: the LDAP store
// as it is (entries kept across calls while the server's contextCSN holds),
// with its per-call cache alone, naive (one search per read), and a raw
// libldap client that reads the entries such a lookup needs in the fewest
// rounds, one search each. Each store runs in a process of its own (a
// process chooses its store once): the program starts itself twice, then
// prints lookups per second, round trips and requests per lookup side by
// side, and the ratios.
//
//   ldap_bench [--benchmark_min_time=...]   all of it
//   QM_SLAPD_DIR=DIR ldap_bench             over a server slapd.sh runs in DIR
//
// The generated lookup is the one the store is built for: a workstation
// four containers deep with two groups, every place referring to a
// package, and the one printer policy on the top container's package, so
// that the walk visits every place.
#include <benchmark/benchmark.h>

#include <ldap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dirsim.h"
#include "qmcommon/ascii.h"
#include "qmutil.h"
#include "qmwin32.h"
#include "platform/win32.h"

namespace {

const std::string kSourceDir = [] {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/bench/"));
}();

// kPerContainer applies at both lower levels, so there are 10 * 10 * 10 = 1,000 lowest containers
// and 10,000 workstations. With the containers' packages, the groups, the wide shape and the
// shared objects, GEN comes to 12,288 objects.
constexpr int kTopContainers = 10, kPerContainer = 10, kWorkstationsPerLeaf = 10, kGroups = 50, kWide = 10;

// Escapes nothing, so the text must hold no quote or backslash; the names built here have neither.
std::string Quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

std::string Reference(const std::string &target, const std::string &class_name)
{
    return "{ \"flags\": 1, \"target\": " + Quoted(target) + ", \"class\": " + Quoted(class_name) + " }";
}

// One entry of a document's "objects" array. The attributes are spliced in as ready-made JSON and
// may be empty. Each entry ends in a comma and a newline, which the caller cuts from the last one,
// since JSON allows no trailing comma.
std::string Object(const std::string &name, const std::string &attributes, bool partition = false)
{
    return "{ \"name\": " + Quoted(name) + (partition ? ", \"partition\": true" : "") +
           ", \"attributes\": { " + attributes + " } },\n";
}

// The separator goes before each reference except the first, so a list of one has no comma and an
// empty list gives a valid empty array.
std::string PolicyTo(const std::vector<std::string> &references)
{
    std::string out = "\"DM:Policy\": [";
    for (size_t i = 0; i < references.size(); ++i) out += (i ? ", " : "") + references[i];
    return out + "]";
}

// The leaf comes first and the top container last: (0, 0, 0, 1) gives
// CN=WS1.OU=C0.OU=B0.OU=A0.O=Corp.
std::string WorkstationName(int a, int b, int c, int w)
{
    return "CN=WS" + std::to_string(w) + ".OU=C" + std::to_string(c) + ".OU=B" + std::to_string(b) +
           ".OU=A" + std::to_string(a) + ".O=Corp";
}

// The tree GEN: O=Corp, 10 + 100 + 1,000 containers below it, ten
// workstations in each of the lowest, 50 groups, a package per container.
std::string GeneratedDirectory(std::vector<std::string> &workstations)
{
    std::string objects;
    const std::string wp = "Workstation Package";
    objects += Object("O=Corp", PolicyTo({Reference("CN=Corp Package.O=Packages", wp)}), true);
    objects += Object("CN=Corp Package.O=Packages",
                      PolicyTo({Reference("CN=Desktop.O=Corp", "Workstation Policy"),
                                Reference("CN=Corp Printer.O=Corp", "Printer Policy")}));
    objects += Object("CN=Corp Printer.O=Corp", "\"Model\": \"Laser\"");
    // This package and the group package refer to a Workstation Policy alone, so a lookup for a
    // Printer Policy finds nothing in them and has to go on.
    objects += Object("CN=WS Package.O=Packages", PolicyTo({Reference("CN=Desktop.O=Corp", "Workstation Policy")}));
    objects += Object("CN=Group Package.O=Packages", PolicyTo({Reference("CN=Desktop.O=Corp", "Workstation Policy")}));
    for (int g = 0; g < kGroups; ++g)
        objects += Object("CN=G" + std::to_string(g) + ".OU=Groups.O=Corp",
                          PolicyTo({Reference("CN=Group Package.O=Packages", wp)}));
    // Both counters run through the whole tree and are raised before use, so names start at WS1
    // and P1 and no number comes up twice. WS1 to WS10 lie in the first lowest container, WS10000
    // in the last.
    int package = 0, workstation = 0;
    // Writes two objects, the container and a package of its own. With a distinct package for each
    // container, one package entry already read cannot answer for the next container on the path.
    auto container = [&](const std::string &name) {
        const std::string package_name = "CN=P" + std::to_string(++package) + ".O=Packages";
        objects += Object(name, PolicyTo({Reference(package_name, wp)}));
        objects += Object(package_name, PolicyTo({Reference("CN=Desktop.O=Corp", "Workstation Policy")}));
    };
    for (int a = 0; a < kTopContainers; ++a) {
        const std::string level_a = "OU=A" + std::to_string(a) + ".O=Corp";
        container(level_a);
        for (int b = 0; b < kPerContainer; ++b) {
            const std::string level_b = "OU=B" + std::to_string(b) + "." + level_a;
            container(level_b);
            for (int c = 0; c < kPerContainer; ++c) {
                container("OU=C" + std::to_string(c) + "." + level_b);
                for (int w = 0; w < kWorkstationsPerLeaf; ++w) {
                    const std::string name = WorkstationName(a, b, c, ++workstation);
                    workstations.push_back(name);
                    // Two different groups for each workstation, spread over the fifty: WS1 is in
                    // G1 and G10, WS50 in G0 and G3.
                    const int first = workstation % kGroups, second = (workstation * 7 + 3) % kGroups;
                    objects += Object(name, PolicyTo({Reference("CN=WS Package.O=Packages", wp)}) +
                                                ", \"Group Membership\": { \"syntax\": 1, \"values\": [" +
                                                Quoted("CN=G" + std::to_string(first) + ".OU=Groups.O=Corp") +
                                                ", " +
                                                Quoted("CN=G" + std::to_string(second == first ? (first + 1) % kGroups
                                                                                               : second) +
                                                       ".OU=Groups.O=Corp") +
                                                "] }");
                }
            }
        }
    }
    objects += Object("CN=Desktop.O=Corp", "\"Model\": \"Any\"");
    // The wide shape: objects in every group, in a container right below
    // the top one.
    container("OU=Wide.O=Corp");
    // The same membership list serves each wide object, so it is built once, outside the loop that
    // writes them.
    std::string all_groups;
    for (int g = 0; g < kGroups; ++g)
        all_groups += std::string(g ? ", " : "") + Quoted("CN=G" + std::to_string(g) + ".OU=Groups.O=Corp");
    for (int w = 0; w < kWide; ++w)
        objects += Object("CN=Wide" + std::to_string(w) + ".OU=Wide.O=Corp",
                          PolicyTo({Reference("CN=WS Package.O=Packages", wp)}) +
                              ", \"Group Membership\": { \"syntax\": 1, \"values\": [" + all_groups + "] }");
    objects.resize(objects.size() - 2); // the last ",\n"
    return "{ \"tree\": \"GEN\", \"objects\": [\n" + objects + "\n] }\n";
}

// Counts in the text without parsing it. This works because Object writes the key exactly once per
// entry, with this spacing, and no attribute written here has that name; a change to Object's
// format must be followed here.
size_t CountObjects(const std::string &json)
{
    size_t count = 0;
    for (size_t at = json.find("\"name\":"); at != std::string::npos; at = json.find("\"name\":", at + 1)) ++count;
    return count;
}

// Writes to the registry that RunStore has just pointed at a file in a new folder, so
// QMWin32SetRegistryPath must come first. Both store processes call this, which has them search
// under the same values.
void SetSearchPolicy()
{
    HKEY key;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Quillmast\\Search Policy", 0, nullptr,
                    REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const DWORD order = 0x00040201; // object, groups, containers
    RegSetValueExA(key, "Workstation Search Order", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&order), 4);
    RegSetValueExA(key, "Workstation Context Ceiling", 0, REG_SZ, reinterpret_cast<const BYTE *>(""), 1);
    RegCloseKey(key);
}

std::basic_string<QMWCHAR> Wide(const std::string &text)
{
    std::basic_string<QMWCHAR> out;
    // Going through unsigned char keeps a byte of 0x80 or above from being sign-extended into a
    // different unit.
    for (unsigned char c : text) out.push_back(static_cast<QMWCHAR>(c)); // the names here are ASCII
    return out;
}

// The arguments of one QMGetAssociatedObject call, already in wide form so that the conversion
// stays out of the timed loops. The last two are class names, for example "Workstation Package"
// and "Printer Policy".
struct Lookup {
    std::basic_string<QMWCHAR> tree, object, package, policy;
};

// Lookups that share one right answer, which is why a single expected name is enough. The
// benchmarks hold a pointer to it and cycle through the lookups, so the list must not be empty.
struct Workload {
    std::vector<Lookup> lookups;
    std::string expected;
};

// Compares up to the first 20 answers with the expected name before anything is timed, so that a
// store giving wrong answers is never measured. RunStore gives up on a mismatch.
bool CheckOne(const Workload &workload)
{
    QMWCHAR out[257];
    for (size_t i = 0; i < workload.lookups.size() && i < 20; ++i) {
        const Lookup &lookup = workload.lookups[i];
        const int32_t code = QMGetAssociatedObject(0, lookup.tree.c_str(), SEARCH_SCOPE_WORKSTATION,
                                                   lookup.object.c_str(), lookup.package.c_str(),
                                                   lookup.policy.c_str(), out);
        std::string name;
        // The buffer is read only after a zero code; a failed call leaves the name empty, and the
        // message then shows the code beside it.
        for (const QMWCHAR *p = out; code == 0 && *p; ++p) name.push_back(static_cast<char>(*p));
        if (code != 0 || name != workload.expected) {
            std::fprintf(stderr, "ldap_bench: lookup %zu gave %d \"%s\", not \"%s\"\n", i, code, name.c_str(),
                         workload.expected.c_str());
            return false;
        }
    }
    return true;
}

// mode: DirSimLdapSetCaching's (1 as it is, 2 the per-call cache alone,
// 0 naive).
void RunLookups(benchmark::State &state, const Workload *workload, uint32_t mode)
{
    // The library may call this function several times with growing iteration counts, so each call
    // sets its own mode. The last statement puts mode 1 back, so a benchmark that runs later does
    // not inherit this one's setting.
    DirSimLdapSetCaching(mode);
    QMWCHAR out[257];
    size_t next = 0;
    // The counters run on for the whole process, so the figures are differences from here. Both
    // are unsigned, and the subtraction stays right even if a counter wraps once in between.
    const uint32_t trips_before = DirSimLdapRoundTrips(), requests_before = DirSimLdapRequests();
    int64_t lookups = 0;
    for (auto _ : state) {
        const Lookup &lookup = workload->lookups[next++ % workload->lookups.size()];
        const int32_t code = QMGetAssociatedObject(0, lookup.tree.c_str(), SEARCH_SCOPE_WORKSTATION,
                                                   lookup.object.c_str(), lookup.package.c_str(),
                                                   lookup.policy.c_str(), out);
        benchmark::DoNotOptimize(code);
        ++lookups;
    }
    state.SetItemsProcessed(lookups);
    // Keeps the divisions below defined when no iteration ran.
    const double count = lookups ? static_cast<double>(lookups) : 1;
    state.counters["round_trips_per_lookup"] = static_cast<double>(DirSimLdapRoundTrips() - trips_before) / count;
    state.counters["requests_per_lookup"] = static_cast<double>(DirSimLdapRequests() - requests_before) / count;
    DirSimLdapSetCaching(1);
}

// ------------------------------------------------------ the raw client

// A plain libldap client on one bound connection: a lookup reads, in
// rounds of one (|(entryDN=...)...) search each, the object and its
// containers; then their groups (memberOf) and the targets of their
// references of the package class; then the packages of the groups not
// read yet; then the targets of the policy class, if the store's lookup
// reads them too. That is the least a client can read for the lookup, in
// the fewest rounds; it decodes every value it is sent, and follows the
// references it needs without checking them further.
struct RawClient {
    // Set by OpenRaw and used for each search of the benchmarks given this client, so their
    // timings contain no connecting or binding.
    LDAP *handle = nullptr;
    // DnOfName appends it to each name and RawRound searches below it, so a client serves one
    // tree; RunStore opens one for CORP and one for GEN.
    std::string root; // the tree's root DN
    bool reads_policy_target = true; // the lookups here read the policy they find
};

std::string Lower(std::string text)
{
    return qmcommon::FoldedAscii(std::move(text));
}

// The DN of a dotted name (the names here need no escaping).
std::string DnOfName(const std::string &name, const std::string &root)
{
    // Keeps the order of the parts and lowers the attribute types, not the values: with the root
    // qmTreeName=GEN,ou=bench,o=qmtest, CN=P1.O=Packages becomes
    // cn=P1,o=Packages,qmTreeName=GEN,ou=bench,o=qmtest. Each part must contain an equals sign;
    // without one, substr throws.
    std::string dn;
    size_t at = 0;
    while (at <= name.size()) {
        size_t dot = name.find('.', at);
        if (dot == std::string::npos) dot = name.size();
        const std::string part = name.substr(at, dot - at);
        const size_t equals = part.find('=');
        dn += Lower(part.substr(0, equals)) + part.substr(equals) + ",";
        at = dot + 1;
    }
    return dn + root;
}

// The reverse of Wide. It keeps the low byte of each unit, which loses nothing as long as the
// names are ASCII.
std::string Narrow(const std::basic_string<QMWCHAR> &text)
{
    std::string out;
    for (QMWCHAR c : text) out.push_back(static_cast<char>(c));
    return out;
}

// One round: the entries of the DNs; for each, its memberOf values (DNs)
// and its qmPolicy references (class, target name).
struct RawEntry {
    // These are DNs as the server sends them and can be searched for directly, while the targets
    // below are dotted names that must go through DnOfName first.
    std::vector<std::string> groups;
    std::vector<std::pair<std::string, std::string>> references;
};

// Sends one subtree search for the whole list and appends what comes back. The list must not be
// empty, or the filter would be; RawLookup stops before that. Entries arrive in the server's
// order, and a DN that matches nothing simply yields no entry, so results cannot be paired with
// the list by position.
bool RawRound(RawClient &client, const std::vector<std::string> &dns, std::vector<RawEntry> &entries)
{
    // One DN gives (entryDN=a), two give (|(entryDN=a)(entryDN=b)).
    std::string filter = dns.size() > 1 ? "(|" : "";
    for (const std::string &dn : dns) filter += "(entryDN=" + dn + ")";
    if (dns.size() > 1) filter += ")";
    // The star asks for the user attributes. OpenLDAP treats memberOf as an operational attribute,
    // which the star does not cover, so it is named as well. They are arrays because libldap takes
    // pointers to non-const characters.
    char star[] = "*", member_of[] = "memberOf";
    char *attributes[] = {star, member_of, nullptr};
    LDAPMessage *result = nullptr;
    if (ldap_search_ext_s(client.handle, client.root.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attributes, 0,
                          nullptr, nullptr, nullptr, 0, &result) != LDAP_SUCCESS) {
        // libldap can hand back a result together with an error code, and the caller owns it in
        // either case.
        if (result) ldap_msgfree(result);
        return false;
    }
    for (LDAPMessage *entry = ldap_first_entry(client.handle, result); entry;
         entry = ldap_next_entry(client.handle, entry)) {
        RawEntry read;
        BerElement *ber = nullptr;
        for (char *name = ldap_first_attribute(client.handle, entry, &ber); name;
             name = ldap_next_attribute(client.handle, entry, ber)) {
            const std::string attribute = Lower(name);
            if (struct berval **values = ldap_get_values_len(client.handle, entry, name)) {
                for (struct berval **value = values; *value; ++value) {
                    // Built from the length, since a berval is counted data and need not end in a
                    // zero.
                    const std::string text((*value)->bv_val, (*value)->bv_len);
                    if (attribute == "memberof") {
                        read.groups.push_back(text);
                    } else if (attribute == "qmpolicy") {
                        // The value has three fields split by number signs, the target in the
                        // middle and the class last. In x#CN=A#B the signs are at 1 and 6, so the
                        // target is the 4 characters from 2 and the class is B. The pair stores
                        // the class first.
                        const size_t first = text.find('#'), second = text.find('#', first + 1);
                        read.references.emplace_back(text.substr(second + 1),
                                                     text.substr(first + 1, second - first - 1));
                    }
                }
                ldap_value_free_len(values);
            }
            // libldap allocates the attribute name, the value array and the BerElement separately,
            // and each has its own release call. The BerElement drives ldap_next_attribute, so it
            // may go only after the loop; the 0 leaves alone the buffer that belongs to the
            // message.
            ldap_memfree(name);
        }
        if (ber) ber_free(ber, 0);
        entries.push_back(std::move(read));
    }
    ldap_msgfree(result);
    return true;
}

// Returns how many searches the lookup took, or -1 if one failed. The policy itself is not picked
// out or compared; the function reproduces the reads of a lookup, not its answer.
int RawLookup(RawClient &client, const Lookup &lookup)
{
    const std::string package = Narrow(lookup.package), policy = Narrow(lookup.policy);
    std::set<std::string> read;
    std::vector<std::string> round;
    // Queues a DN for the next round unless this lookup has already asked for it. The comparison
    // ignores ASCII case because DNs from memberOf and DNs built by DnOfName can differ in it;
    // without that, an entry could be fetched twice and the baseline would look slower than it
    // need be.
    auto want = [&](const std::string &dn) {
        if (read.insert(Lower(dn)).second) round.push_back(dn);
    };
    const std::string object = Narrow(lookup.object);
    // Takes the object and then the rest of the name after each dot: CN=A.OU=B.O=C queues itself,
    // OU=B.O=C and O=C. The update moves past the dot, or leaves npos alone so that the loop ends.
    for (size_t at = 0; at != std::string::npos; at = object.find('.', at), at = at == std::string::npos ? at : at + 1)
        want(DnOfName(object.substr(at), client.root));
    std::vector<RawEntry> entries;
    int rounds = 0;
    // A generated workstation takes three rounds: 5 entries (itself and four containers), then 7
    // (two groups and five packages), then 2 (the groups' shared package and the printer). A round
    // that queues nothing new ends the lookup early.
    for (int step = 0; step < 4 && !round.empty(); ++step) {
        std::vector<RawEntry> got;
        if (!RawRound(client, round, got)) return -1;
        ++rounds;
        round.clear();
        for (const RawEntry &entry : got) {
            // Memberships are followed from the first round alone, so groups of groups are not
            // read.
            if (step == 0)
                for (const std::string &group : entry.groups) want(group);
            for (const auto &[class_name, target] : entry.references)
                if (class_name == package && step < 2) want(DnOfName(target, client.root));
        }
        entries.insert(entries.end(), got.begin(), got.end());
        // The policy targets join the same round as the groups' packages, which saves a round
        // trip. They are taken from the entries read so far, so a policy named only in a package
        // fetched in that next round is not read.
        if (step == 1 && client.reads_policy_target)
            for (const RawEntry &entry : entries)
                for (const auto &[class_name, target] : entry.references)
                    if (class_name == policy) want(DnOfName(target, client.root));
    }
    return rounds;
}

void RunRaw(benchmark::State &state, const Workload *workload, RawClient *client)
{
    size_t next = 0;
    int64_t lookups = 0, rounds = 0;
    for (auto _ : state) {
        const int made = RawLookup(*client, workload->lookups[next++ % workload->lookups.size()]);
        if (made < 0) {
            // A skipped run must leave the loop at once. The library marks it as failed, and
            // SummaryReporter then leaves it out of the summary.
            state.SkipWithError("raw client: a search failed");
            break;
        }
        rounds += made;
        ++lookups;
    }
    state.SetItemsProcessed(lookups);
    const double count = lookups ? static_cast<double>(lookups) : 1;
    // Each round is exactly one search, so both counters get the same figure. Their names match
    // those in RunLookups, because SummaryReporter finds them by name.
    state.counters["round_trips_per_lookup"] = static_cast<double>(rounds) / count;
    state.counters["requests_per_lookup"] = static_cast<double>(rounds) / count;
}

// Takes the server, the reader's DN and the password file from the environment that RunParent
// prepares. A missing setting or a failed bind gives false, and RunStore then stops before
// measuring.
bool OpenRaw(RawClient &client, const std::string &tree)
{
    const char *uri = std::getenv("QM_BENCH_URI");
    const char *bind_dn = std::getenv("QM_BENCH_BIND_DN");
    const char *password_file = std::getenv("QM_BENCH_PASSWORD_FILE");
    if (!uri || !bind_dn || !password_file) return false;
    std::ifstream file(password_file);
    std::string password;
    // Takes the first line without its line break, which would otherwise become part of the
    // password.
    std::getline(file, password);
    if (ldap_initialize(&client.handle, uri) != LDAP_SUCCESS) return false;
    // Has to be set before the bind, since libldap starts a handle with protocol version 2 unless
    // told otherwise.
    const int version = LDAP_VERSION3;
    ldap_set_option(client.handle, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct berval credentials;
    credentials.bv_len = password.size();
    credentials.bv_val = password.data();
    if (ldap_sasl_bind_s(client.handle, bind_dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr) !=
        LDAP_SUCCESS)
        return false;
    // The same base, ou=bench,o=qmtest, that RunParent puts into QM_DIRECTORY. The two must agree,
    // or this client would search where the store has written nothing.
    client.root = "qmTreeName=" + tree + ",ou=bench,o=qmtest";
    return true;
}

// 10,000 groups and one object that is a member of every one of them (in
// an order of their own), and 10,000 objects, each in a group of its own.
std::string GroupsDirectory(bool one_member)
{
    constexpr int kCount = 10000;
    std::string objects = Object("O=Corp", "", true);
    std::string groups;
    for (int g = 0; g < kCount; ++g) {
        // 7919 has no factor in common with 10,000, so the products run through each number below
        // 10,000 exactly once, out of order: G0, G7919, G5838 and so on. The groups are therefore
        // distinct, and the largest product, about 79 million, fits an int.
        const std::string group = "CN=G" + std::to_string((g * 7919) % kCount) + ".OU=Groups.O=Corp";
        objects += Object(group, "");
        if (one_member) {
            groups += std::string(groups.empty() ? "" : ", ") + Quoted(group);
        } else {
            objects += Object("CN=M" + std::to_string(g) + ".OU=Members.O=Corp",
                                       "\"Group Membership\": { \"syntax\": 1, \"values\": [" + Quoted(group) + "] }");
        }
    }
    // The member comes after the groups it lists. This document has 10,002 objects, the other one
    // 20,001.
    if (one_member)
        objects += Object("CN=M.O=Corp", "\"Group Membership\": { \"syntax\": 1, \"values\": [" + groups + "] }");
    objects.resize(objects.size() - 2); // the last ",\n"
    return "{ \"tree\": \"LOADS\", \"objects\": [" + objects + "] }";
}

// Loads of a document (the tree afresh each time: unloaded between
// iterations, untimed); objects per second.
void RunLoads(benchmark::State &state, const std::string *json)
{
    int64_t objects = 0;
    for (auto _ : state) {
        if (DirSimLoadJson(json->data(), json->size()) != 0) {
            state.SkipWithError(DirSimLastError());
            break;
        }
        objects += static_cast<int64_t>(CountObjects(*json));
        // The tree has to go before the next iteration can load it afresh, and the pause keeps
        // that work out of the measured time.
        state.PauseTiming();
        DirSimUnloadAll();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(objects);
}

// Keeps each run's rate and round trips for the summary of the parent.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(std::string path) : path_(std::move(path)) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Opened for appending because the library calls this once per group of runs, and because
        // the file and LDAP processes write to the same summary one after the other.
        std::ofstream out(path_, std::ios::app);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            // Repeated runs give their median (of repetitions interleaved
            // with the other runs' when random interleaving is on).
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            // With repetitions, the median alone is kept, and single runs and other aggregates are
            // dropped; without them, the one run is kept. Each benchmark thus gives one line.
            if (aggregate ? run.aggregate_name != "median" : run.repetitions > 1) continue;
            auto rate = run.counters.find("items_per_second");
            auto trips = run.counters.find("round_trips_per_lookup");
            auto requests = run.counters.find("requests_per_lookup");
            std::string name = run.benchmark_name();
            // Brings the library's name back to the registered one, which RunParent searches for:
            // sample/ldap/real_time_median becomes sample/ldap, and a load also loses its
            // /iterations:2. The order matters, since /real_time is recognised only at the very
            // end of the name.
            if (aggregate) name.resize(name.size() - std::string("_median").size());
            if (name.size() > 10 && name.compare(name.size() - 10, 10, "/real_time") == 0) name.resize(name.size() - 10);
            const size_t iterations = name.find("/iterations:");
            if (iterations != std::string::npos) name.resize(iterations);
            // RunParent reads these columns back with stream extraction, so the names must contain
            // no spaces and the order must match its Figures. The last column converts CPU time
            // per iteration to microseconds: 5,000 ns / 1e9 * 1e6 = 5.
            out << name << "\t" << (rate != run.counters.end() ? rate->second.value : 0) << "\t"
                << (trips != run.counters.end() ? trips->second.value : 0) << "\t"
                << (requests != run.counters.end() ? requests->second.value : 0) << "\t"
                << run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6 << "\n";
        }
    }

private:
    std::string path_;
};

// The whole run of one store process: a private registry, both directories loaded, answers
// checked, then the benchmarks. Nothing here selects the store; RunParent does that through
// QM_DIRECTORY before this process starts, and the role decides the benchmark names and whether
// the LDAP variants are added.
int RunStore(const std::string &role, int argc, char **argv)
{
    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // X's.
    char folder[] = "/tmp/qm-ldap-bench-registry-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    QMWin32SetRegistryPath((std::string(folder) + "/registry.sqlite").c_str());
    SetSearchPolicy();

    // The registered benchmarks keep plain pointers to these, so they must stay in place until the
    // benchmarks have run.
    static Workload sample, generated, wide;
    std::fprintf(stderr, "ldap_bench (%s store): loading the directories\n", role.c_str());
    if (DirSimLoadFile((kSourceDir + "/examples/corp.json").c_str()) != 0) {
        std::fprintf(stderr, "ldap_bench: %s\n", DirSimLastError());
        return 1;
    }
    sample.expected = "CN=Lab Desktop Policy.OU=Lab.OU=East.OU=Sales.O=Corp";
    sample.lookups.push_back({Wide("CORP"), Wide("CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp"),
                              Wide("Workstation Package"), Wide("Workstation Policy")});
    std::vector<std::string> workstations;
    const std::string json = GeneratedDirectory(workstations);
    if (DirSimLoadJson(json.data(), json.size()) != 0) {
        std::fprintf(stderr, "ldap_bench: %s\n", DirSimLastError());
        return 1;
    }
    std::fprintf(stderr, "ldap_bench (%s store): %zu generated objects\n", role.c_str(), CountObjects(json));
    generated.expected = "CN=Corp Printer.O=Corp";
    // Picks 104 of the 10,000 workstations. The multiplier scatters them, so that neighbouring
    // lookups rarely share lower containers: the first is WS1 under OU=A0, the next index is 97 *
    // 7919 % 10,000 = 8143, which is WS8144 under OU=A8.
    for (size_t i = 0; i < workstations.size(); i += 97)
        generated.lookups.push_back({Wide("GEN"), Wide(workstations[(i * 7919) % workstations.size()]),
                                     Wide("Workstation Package"), Wide("Printer Policy")});
    wide.expected = "CN=Corp Printer.O=Corp";
    for (int w = 0; w < kWide; ++w)
        wide.lookups.push_back({Wide("GEN"), Wide("CN=Wide" + std::to_string(w) + ".OU=Wide.O=Corp"),
                                Wide("Workstation Package"), Wide("Printer Policy")});
    if (!CheckOne(sample) || !CheckOne(generated) || !CheckOne(wide)) return 1;

    const bool ldap = role == "ldap";
    static RawClient raw_sample, raw_generated;
    if (ldap && (!OpenRaw(raw_sample, "CORP") || !OpenRaw(raw_generated, "GEN"))) {
        std::fprintf(stderr, "ldap_bench: the raw client could not bind\n");
        return 1;
    }
    // Real time: a lookup over LDAP mostly waits for the server.
    const std::pair<const char *, Workload *> shapes[] = {{"sample", &sample}, {"generated", &generated}, {"wide", &wide}};
    // The names are built as shape/variant, and RunParent's ratios look them up by exactly these
    // strings. The file process registers one variant per shape, the LDAP process four.
    for (const auto &[shape, workload] : shapes) {
        const std::string prefix = std::string(shape) + "/";
        benchmark::RegisterBenchmark((prefix + role).c_str(), RunLookups, workload, 1u)->UseRealTime();
        if (!ldap) continue;
        benchmark::RegisterBenchmark((prefix + "ldap-per-call").c_str(), RunLookups, workload, 2u)->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "ldap-naive").c_str(), RunLookups, workload, 0u)->UseRealTime();
        // The wide objects live in the GEN tree, so they share that tree's client.
        benchmark::RegisterBenchmark((prefix + "raw-ldap").c_str(), RunRaw, workload,
                                     workload == &sample ? &raw_sample : &raw_generated)
            ->UseRealTime();
    }
    // Last: each load's iteration ends by unloading everything.
    static const std::string one_in_all = GroupsDirectory(true), one_each = GroupsDirectory(false);
    // The count is fixed because a load is long; otherwise the library would choose one to fill
    // its minimum time.
    benchmark::RegisterBenchmark(("load/10000-groups-one-member/" + role).c_str(), RunLoads, &one_in_all)
        ->UseRealTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("load/10000-groups-a-member-each/" + role).c_str(), RunLoads, &one_each)
        ->UseRealTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    // RunParent sets the variable. In a process started by hand with just a role, the summary goes
    // nowhere and the console output remains.
    const char *summary = std::getenv("QM_BENCH_SUMMARY");
    SummaryReporter reporter(summary ? summary : "/dev/null");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The directories are still loaded here if a benchmark filter left out the loads.
    DirSimUnloadAll();
    std::string remove = std::string("rm -rf '") + folder + "'";
    return std::system(remove.c_str()) == 0 ? 0 : 0;
}

// Runs this program again with the same arguments, so benchmark flags reach both children, and
// waits for it. A setting with an equals sign is set, one without is removed. Returns the child's
// exit code, or 1 if a signal ended it.
int RunChild(char **argv, const std::vector<std::string> &environment)
{
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string &setting : environment) {
            // Splits at the first equals sign only, since values such as .../ou=bench,o=qmtest
            // contain more of them.
            const size_t equals = setting.find('=');
            if (equals == std::string::npos)
                unsetenv(setting.c_str());
            else
                setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        execv("/proc/self/exe", argv);
        // Reached only when execv fails. Unlike exit, _exit does not flush the stdio buffers
        // copied from the parent, which would print their contents twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Reads NAME=value lines, split at the first equals sign because DNs contain others. Lines without
// one are skipped, a repeated name keeps its last value, and an unreadable file gives an empty
// map.
std::map<std::string, std::string> ReadFacts(const std::string &path)
{
    std::map<std::string, std::string> facts;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
        if (line.find('=') != std::string::npos) facts[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    return facts;
}

// Starts a server or takes the given one, runs the file child and then the LDAP child, and prints
// the tables from the summary they share. Running them in turn keeps them from competing for the
// machine.
int RunParent(char **argv)
{
    std::string slapd_dir;
    // Records who owns the server: one given through QM_SLAPD_DIR is left running at the end.
    bool started = false;
    if (const char *given = std::getenv("QM_SLAPD_DIR")) {
        slapd_dir = given;
    } else {
        char folder[] = "/tmp/qm-ldap-bench-XXXXXX";
        if (!mkdtemp(folder)) return 1;
        slapd_dir = std::string(folder) + "/slapd";
        const std::string start = "bash '" + kSourceDir + "/scripts/slapd.sh' start '" + slapd_dir + "'";
        if (std::system(start.c_str()) != 0) return 1;
        started = true;
    }
    std::map<std::string, std::string> facts = ReadFacts(slapd_dir + "/env");
    const std::string summary = slapd_dir + "/bench-summary.txt";
    // The children append, so lines from an earlier run in the same directory would otherwise mix
    // with the new ones.
    std::remove(summary.c_str());
    // QM_DIRECTORY has no equals sign and is therefore removed, so a value in the caller's
    // environment cannot turn this child to the LDAP server.
    int status = RunChild(argv, {"QM_BENCH_ROLE=file", "QM_DIRECTORY", "QM_BENCH_SUMMARY=" + summary});
    // The LDAP child runs only after the file child has succeeded; whatever was written to the
    // summary is still printed below.
    if (status == 0) {
        const auto uri = facts.find("QM_SLAPD_URI");
        status = RunChild(argv, {"QM_BENCH_ROLE=ldap",
                                 "QM_DIRECTORY=" + (uri == facts.end() ? std::string() : uri->second) +
                                     "/ou=bench,o=qmtest",
                                 "QM_LDAP_SETTINGS=" + slapd_dir + "/qmutil-ldap.conf",
                                 "QM_BENCH_URI=" + (uri == facts.end() ? std::string() : uri->second),
                                 "QM_BENCH_BIND_DN=" + facts["QM_SLAPD_READER_DN"],
                                 "QM_BENCH_PASSWORD_FILE=" + facts["QM_SLAPD_READER_PASSWORD_FILE"],
                                 "QM_BENCH_SUMMARY=" + summary});
    }
    // The fields stand in the order of the columns that SummaryReporter writes after the name.
    struct Figures {
        double rate = 0, trips = 0, requests = 0, cpu_us = 0;
    };
    std::map<std::string, Figures> results;
    std::ifstream lines(summary);
    std::string name;
    Figures figures;
    while (lines >> name >> figures.rate >> figures.trips >> figures.requests >> figures.cpu_us) results[name] = figures;
    // Comes after the summary has been read, because that file lies inside the server's directory.
    // rmdir removes just an empty folder, so anything slapd.sh leaves there survives.
    if (started) {
        const std::string stop = "bash '" + kSourceDir + "/scripts/slapd.sh' stop '" + slapd_dir + "' >/dev/null";
        if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "ldap_bench: slapd.sh stop failed\n");
        rmdir(slapd_dir.substr(0, slapd_dir.rfind('/')).c_str());
    }
    for (const char *load : {"load/10000-groups-one-member", "load/10000-groups-a-member-each"}) {
        const auto file = results.find(std::string(load) + "/file");
        const auto ldap = results.find(std::string(load) + "/ldap");
        // Needs both stores' figures, so a load that was filtered out or failed prints nothing.
        // The summary holds no object counts, so the document is built again to get one: 10,002
        // objects at 5,001 a second make 2 s a load.
        if (file != results.end() && ldap != results.end() && ldap->second.rate > 0)
            std::printf("%s: file store %.0f objects/s, LDAP store %.0f objects/s (%.2f s a load)\n", load,
                        file->second.rate, ldap->second.rate,
                        static_cast<double>(CountObjects(GroupsDirectory(std::string(load).find("one-member") !=
                                                                         std::string::npos))) /
                            ldap->second.rate);
    }
    bool lookups = false;
    // rfind with position 0 tests for a prefix. If the run held nothing but loads, the lookup
    // tables are left out.
    for (const auto &[run, numbers] : results) lookups = lookups || run.rfind("load/", 0) != 0;
    if (!lookups) return status;
    std::printf("\n%-24s %12s %20s %18s %22s\n", "lookups", "lookups/s", "round trips/lookup", "requests/lookup",
                "client CPU us/lookup");
    for (const auto &[run, numbers] : results)
        if (run.rfind("load/", 0) != 0)
            std::printf("%-24s %12.1f %20.2f %18.2f %22.1f\n", run.c_str(), numbers.rate, numbers.trips,
                        numbers.requests, numbers.cpu_us);
    // A run that is absent counts as rate 0, which ratio below takes as a reason to print no row
    // when it is the divisor.
    auto rate = [&](const std::string &run) {
        const auto found = results.find(run);
        return found == results.end() ? 0.0 : found->second.rate;
    };
    std::printf("\n%-10s %-44s %7s %8s\n", "shape", "ratio (of lookups/s)", "value", "target");
    // Divides the rate of top by that of bottom within one shape. A target of 0 means the row is
    // for information and gets no verdict. The comparison uses the unrounded value: 850 over 1,000
    // lookups/s prints 0.85 and, against 0.9, MISSED.
    auto ratio = [&](const char *shape, const char *what, const char *top, const char *bottom, double target) {
        const double over = rate(std::string(shape) + "/" + bottom);
        if (over <= 0) return;
        const double value = rate(std::string(shape) + "/" + top) / over;
        char goal[32] = "";
        if (target > 0) std::snprintf(goal, sizeof goal, ">= %.1f %s", target, value >= target ? "met" : "MISSED");
        std::printf("%-10s %-44s %7.2f %8s\n", shape, what, value, goal);
    };
    ratio("generated", "per-call store / raw libldap client", "ldap-per-call", "raw-ldap", 0.9);
    ratio("sample", "per-call store / raw libldap client", "ldap-per-call", "raw-ldap", 0.9);
    ratio("wide", "per-call store / raw libldap client", "ldap-per-call", "raw-ldap", 0);
    ratio("generated", "per-call store / naive store", "ldap-per-call", "ldap-naive", 3);
    ratio("sample", "per-call store / naive store", "ldap-per-call", "ldap-naive", 2);
    ratio("wide", "per-call store / naive store", "ldap-per-call", "ldap-naive", 1);
    ratio("generated", "store (kept across calls) / naive store", "ldap", "ldap-naive", 5);
    ratio("sample", "store (kept across calls) / naive store", "ldap", "ldap-naive", 5);
    ratio("wide", "store (kept across calls) / naive store", "ldap", "ldap-naive", 5);
    ratio("generated", "store (kept across calls) / raw libldap client", "ldap", "raw-ldap", 0);
    ratio("sample", "store (kept across calls) / raw libldap client", "ldap", "raw-ldap", 0);
    ratio("wide", "store (kept across calls) / raw libldap client", "ldap", "raw-ldap", 0);
    // The children's status alone; a missed target shows in the table but does not fail the run.
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // RunParent sets this variable for the processes it starts. It is what keeps a child from
    // becoming a parent again and starting children without end.
    const char *role = std::getenv("QM_BENCH_ROLE");
    if (!role) return RunParent(argv);
    return RunStore(role, argc, argv);
}
