// Lookups over the file store and over an LDAP server, on the shapes of
// real organisations, in the same run: the sample directory; a generated
// tree of more than 10,000 objects (a workstation four containers deep in
// two groups); the wide object (in 50 groups of about 400 members each);
// and an organisation's tree at two sizes, 1,000 and 100,000 workstations
// (groups of 100 and 10,000 members, the measured objects in 20 of them).
// The LDAP store runs as it is (entries kept across calls while the
// server's contextCSN holds), with its per-call cache alone, and naive (one
// search per read), against the best client (below), the baseline. Each
// store runs in a process of its own (a process chooses its store once):
// the program starts itself twice, then prints lookups per second, round
// trips, requests and the client's and the server's CPU time per lookup
// side by side, and the ratios.
//
//   ldap_bench [--benchmark_min_time=...]   a private slapd of its own
//   QM_TEST_SERVER_ENV=DIR/env ldap_bench   the server that env file names
//                                           (slapd.sh, ds389.sh, ...)
//   QM_SLAPD_DIR=DIR ldap_bench             the server of DIR/env
//
// The organisation's trees are loaded into the server once (ldapmodify
// with the store's LDIF) and kept there: a server that holds them from an
// earlier run is used as it is.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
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

constexpr int kTopContainers = 10, kPerContainer = 10, kWorkstationsPerLeaf = 10, kGroups = 50, kWide = 10,
              kWideMembers = 400;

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

// The values of a "Group Membership" (names already quoted, with commas).
std::string Membership(const std::string &quoted_names)
{
    return "\"Group Membership\": { \"syntax\": 1, \"values\": [" + quoted_names + "] }";
}

// What the generated trees are made of: O=Corp, whose package holds the
// printer policy that the lookups find, the packages the other places
// refer to (each to a workstation policy only), groups that refer to the
// group package, and containers with a package each.
class TreeWriter {
public:
    static constexpr const char *kPackageClass = "Workstation Package";

    TreeWriter()
    {
        objects_ += Object("O=Corp", PolicyTo({Reference("CN=Corp Package.O=Packages", kPackageClass)}), true);
        objects_ += Object("CN=Corp Package.O=Packages",
                           PolicyTo({Reference("CN=Desktop.O=Corp", "Workstation Policy"),
                                     Reference("CN=Corp Printer.O=Corp", "Printer Policy")}));
        objects_ += Object("CN=Corp Printer.O=Corp", "\"Model\": \"Laser\"");
        objects_ += Object("CN=Desktop.O=Corp", "\"Model\": \"Any\"");
        objects_ += Object("CN=WS Package.O=Packages", DesktopOnly());
        objects_ += Object("CN=Group Package.O=Packages", DesktopOnly());
    }
    // count groups CN=<prefix><g>.<container>; their names, quoted, as a
    // list for a "Group Membership".
    std::string Groups(const std::string &prefix, const std::string &container, int count)
    {
        std::string names;
        for (int g = 0; g < count; ++g) {
            const std::string group = "CN=" + prefix + std::to_string(g) + "." + container;
            objects_ += Object(group, PolicyTo({Reference("CN=Group Package.O=Packages", kPackageClass)}));
            names += std::string(g ? ", " : "") + Quoted(group);
        }
        return names;
    }
    void Container(const std::string &name)
    {
        const std::string package = "CN=P" + std::to_string(++packages_) + ".O=Packages";
        objects_ += Object(name, PolicyTo({Reference(package, kPackageClass)}));
        objects_ += Object(package, DesktopOnly());
    }
    // A workstation or user object: the workstation package, and its groups.
    void Member(const std::string &name, const std::string &quoted_groups)
    {
        objects_ += Object(name, PolicyTo({Reference("CN=WS Package.O=Packages", kPackageClass)}) + ", " +
                                     Membership(quoted_groups));
    }
    void Add(const std::string &object) { objects_ += object; }
    // The containers 10 + 100 + 1,000 below O=Corp; leaf(a, b, c, name) for
    // each of the lowest.
    template <class Leaf>
    void Containers(Leaf leaf)
    {
        for (int a = 0; a < kTopContainers; ++a) {
            const std::string level_a = "OU=A" + std::to_string(a) + ".O=Corp";
            Container(level_a);
            for (int b = 0; b < kPerContainer; ++b) {
                const std::string level_b = "OU=B" + std::to_string(b) + "." + level_a;
                Container(level_b);
                for (int c = 0; c < kPerContainer; ++c) {
                    const std::string name = "OU=C" + std::to_string(c) + "." + level_b;
                    Container(name);
                    leaf(a, b, c, name);
                }
            }
        }
    }
    const std::string &Objects() const { return objects_; }
    std::string Document(const std::string &tree) const
    {
        return "{ \"tree\": \"" + tree + "\", \"objects\": [\n" + objects_.substr(0, objects_.size() - 2) + "\n] }\n";
    }

private:
    static std::string DesktopOnly() { return PolicyTo({Reference("CN=Desktop.O=Corp", "Workstation Policy")}); }
    std::string objects_;
    int packages_ = 0;
};

std::string GroupName(int g)
{
    return Quoted("CN=G" + std::to_string(g) + ".OU=Groups.O=Corp");
}

// The tree GEN: O=Corp, 10 + 100 + 1,000 containers below it, ten
// workstations in each of the lowest, each in two of 50 groups, a package
// per container; and the wide shape: objects in 50 groups of their own,
// each of about 400 members (the wide objects and 400 others in every one
// of them), in a container right below the top one.
std::string GeneratedDirectory(std::vector<std::string> &workstations)
{
    TreeWriter tree;
    tree.Groups("G", "OU=Groups.O=Corp", kGroups);
    int workstation = 0;
    tree.Containers([&](int a, int b, int c, const std::string &) {
        for (int w = 0; w < kWorkstationsPerLeaf; ++w) {
            const std::string name = WorkstationName(a, b, c, ++workstation);
            workstations.push_back(name);
            const int first = workstation % kGroups, second = (workstation * 7 + 3) % kGroups;
            tree.Member(name, GroupName(first) + ", " + GroupName(second == first ? (first + 1) % kGroups : second));
        }
    });
    tree.Container("OU=Wide.O=Corp");
    const std::string wide_groups = tree.Groups("W", "OU=Wide Groups.O=Corp", kGroups);
    for (int m = 0; m < kWideMembers; ++m)
        tree.Add(Object("CN=Member" + std::to_string(m) + ".OU=Wide.O=Corp", Membership(wide_groups)));
    for (int w = 0; w < kWide; ++w) tree.Member("CN=Wide" + std::to_string(w) + ".OU=Wide.O=Corp", wide_groups);
    return tree.Document("GEN");
}

// The trees of an organisation at two sizes, ORG1K and ORG100K: the
// containers of GEN, `per_leaf` workstations in each of the lowest (1,000
// or 100,000), each workstation in 2 of 20 groups (groups of 100 or 10,000
// members), and the measured objects: one in each of ten of the lowest
// containers, each in all 20 groups. The last object, CN=Loaded
// <fingerprint>.O=Corp, tells a later run that the whole tree is in the
// server already.
constexpr int kOrgGroups = 20, kOrgMeasured = 10;

std::string OrgDirectory(const std::string &tree_name, int per_leaf, std::vector<std::string> &measured)
{
    TreeWriter tree;
    const std::string all_groups = tree.Groups("G", "OU=Groups.O=Corp", kOrgGroups);
    int workstation = 0;
    tree.Containers([&](int a, int b, int c, const std::string &leaf) {
        for (int w = 0; w < per_leaf; ++w, ++workstation) {
            const int first = workstation % kOrgGroups;
            const int second = (first + 1 + (workstation / kOrgGroups) % (kOrgGroups - 1)) % kOrgGroups;
            tree.Member("CN=WS" + std::to_string(workstation) + "." + leaf,
                        GroupName(first) + ", " + GroupName(second));
        }
        const int leaf_number = (a * kPerContainer + b) * kPerContainer + c;
        if (leaf_number % (kTopContainers * kPerContainer * kPerContainer / kOrgMeasured) == 7) {
            measured.push_back("CN=M" + std::to_string(measured.size()) + "." + leaf);
            tree.Member(measured.back(), all_groups);
        }
    });
    const std::string fingerprint = std::to_string(std::hash<std::string>()(tree.Objects()) % 1000000007u);
    tree.Add(Object("CN=Loaded " + fingerprint + ".O=Corp", ""));
    return tree.Document(tree_name);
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

// The server's CPU time so far, in microseconds: the sum over its threads
// (/proc/PID/task/*/schedstat), when QM_BENCH_SERVER_PID names a process
// of this machine (the servers here are on loopback); -1 otherwise.
double ServerCpuMicroseconds()
{
    static const char *pid = std::getenv("QM_BENCH_SERVER_PID");
    if (!pid || !*pid) return -1;
    const std::string tasks = std::string("/proc/") + pid + "/task";
    DIR *folder = opendir(tasks.c_str());
    if (!folder) return -1;
    double total = 0;
    while (const struct dirent *task = readdir(folder)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + task->d_name + "/schedstat");
        double on_cpu_ns = 0;
        if (stat >> on_cpu_ns) total += on_cpu_ns / 1e3;
    }
    closedir(folder);
    return total;
}

// Counts the server's CPU time over a run, per lookup.
class ServerCpu {
public:
    ServerCpu() : start_(ServerCpuMicroseconds()) {}
    void Report(benchmark::State &state, int64_t lookups) const
    {
        const double now = ServerCpuMicroseconds();
        if (start_ >= 0 && now >= 0 && lookups > 0)
            state.counters["server_cpu_us_per_lookup"] = (now - start_) / static_cast<double>(lookups);
    }

private:
    double start_;
};

// mode: DirSimLdapSetCaching's (1 as it is, 2 the per-call cache alone,
// 0 naive).
void RunLookups(benchmark::State &state, const Workload *workload, uint32_t mode)
{
    DirSimLdapSetCaching(mode);
    QMWCHAR out[257];
    size_t next = 0;
    const uint32_t trips_before = DirSimLdapRoundTrips(), requests_before = DirSimLdapRequests();
    int64_t lookups = 0;
    const ServerCpu server;
    for (auto _ : state) {
        const Lookup &lookup = workload->lookups[next++ % workload->lookups.size()];
        const int32_t code = QMGetAssociatedObject(0, lookup.tree.c_str(), SEARCH_SCOPE_WORKSTATION,
                                                   lookup.object.c_str(), lookup.package.c_str(),
                                                   lookup.policy.c_str(), out);
        benchmark::DoNotOptimize(code);
        ++lookups;
    }
    state.SetItemsProcessed(lookups);
    const double count = lookups ? static_cast<double>(lookups) : 1;
    state.counters["round_trips_per_lookup"] = static_cast<double>(DirSimLdapRoundTrips() - trips_before) / count;
    state.counters["requests_per_lookup"] = static_cast<double>(DirSimLdapRequests() - requests_before) / count;
    server.Report(state, lookups);
    DirSimLdapSetCaching(1);
}

// ------------------------------------------------------ the best client
//
// The baseline: the fastest client for the same answers that libldap
// allows, on one bound connection. It walks as the lookup does (the object,
// its groups in their order, its containers up to the top; the first place
// whose package of the class refers to a policy of the class gives the
// answer, the policy's name as the directory spells it), and reads in
// waves: each wave is one search for every entry that the entries read so
// far show to be needed and not asked for yet,
// (|(entryDN=dn1)(entryDN=dn2)...), sent asynchronously the moment the
// wave before it is in, its entries decoded as they arrive; only the
// attributes the lookup reads are asked for (qmPolicy, memberOf, qmName:
// never a group's member values). A place after one whose policy is found
// is not read, and the walk ends as soon as its answer is settled.
//
// Why nothing faster gives the same answers: every place's package is named
// only in the place's entry, and every policy only in its package's, so a
// cold lookup needs at least three dependent rounds: the places (object,
// containers and groups), then their packages, then the policy that names
// the answer (its spelling). On a server whose memberOf lists the direct
// groups (OpenLDAP's overlay, Active Directory's back link) the groups are
// known only once the object is read, so a group's package and policy come
// a round later, where the walk must reach them; 389 Directory Server's
// memberOf lists nested groups as well, and the direct ones come from a
// (member=<dn>) search sent beside the first wave. Active Directory has no
// entryDN: distinguishedName takes its place. What a store can save beyond
// this is rounds already answered, by keeping entries across calls while
// the server shows no change: one round, warm.
enum class ServerKind { kOpenLdap, k389, kActiveDirectory };

ServerKind KindOfProfile(const std::string &profile)
{
    const std::string folded = qmcommon::FoldedAscii(profile);
    if (folded == "389") return ServerKind::k389;
    if (folded == "ad" || folded == "samba" || folded == "samba-ad") return ServerKind::kActiveDirectory;
    return ServerKind::kOpenLdap;
}

struct BestClient {
    LDAP *handle = nullptr;
    std::string root; // the tree's root DN
    ServerKind kind = ServerKind::kOpenLdap;
    bool base_reads = false; // a wave as one base search a DN, all sent at once
    // 389: the direct groups' search on a connection of its own (389 holds
    // back a second request outstanding on one connection for milliseconds).
    LDAP *groups_handle = nullptr;
};

std::string Lower(std::string text)
{
    return qmcommon::FoldedAscii(std::move(text));
}

// A DN value for a filter (RFC 4515).
std::string EscapedForFilter(const std::string &value)
{
    std::string out;
    for (char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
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

// One DM:Policy value, FLAGS#TARGET#CLASS ("\#" is '#', "\\" is '\', a
// field of "\-" is absent).
struct PolicyRef {
    uint32_t flags = 0;
    std::string target, class_name;
};

bool ParseReference(const std::string &text, PolicyRef &out)
{
    std::string fields[3];
    bool absent[3] = {false, false, false};
    size_t field = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#' && field < 2) {
            ++field;
        } else if (c == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            if (next == '-' && field > 0 && fields[field].empty()) absent[field] = true;
            else fields[field] += next;
        } else {
            fields[field] += c;
        }
    }
    if (field != 2) return false;
    out.flags = static_cast<uint32_t>(std::strtoul(fields[0].c_str(), nullptr, 10));
    out.target = absent[1] ? std::string() : fields[1];
    out.class_name = absent[2] ? std::string() : fields[2];
    return true;
}

// What one lookup knows of an entry it asked for.
struct KnownEntry {
    bool answered = false; // its wave is in (found or not)
    bool found = false;
    std::string name; // qmName
    std::vector<PolicyRef> references;
    std::vector<std::string> groups; // memberOf, DNs
};

struct LookupReads {
    std::unordered_map<std::string, KnownEntry> entries; // by lowercased DN
    std::vector<std::string> direct_groups; // 389: from (member=<dn>)
    bool direct_groups_in = false;
    int rounds = 0, requests = 0;
};

const char *const kReadAttributes[] = {"qmPolicy", "memberOf", "qmName", nullptr};

void Decode(LDAP *handle, LDAPMessage *entry, KnownEntry &known)
{
    known.found = true;
    BerElement *ber = nullptr;
    for (char *name = ldap_first_attribute(handle, entry, &ber); name; name = ldap_next_attribute(handle, entry, ber)) {
        if (struct berval **values = ldap_get_values_len(handle, entry, name)) {
            const bool policy = strcasecmp(name, "qmPolicy") == 0, member_of = strcasecmp(name, "memberOf") == 0,
                       own_name = strcasecmp(name, "qmName") == 0;
            for (struct berval **value = values; *value; ++value) {
                std::string text((*value)->bv_val, (*value)->bv_len);
                PolicyRef reference;
                if (policy && ParseReference(text, reference)) known.references.push_back(std::move(reference));
                else if (member_of) known.groups.push_back(std::move(text));
                else if (own_name) known.name = std::move(text);
            }
            ldap_value_free_len(values);
        }
        ldap_memfree(name);
    }
    if (ber) ber_free(ber, 0);
}

// Takes the answers to the requests `waiting` of one connection, every
// entry decoded as it arrives; the entries of `groups_id` are the object's
// direct groups.
bool Drain(LDAP *handle, std::vector<int> &waiting, int groups_id, LookupReads &reads)
{
    struct timeval limit = {20, 0};
    while (!waiting.empty()) {
        LDAPMessage *message = nullptr;
        const int type = ldap_result(handle, LDAP_RES_ANY, LDAP_MSG_ONE, &limit, &message);
        if (type <= 0) return false;
        const int id = ldap_msgid(message);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            if (char *dn = ldap_get_dn(handle, message)) {
                KnownEntry &known = reads.entries[Lower(dn)];
                known.answered = true;
                Decode(handle, message, known);
                if (id == groups_id) reads.direct_groups.push_back(dn);
                ldap_memfree(dn);
            }
        } else if (type == LDAP_RES_SEARCH_RESULT) {
            int code = LDAP_OTHER;
            ldap_parse_result(handle, message, &code, nullptr, nullptr, nullptr, nullptr, 0);
            if (code != LDAP_SUCCESS && code != LDAP_NO_SUCH_OBJECT) {
                ldap_msgfree(message);
                return false;
            }
            waiting.erase(std::find(waiting.begin(), waiting.end(), id));
            if (id == groups_id) reads.direct_groups_in = true;
        }
        ldap_msgfree(message);
    }
    return true;
}

// One wave: a search by DN for `dns` (and, on 389, the object's direct
// groups beside it, on the second connection), sent at once.
bool RunWave(BestClient &client, const std::vector<std::string> &dns, const std::string *groups_of,
             LookupReads &reads)
{
    std::vector<int> waiting, waiting_groups;
    char **attributes = const_cast<char **>(kReadAttributes);
    if (client.base_reads) {
        for (const std::string &dn : dns) {
            int id = 0;
            if (ldap_search_ext(client.handle, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                                nullptr, nullptr, 0, &id) != LDAP_SUCCESS)
                return false;
            waiting.push_back(id);
        }
    } else if (!dns.empty()) {
        const char *by = client.kind == ServerKind::kActiveDirectory ? "distinguishedName" : "entryDN";
        std::string filter = dns.size() > 1 ? "(|" : "";
        for (const std::string &dn : dns) filter += std::string("(") + by + "=" + EscapedForFilter(dn) + ")";
        if (dns.size() > 1) filter += ")";
        int id = 0;
        if (ldap_search_ext(client.handle, client.root.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attributes, 0,
                            nullptr, nullptr, nullptr, 0, &id) != LDAP_SUCCESS)
            return false;
        waiting.push_back(id);
    }
    int groups_id = -1;
    LDAP *groups_handle = client.groups_handle ? client.groups_handle : client.handle;
    if (groups_of) {
        const std::string filter = "(member=" + EscapedForFilter(*groups_of) + ")";
        if (ldap_search_ext(groups_handle, client.root.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attributes, 0,
                            nullptr, nullptr, nullptr, 0, &groups_id) != LDAP_SUCCESS)
            return false;
        (groups_handle == client.handle ? waiting : waiting_groups).push_back(groups_id);
    }
    reads.requests += static_cast<int>(waiting.size() + waiting_groups.size());
    ++reads.rounds;
    if (!Drain(client.handle, waiting, groups_id, reads) || !Drain(groups_handle, waiting_groups, groups_id, reads))
        return false;
    for (const std::string &dn : dns) reads.entries[Lower(dn)].answered = true; // not found is an answer
    return true;
}

// The walk over what is known. Returns true with the answer when it is
// settled (found, or nothing can be found); otherwise the DNs that the
// next wave must read.
bool Settle(const BestClient &client, const Lookup &lookup, LookupReads &reads, std::vector<std::string> &wanted,
            std::string &answer, bool &found)
{
    const std::string package_class = Narrow(lookup.package), policy_class = Narrow(lookup.policy);
    const std::string object = Narrow(lookup.object);
    const std::string object_dn = DnOfName(object, client.root);
    wanted.clear();
    std::set<std::string> asked;
    auto want = [&](const std::string &dn) {
        const std::string key = Lower(dn);
        if (reads.entries.count(key) || !asked.insert(key).second) return;
        wanted.push_back(dn);
    };
    auto known = [&](const std::string &dn) -> const KnownEntry * {
        const auto at = reads.entries.find(Lower(dn));
        return at == reads.entries.end() || !at->second.answered ? nullptr : &at->second;
    };
    // A place is open while an entry it needs is not read, gives nothing,
    // or yields a policy (the answer, once its name is read and every
    // place before it gives nothing).
    enum class Place { kOpen, kNothing, kYields };
    bool all_before_settled = true;
    auto place = [&](const std::string &dn) {
        const KnownEntry *entry = known(dn);
        if (!entry) {
            want(dn);
            return Place::kOpen;
        }
        std::string package;
        for (const PolicyRef &reference : entry->references) // the last match stands
            if (!reference.class_name.empty() && qmcommon::EqualFoldedAscii(reference.class_name, package_class))
                package = reference.target;
        if (package.empty()) return Place::kNothing;
        const std::string package_dn = DnOfName(package, client.root);
        const KnownEntry *read = known(package_dn);
        if (!read) {
            want(package_dn);
            return Place::kOpen;
        }
        for (const PolicyRef &reference : read->references) {
            if (reference.class_name.empty() || (reference.flags & 1) == 0 ||
                !qmcommon::EqualFoldedAscii(reference.class_name, policy_class) || reference.target.empty())
                continue;
            const std::string target_dn = DnOfName(reference.target, client.root);
            const KnownEntry *target = known(target_dn);
            if (!target) {
                want(target_dn);
                return Place::kYields;
            }
            if (all_before_settled) {
                answer = target->found && !target->name.empty() ? target->name : reference.target;
                found = true;
            }
            return Place::kYields;
        }
        return Place::kNothing;
    };
    auto visit = [&](const std::string &dn) {
        const Place result = place(dn);
        if (result == Place::kOpen) all_before_settled = false;
        return result == Place::kYields;
    };
    found = false;
    // The object and its groups for a leaf (CN=...) only; the climb starts
    // at the parent of a leaf, at the object itself otherwise.
    const bool leaf = object.size() >= 3 && (object[0] == 'C' || object[0] == 'c') &&
                      (object[1] == 'N' || object[1] == 'n') && object[2] == '=';
    if (leaf && visit(object_dn)) return found;
    // The groups: memberOf of the object, or (389) its direct groups.
    const KnownEntry *entry = known(object_dn);
    if (leaf && client.kind == ServerKind::k389) {
        if (!reads.direct_groups_in) all_before_settled = false;
        for (const std::string &group : reads.direct_groups)
            if (visit(group)) return found;
    } else if (leaf && !entry) {
        all_before_settled = false;
    } else if (leaf) {
        for (const std::string &group : entry->groups)
            if (visit(group)) return found;
    }
    if (!leaf && visit(object_dn)) return found;
    for (size_t dot = object.find('.'); dot != std::string::npos; dot = object.find('.', dot + 1))
        if (visit(DnOfName(object.substr(dot + 1), client.root))) return found;
    return all_before_settled; // nothing is found anywhere
}

// One lookup; the answer, or an empty string when nothing was found; false
// when a search failed.
bool BestLookup(BestClient &client, const Lookup &lookup, std::string &answer, int &rounds, int &requests)
{
    LookupReads reads;
    std::vector<std::string> wanted;
    bool found = false;
    const std::string object_dn = DnOfName(Narrow(lookup.object), client.root);
    bool first = true;
    answer.clear();
    for (int wave = 0; wave < 16; ++wave) {
        if (Settle(client, lookup, reads, wanted, answer, found)) break;
        if (wanted.empty() && !first) break;
        const bool groups_beside = first && client.kind == ServerKind::k389;
        if (!RunWave(client, wanted, groups_beside ? &object_dn : nullptr, reads)) return false;
        first = false;
    }
    if (!found) answer.clear();
    rounds = reads.rounds;
    requests = reads.requests;
    return true;
}

bool CheckBest(BestClient &client, const Workload &workload)
{
    for (size_t i = 0; i < workload.lookups.size() && i < 20; ++i) {
        std::string answer;
        int rounds = 0, requests = 0;
        if (!BestLookup(client, workload.lookups[i], answer, rounds, requests) || answer != workload.expected) {
            std::fprintf(stderr, "ldap_bench: the best client's lookup %zu gave \"%s\", not \"%s\"\n", i,
                         answer.c_str(), workload.expected.c_str());
            return false;
        }
    }
    return true;
}

void RunBest(benchmark::State &state, const Workload *workload, BestClient *client)
{
    size_t next = 0;
    int64_t lookups = 0, rounds = 0, requests = 0;
    std::string answer;
    const ServerCpu server;
    for (auto _ : state) {
        int made = 0, sent = 0;
        if (!BestLookup(*client, workload->lookups[next++ % workload->lookups.size()], answer, made, sent)) {
            state.SkipWithError("best client: a search failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
        rounds += made;
        requests += sent;
        ++lookups;
    }
    state.SetItemsProcessed(lookups);
    const double count = lookups ? static_cast<double>(lookups) : 1;
    state.counters["round_trips_per_lookup"] = static_cast<double>(rounds) / count;
    state.counters["requests_per_lookup"] = static_cast<double>(requests) / count;
    server.Report(state, lookups);
}

// A connection bound with the reading bind, its requests sent at once.
LDAP *BoundConnection()
{
    const char *uri = std::getenv("QM_BENCH_URI");
    const char *bind_dn = std::getenv("QM_BENCH_BIND_DN");
    const char *password_file = std::getenv("QM_BENCH_PASSWORD_FILE");
    if (!uri || !bind_dn || !password_file) return nullptr;
    std::ifstream file(password_file);
    std::string password;
    std::getline(file, password);
    LDAP *handle = nullptr;
    if (ldap_initialize(&handle, uri) != LDAP_SUCCESS) return nullptr;
    const int version = LDAP_VERSION3;
    ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct berval credentials;
    credentials.bv_len = password.size();
    credentials.bv_val = password.data();
    if (ldap_sasl_bind_s(handle, bind_dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr) != LDAP_SUCCESS) {
        ldap_unbind_ext_s(handle, nullptr, nullptr);
        return nullptr;
    }
    // Requests go out the moment they are made: Nagle's algorithm would
    // hold a wave's second request until the server acknowledged the first.
    int socket = -1;
    if (ldap_get_option(handle, LDAP_OPT_DESC, &socket) == LDAP_OPT_SUCCESS && socket >= 0) {
        const int on = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return handle;
}

bool OpenBest(BestClient &client, const std::string &tree)
{
    const char *base = std::getenv("QM_BENCH_BASE");
    const char *profile = std::getenv("QM_BENCH_PROFILE");
    if (!base) return false;
    client.handle = BoundConnection();
    if (!client.handle) return false;
    client.root = "qmTreeName=" + tree + "," + base;
    client.kind = KindOfProfile(profile ? profile : "");
    // Where the server answers a search by many DNs more slowly than as
    // many base searches, a wave is base searches (QM_BENCH_BEST_READS=base;
    // "or" the one search).
    const char *reads = std::getenv("QM_BENCH_BEST_READS");
    client.base_reads = reads && std::string(reads) == "base";
    if (client.kind == ServerKind::k389) {
        client.groups_handle = BoundConnection();
        if (!client.groups_handle) return false;
    }
    return true;
}

// True when the server holds an entry of that DN (the best client's bind).
bool EntryThere(BestClient &client, const std::string &dn)
{
    char none[] = "1.1";
    char *attributes[] = {none, nullptr};
    LDAPMessage *result = nullptr;
    const int code = ldap_search_ext_s(client.handle, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                                       nullptr, nullptr, nullptr, 0, &result);
    const bool there = code == LDAP_SUCCESS && result && ldap_count_entries(client.handle, result) > 0;
    if (result) ldap_msgfree(result);
    return there;
}

// A big tree, loaded once into the server with ldapmodify (a server that
// holds it from an earlier run keeps it: its last entry, CN=Loaded
// <fingerprint>, is there): the store's LDIF of the document (entries,
// parents first, and then one modify a membership), with the memberships
// of each group gathered into one modify, so that the server writes each
// group once (a modify a member rewrites a group of 10,000 members 10,000
// times), and the last entry last. A load that stopped half-way is
// finished with ldapmodify -c, which passes over what is there already.
struct LdifParts {
    std::string entries, last_entry, last_dn;
    std::vector<std::string> group_order;
    std::unordered_map<std::string, std::vector<std::string>> members;
    std::string pending; // a record not ended yet
};

void TakeLdifRecord(LdifParts &parts, const std::string &record)
{
    const std::string marker = "\nchangetype: modify\nadd: member\nmember: ";
    const size_t at = record.find(marker);
    if (record.rfind("dn: ", 0) == 0 && at != std::string::npos) {
        const std::string group = record.substr(4, at - 4);
        const size_t from = at + marker.size();
        const std::string member = record.substr(from, record.find('\n', from) - from);
        auto &list = parts.members[group];
        if (list.empty()) parts.group_order.push_back(group);
        list.push_back(member);
    } else if (Lower(record).rfind("dn: cn=loaded ", 0) == 0) {
        parts.last_entry = record + "\n\n";
        parts.last_dn = record.substr(4, record.find('\n') - 4);
    } else if (!record.empty()) {
        parts.entries += record + "\n\n";
    }
}

void CollectLdif(const char *text, size_t length, void *user)
{
    LdifParts &parts = *static_cast<LdifParts *>(user);
    parts.pending.append(text, length);
    for (size_t end; (end = parts.pending.find("\n\n")) != std::string::npos;) {
        std::string record = parts.pending.substr(0, end);
        parts.pending.erase(0, end + 2);
        while (!record.empty() && record[0] == '#') // the header's comment line
            record.erase(0, record.find('\n') == std::string::npos ? record.size() : record.find('\n') + 1);
        TakeLdifRecord(parts, record);
    }
}

std::string ShellQuoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool LoadBigTree(BestClient &client, const std::string &json, const std::string &tree)
{
    const char *base = std::getenv("QM_BENCH_BASE");
    const char *uri = std::getenv("QM_BENCH_URI");
    const char *admin = std::getenv("QM_BENCH_ADMIN_DN");
    const char *admin_password = std::getenv("QM_BENCH_ADMIN_PASSWORD_FILE");
    if (!base || !uri || !admin || !admin_password) return false;
    char folder[] = "/tmp/qm-ldap-bench-ldif-XXXXXX";
    if (!mkdtemp(folder)) return false;
    const std::string document = std::string(folder) + "/tree.json", ldif = std::string(folder) + "/tree.ldif";
    const auto remove_folder = [&] { std::system(("rm -rf " + ShellQuoted(folder)).c_str()); };
    std::ofstream(document) << json;
    LdifParts parts;
    if (DirSimWriteLdif(document.c_str(), base, 1, CollectLdif, &parts) != 0 || parts.last_dn.empty()) {
        std::fprintf(stderr, "ldap_bench: no LDIF of %s: %s\n", tree.c_str(), DirSimLastError());
        remove_folder();
        return false;
    }
    if (EntryThere(client, parts.last_dn)) {
        std::fprintf(stderr, "ldap_bench: %s is in the server already (%s)\n", tree.c_str(), parts.last_dn.c_str());
        remove_folder();
        return true;
    }
    const bool resume = EntryThere(client, "qmTreeName=" + tree + "," + base);
    {
        std::ofstream out(ldif);
        out << parts.entries;
        for (const std::string &group : parts.group_order) {
            out << "dn: " << group << "\nchangetype: modify\nadd: member\n";
            for (const std::string &member : parts.members[group]) out << "member: " << member << "\n";
            out << "-\n\n";
        }
        out << parts.last_entry;
    }
    std::fprintf(stderr, "ldap_bench: loading %s into the server with ldapmodify%s\n", tree.c_str(),
                 resume ? " -c (finishing an earlier load)" : "");
    const auto started = std::chrono::steady_clock::now();
    const std::string command = std::string("ldapmodify -x -H ") + ShellQuoted(uri) + " -D " + ShellQuoted(admin) +
                                " -y " + ShellQuoted(admin_password) + (resume ? " -c" : "") + " -f " +
                                ShellQuoted(ldif) + " > " + ShellQuoted(std::string(folder) + "/ldapmodify.log") +
                                " 2>&1";
    const int status = std::system(command.c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const bool loaded = EntryThere(client, parts.last_dn);
    if (!loaded || (!resume && status != 0)) {
        std::fprintf(stderr, "ldap_bench: ldapmodify did not load %s (status %d); its output:\n", tree.c_str(), status);
        std::system(("tail -n 5 " + ShellQuoted(std::string(folder) + "/ldapmodify.log") + " >&2").c_str());
        remove_folder();
        return false;
    }
    std::fprintf(stderr, "ldap_bench: %s loaded in %.0f s\n", tree.c_str(), seconds);
    remove_folder();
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
        std::ofstream out(path_, std::ios::app);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            // Repeated runs give their median (of repetitions interleaved
            // with the other runs' when random interleaving is on).
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate ? run.aggregate_name != "median" : run.repetitions > 1) continue;
            auto rate = run.counters.find("items_per_second");
            auto trips = run.counters.find("round_trips_per_lookup");
            auto requests = run.counters.find("requests_per_lookup");
            auto server = run.counters.find("server_cpu_us_per_lookup");
            std::string name = run.benchmark_name();
            if (aggregate) name.resize(name.size() - std::string("_median").size());
            if (name.size() > 10 && name.compare(name.size() - 10, 10, "/real_time") == 0) name.resize(name.size() - 10);
            const size_t iterations = name.find("/iterations:");
            if (iterations != std::string::npos) name.resize(iterations);
            out << name << "\t" << (rate != run.counters.end() ? rate->second.value : 0) << "\t"
                << (trips != run.counters.end() ? trips->second.value : 0) << "\t"
                << (requests != run.counters.end() ? requests->second.value : 0) << "\t"
                << run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6 << "\t"
                << (server != run.counters.end() ? server->second.value : 0) << "\n";
        }
    }

private:
    std::string path_;
};

int RunStore(const std::string &role, int argc, char **argv)
{
    char folder[] = "/tmp/qm-ldap-bench-registry-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    QMWin32SetRegistryPath((std::string(folder) + "/registry.sqlite").c_str());
    SetSearchPolicy();

    // Only the trees of the shapes that the benchmark filter selects are
    // loaded (a run of the loads alone loads none of them).
    std::string filter;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_filter=", 0) == 0) filter = argv[i] + 19;
    auto wanted = [&](const char *shape) {
        if (filter.empty() || filter[0] == '-') return true;
        const std::regex selected(filter);
        for (const char *run : {"file", "ldap", "ldap-per-call", "ldap-naive", "best-client"})
            if (std::regex_search(std::string(shape) + "/" + run + "/real_time", selected)) return true;
        return false;
    };
    const bool ldap = role == "ldap";
    static Workload sample, generated, wide, org_small, org_big;
    static BestClient best_sample, best_generated, best_org_small, best_org_big;
    std::fprintf(stderr, "ldap_bench (%s store): loading the directories\n", role.c_str());
    if (wanted("sample")) {
        if (DirSimLoadFile((kSourceDir + "/examples/corp.json").c_str()) != 0) {
            std::fprintf(stderr, "ldap_bench: %s\n", DirSimLastError());
            return 1;
        }
        sample.expected = "CN=Lab Desktop Policy.OU=Lab.OU=East.OU=Sales.O=Corp";
        sample.lookups.push_back({Wide("CORP"), Wide("CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp"),
                                  Wide("Workstation Package"), Wide("Workstation Policy")});
    }
    if (wanted("generated") || wanted("wide")) {
        std::vector<std::string> workstations;
        const std::string json = GeneratedDirectory(workstations);
        if (DirSimLoadJson(json.data(), json.size()) != 0) {
            std::fprintf(stderr, "ldap_bench: %s\n", DirSimLastError());
            return 1;
        }
        std::fprintf(stderr, "ldap_bench (%s store): %zu generated objects\n", role.c_str(), CountObjects(json));
        generated.expected = "CN=Corp Printer.O=Corp";
        for (size_t i = 0; i < workstations.size(); i += 97)
            generated.lookups.push_back({Wide("GEN"), Wide(workstations[(i * 7919) % workstations.size()]),
                                         Wide("Workstation Package"), Wide("Printer Policy")});
        wide.expected = "CN=Corp Printer.O=Corp";
        for (int w = 0; w < kWide; ++w)
            wide.lookups.push_back({Wide("GEN"), Wide("CN=Wide" + std::to_string(w) + ".OU=Wide.O=Corp"),
                                    Wide("Workstation Package"), Wide("Printer Policy")});
    }
    // The organisation's trees: into the file store with the loader, into
    // the server once with ldapmodify.
    const struct {
        const char *shape, *tree;
        int per_leaf;
        Workload *workload;
        BestClient *client;
    } orgs[] = {{"org-1k", "ORG1K", 1, &org_small, &best_org_small},
                {"org-100k", "ORG100K", 100, &org_big, &best_org_big}};
    for (const auto &org : orgs) {
        if (!wanted(org.shape)) continue;
        if (ldap && !OpenBest(*org.client, org.tree)) {
            std::fprintf(stderr, "ldap_bench: the best client could not bind\n");
            return 1;
        }
        std::vector<std::string> measured;
        const std::string json = OrgDirectory(org.tree, org.per_leaf, measured);
        std::fprintf(stderr, "ldap_bench (%s store): %s, %zu objects\n", role.c_str(), org.tree, CountObjects(json));
        if (ldap ? !LoadBigTree(*org.client, json, org.tree) : DirSimLoadJson(json.data(), json.size()) != 0) {
            std::fprintf(stderr, "ldap_bench: %s not loaded: %s\n", org.tree, ldap ? "" : DirSimLastError());
            return 1;
        }
        org.workload->expected = "CN=Corp Printer.O=Corp";
        for (const std::string &name : measured)
            org.workload->lookups.push_back(
                {Wide(org.tree), Wide(name), Wide("Workstation Package"), Wide("Printer Policy")});
    }
    if (ldap && ((wanted("sample") && !OpenBest(best_sample, "CORP")) ||
                 ((wanted("generated") || wanted("wide")) && !OpenBest(best_generated, "GEN")))) {
        std::fprintf(stderr, "ldap_bench: the best client could not bind\n");
        return 1;
    }
    const std::pair<const char *, Workload *> all_shapes[] = {
        {"sample", &sample}, {"generated", &generated}, {"wide", &wide}, {"org-1k", &org_small}, {"org-100k", &org_big}};
    std::vector<std::pair<const char *, Workload *>> shapes;
    for (const auto &shape : all_shapes)
        if (wanted(shape.first)) shapes.push_back(shape);
    // Every store and the best client give the answer the lookup is built
    // for, before anything is timed.
    auto client_of = [&](const Workload *workload) {
        return workload == &sample      ? &best_sample
               : workload == &org_small ? &best_org_small
               : workload == &org_big   ? &best_org_big
                                        : &best_generated;
    };
    for (const auto &[shape, workload] : shapes)
        if (!CheckOne(*workload) || (ldap && !CheckBest(*client_of(workload), *workload))) return 1;
    // Real time: a lookup over LDAP mostly waits for the server.
    for (const auto &[shape, workload] : shapes) {
        const std::string prefix = std::string(shape) + "/";
        benchmark::RegisterBenchmark((prefix + role).c_str(), RunLookups, workload, 1u)->UseRealTime();
        if (!ldap) continue;
        benchmark::RegisterBenchmark((prefix + "ldap-per-call").c_str(), RunLookups, workload, 2u)->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "ldap-naive").c_str(), RunLookups, workload, 0u)->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "best-client").c_str(), RunBest, workload, client_of(workload))
            ->UseRealTime();
    }
    // Last: each load's iteration ends by unloading everything.
    static const std::string one_in_all = GroupsDirectory(true), one_each = GroupsDirectory(false);
    benchmark::RegisterBenchmark(("load/10000-groups-one-member/" + role).c_str(), RunLoads, &one_in_all)
        ->UseRealTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("load/10000-groups-a-member-each/" + role).c_str(), RunLoads, &one_each)
        ->UseRealTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    const char *summary = std::getenv("QM_BENCH_SUMMARY");
    SummaryReporter reporter(summary ? summary : "/dev/null");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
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

// A server's env file: NAME=value lines, a value in single quotes as a
// shell word ('\'' a quote within it).
std::map<std::string, std::string> ReadFacts(const std::string &path)
{
    std::map<std::string, std::string> facts;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1), plain;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] != '\'') {
                plain += value[i];
                continue;
            }
            const size_t close = value.find('\'', i + 1);
            if (close == std::string::npos) break;
            plain += value.substr(i + 1, close - i - 1);
            i = close;
            if (value.compare(i + 1, 3, "\\''") == 0) { // '\'' : a quote, and the word goes on
                plain += '\'';
                i += 2;
            }
        }
        facts[line.substr(0, equals)] = plain;
    }
    return facts;
}

// The server's process id from its pid file (slapd.sh's DIR/slapd.pid,
// ds389.sh's DIR/run/slapd.pid), or nothing.
std::string ServerPid(const std::string &dir)
{
    for (const char *file : {"/slapd.pid", "/run/slapd.pid"}) {
        std::ifstream in(dir + file);
        std::string pid;
        if (in >> pid && pid.find_first_not_of("0123456789") == std::string::npos) return pid;
    }
    return "";
}

struct Figures {
    double rate = 0, trips = 0, requests = 0, cpu_us = 0, server_us = 0;
};

int RunParent(char **argv)
{
    // The server: the one an env file names (QM_TEST_SERVER_ENV, as the
    // tests take it; QM_SLAPD_DIR=DIR for DIR/env), else a private slapd.
    std::string env_file, slapd_dir;
    bool started = false;
    if (const char *given = std::getenv("QM_TEST_SERVER_ENV")) {
        env_file = given;
    } else if (const char *given_dir = std::getenv("QM_SLAPD_DIR")) {
        env_file = std::string(given_dir) + "/env";
    } else {
        char folder[] = "/tmp/qm-ldap-bench-XXXXXX";
        if (!mkdtemp(folder)) return 1;
        slapd_dir = std::string(folder) + "/slapd";
        const std::string start = "bash '" + kSourceDir + "/scripts/slapd.sh' start '" + slapd_dir + "'";
        if (std::system(start.c_str()) != 0) return 1;
        started = true;
        env_file = slapd_dir + "/env";
    }
    std::map<std::string, std::string> facts = ReadFacts(env_file);
    const std::string dir = facts.count("QM_SLAPD_DIR") ? facts["QM_SLAPD_DIR"] : env_file.substr(0, env_file.rfind('/'));
    const std::string settings = facts.count("QM_SLAPD_SETTINGS") ? facts["QM_SLAPD_SETTINGS"] : dir + "/qmutil-ldap.conf";
    const std::string suffix = facts.count("QM_SLAPD_SUFFIX") ? facts["QM_SLAPD_SUFFIX"] : "o=qmtest";
    const std::string profile = facts.count("QM_SERVER_PROFILE") ? facts["QM_SERVER_PROFILE"] : "openldap";
    const std::string uri = facts["QM_SLAPD_URI"];
    const std::string base = "ou=bench," + suffix;
    char summary_name[] = "/tmp/qm-ldap-bench-summary-XXXXXX";
    const int summary_fd = mkstemp(summary_name);
    if (summary_fd < 0) return 1;
    close(summary_fd);
    const std::string summary = summary_name;
    std::printf("server: %s (%s)\n", profile.c_str(), uri.c_str());
    int status = RunChild(argv, {"QM_BENCH_ROLE=file", "QM_DIRECTORY", "QM_BENCH_SUMMARY=" + summary});
    if (status == 0)
        status = RunChild(argv, {"QM_BENCH_ROLE=ldap", "QM_DIRECTORY=" + uri + "/" + base, "QM_LDAP_SETTINGS=" + settings,
                                 "QM_BENCH_URI=" + uri, "QM_BENCH_BASE=" + base, "QM_BENCH_PROFILE=" + profile,
                                 "QM_BENCH_BIND_DN=" + facts["QM_SLAPD_READER_DN"],
                                 "QM_BENCH_PASSWORD_FILE=" + facts["QM_SLAPD_READER_PASSWORD_FILE"],
                                 "QM_BENCH_ADMIN_DN=" + facts["QM_SLAPD_ADMIN_DN"],
                                 "QM_BENCH_ADMIN_PASSWORD_FILE=" + facts["QM_SLAPD_ADMIN_PASSWORD_FILE"],
                                 "QM_BENCH_SERVER_PID=" + ServerPid(dir), "QM_BENCH_SUMMARY=" + summary});
    std::map<std::string, Figures> results;
    std::ifstream lines(summary);
    std::string name;
    Figures figures;
    while (lines >> name >> figures.rate >> figures.trips >> figures.requests >> figures.cpu_us >> figures.server_us)
        results[name] = figures;
    std::remove(summary.c_str());
    if (started) {
        const std::string stop = "bash '" + kSourceDir + "/scripts/slapd.sh' stop '" + slapd_dir + "' >/dev/null";
        if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "ldap_bench: slapd.sh stop failed\n");
        rmdir(slapd_dir.substr(0, slapd_dir.rfind('/')).c_str());
    }
    for (const char *load : {"load/10000-groups-one-member", "load/10000-groups-a-member-each"}) {
        const auto file = results.find(std::string(load) + "/file");
        const auto ldap = results.find(std::string(load) + "/ldap");
        if (file != results.end() && ldap != results.end() && ldap->second.rate > 0)
            std::printf("%s: file store %.0f objects/s, LDAP store %.0f objects/s (%.2f s a load)\n", load,
                        file->second.rate, ldap->second.rate,
                        static_cast<double>(CountObjects(GroupsDirectory(std::string(load).find("one-member") !=
                                                                         std::string::npos))) /
                            ldap->second.rate);
    }
    bool lookups = false;
    for (const auto &[run, numbers] : results) lookups = lookups || run.rfind("load/", 0) != 0;
    if (!lookups) return status;
    std::printf("\n%-26s %10s %10s %12s %9s %12s %12s\n", "lookups", "lookups/s", "us/lookup", "round trips",
                "requests", "client CPU", "server CPU");
    std::printf("%-26s %10s %10s %12s %9s %12s %12s\n", "", "", "", "/lookup", "/lookup", "us/lookup", "us/lookup");
    for (const auto &[run, numbers] : results)
        if (run.rfind("load/", 0) != 0)
            std::printf("%-26s %10.1f %10.1f %12.2f %9.2f %12.1f %12.1f\n", run.c_str(), numbers.rate,
                        numbers.rate > 0 ? 1e6 / numbers.rate : 0, numbers.trips, numbers.requests, numbers.cpu_us,
                        numbers.server_us);
    auto rate = [&](const std::string &run) {
        const auto found = results.find(run);
        return found == results.end() ? 0.0 : found->second.rate;
    };
    const char *const shapes[] = {"sample", "generated", "wide", "org-1k", "org-100k"};
    std::printf("\n%-10s %-44s %7s %10s\n", "shape", "ratio (of lookups/s)", "value", "target");
    auto ratio = [&](const char *shape, const char *what, const char *top, const char *bottom, double target) {
        const double over = rate(std::string(shape) + "/" + bottom);
        if (over <= 0) return;
        const double value = rate(std::string(shape) + "/" + top) / over;
        char goal[32] = "";
        if (target > 0) std::snprintf(goal, sizeof goal, ">= %.1f %s", target, value >= target ? "met" : "MISSED");
        std::printf("%-10s %-44s %7.2f %10s\n", shape, what, value, goal);
    };
    for (const char *shape : shapes) ratio(shape, "per-call store / best client", "ldap-per-call", "best-client", 0.9);
    for (const char *shape : shapes) ratio(shape, "store (kept across calls) / best client", "ldap", "best-client", 0);
    for (const char *shape : shapes) ratio(shape, "naive store / best client", "ldap-naive", "best-client", 0);
    for (const char *shape : shapes) ratio(shape, "per-call store / naive store", "ldap-per-call", "ldap-naive", 0);
    for (const char *shape : shapes)
        ratio(shape, "store (kept across calls) / naive store", "ldap", "ldap-naive", 0);
    // The big tree against the small one: the same lookups (objects in 20
    // groups, four containers deep), 100 times the objects.
    std::printf("\n%-44s %12s %12s %8s %10s\n", "per lookup: 100,000 against 1,000 workstations", "org-1k us",
                "org-100k us", "ratio", "target");
    for (const char *run : {"file", "ldap", "ldap-per-call", "ldap-naive", "best-client"}) {
        const double small = rate(std::string("org-1k/") + run), big = rate(std::string("org-100k/") + run);
        if (small <= 0 || big <= 0) continue;
        const double value = small / big;
        std::printf("%-44s %12.1f %12.1f %8.2f %10s\n", run, 1e6 / small, 1e6 / big, value,
                    std::string(run) == "file" ? "" : (value <= 1.1 ? "<= 1.1 met" : "<= 1.1 MISSED"));
    }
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
