// Loads that are killed, that race each other and that run beside other
// trees and the organisation's own entries: readers see the old tree or the
// new one, never a mix; what a killed load left is finished or undone by
// the next process; two loads of one tree never both "succeed" with a mix;
// a load deletes and changes only what it wrote.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "directory_support.h"
#include "ldap_support.h"
#include "resolve_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The scenario's bases below the test server's suffix.
const std::string kOwned = Below("ou=ldap_loads");
const std::string kBeside = Below("ou=ldap_loads_solo");
const std::string kPair = Below("ou=ldap_loads_pair");

// An LDIF dump of a subtree by ldapsearch as the administrator, with the
// operational attributes (entryCSN, modifyTimestamp, ...) when asked.
std::string Ldapsearch(const std::string &base, bool operational)
{
    const std::string command = "ldapsearch -LLL -o ldif-wrap=no -x -H '" + Slapd("QM_SLAPD_URI") + "' -D '" +
                                Slapd("QM_SLAPD_ADMIN_DN") + "' -y '" + Slapd("QM_SLAPD_ADMIN_PASSWORD_FILE") +
                                "' -b '" + base + "' -s sub '(objectClass=*)' '*'" + (operational ? " '+'" : "") +
                                " 2>&1";
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// The tree's entries as a document state: entries and their lines sorted
// (the server lists them in the order they were written), without the
// tree's load record and journals, whose generation counts loads.
std::string TreeState(const std::string &base)
{
    std::vector<std::string> blocks;
    std::istringstream text(Ldapsearch(base, false));
    std::string line;
    std::vector<std::string> lines;
    auto flush = [&] {
        if (lines.empty()) return;
        if (lines[0].rfind("dn: qmName=qmutil load of", 0) != 0 && lines[0].rfind("dn: qmName=journal", 0) != 0) {
            std::sort(lines.begin() + 1, lines.end());
            std::string block;
            for (const std::string &one : lines) block += one + "\n";
            blocks.push_back(block);
        }
        lines.clear();
    };
    while (std::getline(text, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        if (line.rfind("qmAttribute: qmutil-", 0) == 0 || line == "objectClass: qmAttributes") continue;
        lines.push_back(line);
    }
    flush();
    std::sort(blocks.begin(), blocks.end());
    std::string out;
    for (const std::string &block : blocks) out += block + "\n";
    return out;
}

// Up to a few lines that one state has and the other has not, to show how
// they differ.
std::string Difference(const std::string &left, const std::string &right)
{
    auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> a = lines(left), b = lines(right);
    std::vector<std::string> only;
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
    std::string out;
    for (size_t i = 0; i < only.size() && i < 8; ++i) out += only[i] + "\n";
    return out + "(" + std::to_string(only.size()) + " lines differ)";
}

// What DirSimExportDirectory makes of the tree, its lines sorted (the
// server lists entries in the order they were written).
std::string Exported(const char *tree)
{
    std::string text;
    DirSimTextSink sink = [](const char *data, size_t length, void *user) {
        static_cast<std::string *>(user)->append(data, length);
    };
    const int32_t code = DirSimExportDirectory(nullptr, tree, sink, &text);
    if (code != 0) return "code " + std::to_string(code) + ": " + DirSimLastError();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ',') line.pop_back();
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &line : lines) out += line + "\n";
    return out;
}

// Runs fn in a child process, which ends with fn's result as its status
// and never runs the test program's exit handlers.
pid_t InChild(const std::function<int()> &fn)
{
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

int Reap(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int LoadText(const std::string &json)
{
    return DirSimLoadJson(json.data(), json.size()) == 0 ? 0 : 1;
}

class LdapLoadRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("loads");
        DirSimUnloadAll();
    }
    void TearDown() override
    {
        DirSimUnloadAll();
        EXPECT_EQ(0u, DirSimLdapBusyConnections());
        ExpectDirectoryClosed();
    }
};

// ------------------------------------------------------- killed loads

// N0..N(count-1) with values of one version, and extra objects that only
// that version has.
std::string Version(const std::string &value, int count, int extra)
{
    std::string json = R"({ "tree": "SOLO", "objects": [ { "name": "O=Kill", "attributes": { "X": ")" + value + R"(" } })";
    for (int i = 0; i < count; ++i)
        json += R"(, { "name": "CN=N)" + std::to_string(i) + R"(.OU=Bulk.O=Kill", "attributes": { "X": ")" + value +
                "-" + std::to_string(i) + R"(" } })";
    for (int i = 0; i < extra; ++i)
        json += R"(, { "name": "CN=E)" + std::to_string(i) + R"(.OU=Bulk.O=Kill", "attributes": { "X": "extra" } })";
    return json + "] }";
}

// What readers see of the killed tree: "old", "new" or "mix" (with how
// many objects of each).
std::string Seen(int count, int extra)
{
    int old_values = 0, new_values = 0, extras = 0;
    for (int i = 0; i < count; ++i) {
        const std::string value = ReadValues(QM_TEXT("SOLO"), "CN=N" + std::to_string(i) + ".OU=Bulk.O=Kill", "X");
        if (value == "old-" + std::to_string(i)) ++old_values;
        else if (value == "new-" + std::to_string(i)) ++new_values;
    }
    for (int i = 0; i < extra; ++i)
        if (ReadValues(QM_TEXT("SOLO"), "CN=E" + std::to_string(i) + ".OU=Bulk.O=Kill", "X") == "extra") ++extras;
    const std::string top = ReadValues(QM_TEXT("SOLO"), "O=Kill", "X");
    if (old_values == count && extras == 0 && top == "old") return "old";
    if (new_values == count && extras == extra && top == "new") return "new";
    return "mix (" + std::to_string(old_values) + " old, " + std::to_string(new_values) + " new, " +
           std::to_string(extras) + " extra, top " + top + ")";
}

// What readers see while a load runs: a process that reads several
// objects in each call (one context each) until stop_fd is closed, and
// writes how many calls saw the old tree, the new one, a mix, or failed.
pid_t ReadersWhileLoading(int stop_fd, int stop_writer, int report_fd, int count)
{
    return InChild([=] {
        close(stop_writer);
        int seen[4] = {0, 0, 0, 0}; // old, new, mix, failed
        const std::vector<std::pair<std::string, std::string>> objects = {
            {"O=Kill", ""}, {"CN=N0.OU=Bulk.O=Kill", "-0"},
            {"CN=N" + std::to_string(count / 2) + ".OU=Bulk.O=Kill", "-" + std::to_string(count / 2)},
            {"CN=N" + std::to_string(count - 1) + ".OU=Bulk.O=Kill", "-" + std::to_string(count - 1)},
            {"CN=E0.OU=Bulk.O=Kill", ""}};
        for (int call = 0; call < 100000; ++call) {
            char byte;
            if (read(stop_fd, &byte, 1) == 0) break; // closed: the load is over
            Reader reader(QM_TEXT("SOLO"));
            int old_ones = 0, new_ones = 0;
            bool failed = false;
            for (const auto &[name, suffix] : objects) {
                std::vector<Part> parts;
                const int32_t code = reader.ReadAll(name, {"X"}, parts);
                const std::vector<std::string> values = ValuesOf(parts, "X");
                const std::string value = code == 0 && values.size() == 1 ? values[0] : "code " + std::to_string(code);
                if (name == "CN=E0.OU=Bulk.O=Kill") {
                    old_ones += value == "code -601";
                    new_ones += value == "extra";
                } else {
                    old_ones += value == "old" + suffix;
                    new_ones += value == "new" + suffix;
                }
                failed = failed || (code != 0 && code != DIR_ERR_NO_SUCH_OBJECT);
            }
            const int all = static_cast<int>(objects.size());
            ++seen[old_ones == all ? 0 : new_ones == all ? 1 : failed ? 3 : 2];
        }
        const std::string text = std::to_string(seen[0]) + " " + std::to_string(seen[1]) + " " +
                                 std::to_string(seen[2]) + " " + std::to_string(seen[3]);
        return write(report_fd, text.data(), text.size()) < 0 ? 1 : 0;
    });
}

TEST_F(LdapLoadRecord, AKilledLoadLeavesReadersTheOldTreeOrTheNewOneAndTheNextProcessFinishesIt)
{
    // Beside the organisation's entries (the base is not the client's own).
    AdminLdap admin;
    admin.Ensure(kBeside, {{"objectClass", {"organizationalUnit"}}, {"ou", {"ldap_loads_solo"}}});
    admin.Ensure("ou=People," + kBeside, {{"objectClass", {"organizationalUnit"}}, {"ou", {"People"}}});
    admin.Ensure("cn=Pat,ou=People," + kBeside, {{"objectClass", {"person"}}, {"cn", {"Pat"}},
                                                 {"sn", {"Pat"}}, {"description", {"the organisation's"}}});
    const std::string theirs = Ldapsearch("ou=People," + kBeside, true);
    constexpr int kCount = 300, kExtra = 200;
    const std::string old_version = Version("old", kCount, 0), new_version = Version("new", kCount, kExtra);
    LoadDirectory(new_version);
    const std::string new_state = TreeState(kBeside), new_export = Exported("SOLO");
    LoadDirectory(old_version);
    const std::string old_state = TreeState(kBeside), old_export = Exported("SOLO");
    ASSERT_TRUE(old_state != new_state);

    // Back to the old version: the parent's own load again, and what a
    // finished child wrote beside it deleted.
    auto reset = [&] {
        for (int i = 0; i < kExtra; ++i) admin.Delete("cn=E" + std::to_string(i) + ",ou=Bulk,o=Kill," + kBeside);
        LoadDirectory(old_version);
        const std::string state = TreeState(kBeside);
        ASSERT_TRUE(state == old_state) << Difference(state, old_state);
    };
    // How long a whole load of the new version takes in a child.
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(0, Reap(InChild([&] { return LoadText(new_version); })));
    const double whole = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ("new", Seen(kCount, kExtra));
    reset();

    const unsigned seed = static_cast<unsigned>(std::random_device()());
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(0.0, whole * 1.2);
    int mixes = 0, olds = 0, news = 0, wrong = 0, finished = 0;
    long calls[4] = {0, 0, 0, 0};
    for (int round = 0; round < 20; ++round) {
        const double delay = moment(random);
        // Readers all through the load: the stop pipe is kept empty and
        // non-blocking, and closed once the load is killed.
        int stop[2], report[2];
        ASSERT_EQ(0, pipe(stop));
        ASSERT_EQ(0, pipe(report));
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        const pid_t readers = ReadersWhileLoading(stop[0], stop[1], report[1], kCount);
        close(stop[0]);
        close(report[1]);
        const pid_t child = InChild([&] {
            close(stop[1]);
            return LoadText(new_version);
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        kill(child, SIGKILL);
        if (Reap(child) == 0) ++finished;
        close(stop[1]);
        EXPECT_EQ(0, Reap(readers));
        char text[128] = {};
        const ssize_t got = read(report[0], text, sizeof text - 1);
        close(report[0]);
        long counts[4] = {0, 0, 0, 0};
        ASSERT_GT(got, 0);
        ASSERT_EQ(4, std::sscanf(text, "%ld %ld %ld %ld", &counts[0], &counts[1], &counts[2], &counts[3]));
        for (int i = 0; i < 4; ++i) calls[i] += counts[i];
        EXPECT_EQ(0, counts[2]) << "round " << round << ": calls during the load saw a mix";
        // Readers, while nothing has finished the killed load yet.
        const std::string seen = Seen(kCount, kExtra);
        if (seen != "old" && seen != "new") ++mixes;
        EXPECT_TRUE(seen == "old" || seen == "new") << "round " << round << " at " << delay << " s: " << seen;
        const std::string exported = Exported("SOLO");
        EXPECT_TRUE(exported == (seen == "new" ? new_export : old_export))
            << "round " << round << ": the export is not the tree readers see: " << Difference(exported, old_export);
        // The next process (its first load, refused here for a name that
        // no DN can stand for) finishes or undoes the killed one.
        const std::string refused = R"({ "tree": "SOLO", "objects": [ { "name": "CN=a..O=Kill" } ] })";
        EXPECT_EQ(0, Reap(InChild([&] { return LoadText(refused) == 1 ? 0 : 2; })));
        const std::string state = TreeState(kBeside);
        if (state == old_state) ++olds;
        else if (state == new_state) ++news;
        else ++wrong;
        EXPECT_TRUE(state == old_state || state == new_state)
            << "round " << round << " at " << delay << " s: " << Difference(state, old_state);
        EXPECT_EQ(seen, Seen(kCount, kExtra)) << "round " << round << ": readers saw another tree than the next process left";
        EXPECT_EQ(theirs, Ldapsearch("ou=People," + kBeside, true)) << "round " << round;
        reset();
    }
    std::printf("20 loads killed at random moments (seed %u, a whole load %.2f s): %d mixes seen, "
                "%d left old, %d left new (%d had finished), %d left neither; calls of 5 reads during the "
                "loads: %ld saw the old tree, %ld the new one, %ld a mix, %ld failed\n",
                seed, whole, mixes, olds, news, finished, wrong, calls[0], calls[1], calls[2], calls[3]);
    EXPECT_EQ(0, calls[2]);
    DirSimUnloadAll();
    EXPECT_EQ(theirs, Ldapsearch("ou=People," + kBeside, true));
}

// ---------------------------------------------------- loads that race

std::string RaceVersion(const std::string &value, int count)
{
    std::string json = R"({ "tree": "RACE", "objects": [ { "name": "O=Race", "attributes": { "X": ")" + value + R"(" } })";
    for (int i = 0; i < count; ++i)
        json += R"(, { "name": "CN=)" + value + std::to_string(i) + R"(.OU=Bulk.O=Race", "attributes": { "X": ")" +
                value + R"(" } }, { "name": "CN=S)" + std::to_string(i) + R"(.O=Race", "attributes": { "X": ")" + value +
                R"(" } })";
    return json + "] }";
}

TEST_F(LdapLoadRecord, TwoLoadsOfOneTreeAtOnceNeverBothSucceedWithAMix)
{
    const std::string root = "qmTreeName=RACE," + kOwned;
    const std::string a = RaceVersion("a", 250), b = RaceVersion("b", 250);
    LoadDirectory(a);
    const std::string a_state = TreeState(root);
    LoadDirectory(b);
    const std::string b_state = TreeState(root);
    DirSimUnloadAll();
    int both = 0, one_refused = 0, neither = 0;
    for (int round = 0; round < 8; ++round) {
        // Both children start on one signal.
        int go[2];
        ASSERT_EQ(0, pipe(go));
        std::vector<pid_t> children;
        std::vector<int> errors;
        for (const std::string *version : {&a, &b}) {
            int told[2];
            ASSERT_EQ(0, pipe(told));
            children.push_back(InChild([&, told] {
                close(go[1]);
                char byte;
                if (read(go[0], &byte, 1) != 1) return 3;
                const int code = DirSimLoadJson(version->data(), version->size());
                const std::string error = DirSimLastError();
                if (write(told[1], error.data(), error.size()) < 0) return 4;
                return code == 0 ? 0 : 1;
            }));
            close(told[1]);
            errors.push_back(told[0]);
        }
        close(go[0]);
        ASSERT_EQ(2, write(go[1], "gg", 2));
        close(go[1]);
        std::vector<int> codes;
        std::vector<std::string> texts;
        for (size_t i = 0; i < children.size(); ++i) {
            codes.push_back(Reap(children[i]));
            std::string text;
            char buffer[512];
            ssize_t got = 0;
            while ((got = read(errors[i], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
            close(errors[i]);
            texts.push_back(text);
        }
        const std::string state = TreeState(root);
        const bool exact = state == a_state || state == b_state;
        EXPECT_TRUE(exact) << "round " << round << ": the server holds neither version (codes " << codes[0] << ", "
                           << codes[1] << ")";
        if (!exact) ++neither;
        if (codes[0] == 0 && codes[1] == 0) ++both;
        for (size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] == 0) continue;
            ++one_refused;
            EXPECT_NE(std::string::npos, texts[i].find("is being loaded by another")) << texts[i];
        }
        EXPECT_FALSE(codes[0] != 0 && codes[1] != 0) << texts[0] << "\n" << texts[1];
    }
    std::printf("8 rounds of two loads of one tree at once: %d both loaded one after the other, %d refused, "
                "%d left neither version\n",
                both, one_refused, neither);
    // What the children left is this process's first load's to replace.
    LoadDirectory(a);
    EXPECT_EQ(a_state, TreeState(root));
}

std::string FirstLine(const char *path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// A lock value as a load of a process writes it on the tree's record.
std::string LockOf(const std::string &host, long pid, long long until)
{
    char space[128] = {};
    if (readlink("/proc/self/ns/pid", space, sizeof space - 1) < 0) space[0] = 0;
    return std::string("qmutil-lock {\"boot\":\"") + FirstLine("/proc/sys/kernel/random/boot_id") + "\",\"host\":\"" +
           host + "\",\"nonce\":\"0123456789abcdef\",\"pid\":" + std::to_string(pid) + ",\"pidns\":\"" + space +
           "\",\"until\":" + std::to_string(until) + "}";
}

TEST_F(LdapLoadRecord, ALoadWaitsForAnotherLoadOfItsTreeAndTakesOverALockWhoseHolderIsGone)
{
    AdminLdap admin;
    admin.Ensure(kBeside, {{"objectClass", {"organizationalUnit"}}, {"ou", {"ldap_loads_solo"}}});
    const std::string record = "qmName=qmutil load of solo," + kBeside;
    const std::string first = R"({ "tree": "SOLO", "objects": [ { "name": "O=Lock", "attributes": { "X": "1" } } ] })";
    ASSERT_EQ(0, Reap(InChild([&] { return LoadText(first); })));
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // A process of this machine that is alive holds the lock.
    int hold[2];
    ASSERT_EQ(0, pipe(hold));
    const pid_t holder = InChild([&] {
        close(hold[1]);
        char byte;
        return read(hold[0], &byte, 1) < 0 ? 1 : 0;
    });
    close(hold[0]);
    const long long now = static_cast<long long>(std::time(nullptr));
    const std::string live = LockOf(host, holder, now + 600);
    ASSERT_EQ(LDAP_SUCCESS, admin.Modify(record, LDAP_MOD_DELETE, "qmAttribute", {"qmutil-lock free"}));
    ASSERT_EQ(LDAP_SUCCESS, admin.Modify(record, LDAP_MOD_ADD, "qmAttribute", {live}));
    const std::string before = TreeState(kBeside);
    const std::string second = R"({ "tree": "SOLO", "objects": [ { "name": "O=Lock", "attributes": { "X": "2" } } ] })";
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson(second.data(), second.size()));
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string error = DirSimLastError();
    EXPECT_NE(std::string::npos, error.find("is being loaded by another process " + std::to_string(holder))) << error;
    EXPECT_NE(std::string::npos, error.find("nothing was written")) << error;
    EXPECT_GE(waited, 1.5);
    EXPECT_LT(waited, 10.0);
    EXPECT_EQ(before, TreeState(kBeside));
    // The holder dies: its lock is taken over at once.
    close(hold[1]);
    EXPECT_EQ(0, Reap(holder));
    ASSERT_EQ(0, DirSimLoadJson(second.data(), second.size())) << DirSimLastError();
    EXPECT_EQ("2", ReadValues(QM_TEXT("SOLO"), "O=Lock", "X"));
    // A lock of another machine holds until its lease ends.
    for (const auto &[until, taken] : {std::pair<long long, bool>{now + 600, false}, {now - 5, true}}) {
        const auto values = admin.Read(record, {"qmAttribute"})["qmattribute"];
        ASSERT_NE(values.end(), std::find(values.begin(), values.end(), "qmutil-lock free"));
        ASSERT_EQ(LDAP_SUCCESS, admin.Modify(record, LDAP_MOD_DELETE, "qmAttribute", {"qmutil-lock free"}));
        const std::string other = LockOf("elsewhere.invalid", 4242, until);
        ASSERT_EQ(LDAP_SUCCESS, admin.Modify(record, LDAP_MOD_ADD, "qmAttribute", {other}));
        EXPECT_EQ(taken ? 0 : DIRSIM_ERR_LOAD, DirSimLoadJson(first.data(), first.size())) << DirSimLastError();
        if (!taken) {
            ASSERT_EQ(LDAP_SUCCESS, admin.Modify(record, LDAP_MOD_DELETE, "qmAttribute", {other}));
            ASSERT_EQ(LDAP_SUCCESS, admin.Modify(record, LDAP_MOD_ADD, "qmAttribute", {"qmutil-lock free"}));
        }
    }
    EXPECT_EQ("1", ReadValues(QM_TEXT("SOLO"), "O=Lock", "X"));
    DirSimUnloadAll();
    admin.Delete("o=Lock," + kBeside);
}

// ------------------------------------------ trees and names side by side

std::string Objects(const std::string &tree, const std::string &top, int count)
{
    std::string json = R"({ "tree": ")" + tree + R"(", "objects": [ { "name": ")" + top + R"(" })";
    for (int i = 0; i < count; ++i)
        json += R"(, { "name": "CN=M)" + std::to_string(i) + "." + top + R"(", "attributes": { "X": ")" + tree + R"(" } })";
    return json + "] }";
}

TEST_F(LdapLoadRecord, TwoTreesAtOneOwnedBaseKeepEachOthersEntries)
{
    LoadDirectory(Objects("ONE", "O=One", 80));
    const std::string two = Objects("TWO", "O=Two", 5);
    ASSERT_EQ(0, DirSimLoadJson(two.data(), two.size())) << DirSimLastError();
    int kept = 0;
    for (int i = 0; i < 80; ++i) kept += ReadValues(QM_TEXT("ONE"), "CN=M" + std::to_string(i) + ".O=One", "X") == "ONE";
    EXPECT_EQ(80, kept) << "the second tree's first load deleted the first tree's entries";
    EXPECT_EQ("TWO", ReadValues(QM_TEXT("TWO"), "CN=M0.O=Two", "X"));
    // Each tree's first load in a process deletes what earlier loads of its
    // own tree left, and only that.
    AdminLdap admin;
    const pid_t child = InChild([] {
        const std::string again = Objects("TWO", "O=Two", 2);
        return LoadText(again);
    });
    ASSERT_EQ(0, Reap(child));
    EXPECT_EQ("code -601", ReadValues(QM_TEXT("TWO"), "CN=M4.O=Two", "X"));
    EXPECT_EQ("ONE", ReadValues(QM_TEXT("ONE"), "CN=M79.O=One", "X"));
    DirSimUnloadAll();
    for (int i = 0; i < 2; ++i) admin.Delete("cn=M" + std::to_string(i) + ",o=Two," + kPair);
    admin.Delete("o=Two," + kPair);
}

TEST_F(LdapLoadRecord, ANewVersionThatRenamesAnObjectInCaseBeyondAToZLoads)
{
    // An earlier process left the tree with é; this process's first load
    // has É instead, which the server's matching takes for the same entry.
    const std::string earlier = R"({ "tree": "CASE", "objects": [ { "name": "O=Corp" },
        { "name": "CN=\u00e9.O=Corp", "attributes": { "X": "1" } },
        { "name": "CN=x.CN=\u00e9.O=Corp", "attributes": { "X": "below" } } ] })";
    ASSERT_EQ(0, Reap(InChild([&] { return LoadText(earlier); })));
    EXPECT_EQ("1", ReadValues(QM_TEXT("CASE"), "CN=\xC3\xA9.O=Corp", "X"));
    const std::string renamed = R"({ "tree": "CASE", "objects": [ { "name": "O=Corp" },
        { "name": "CN=\u00c9.O=Corp", "attributes": { "X": "2" } },
        { "name": "CN=x.CN=\u00c9.O=Corp", "attributes": { "X": "below 2" } } ] })";
    ASSERT_EQ(0, DirSimLoadJson(renamed.data(), renamed.size())) << DirSimLastError();
    EXPECT_EQ("2", ReadValues(QM_TEXT("CASE"), "CN=\xC3\x89.O=Corp", "X"));
    EXPECT_EQ("below 2", ReadValues(QM_TEXT("CASE"), "CN=x.CN=\xC3\x89.O=Corp", "X"));
    EXPECT_EQ("code -601", ReadValues(QM_TEXT("CASE"), "CN=\xC3\xA9.O=Corp", "X"));
    // A later process loads it again, and the earlier spelling once more.
    ASSERT_EQ(0, Reap(InChild([&] { return LoadText(renamed); })));
    ASSERT_EQ(0, Reap(InChild([&] { return LoadText(earlier); })));
    EXPECT_EQ("1", ReadValues(QM_TEXT("CASE"), "CN=\xC3\xA9.O=Corp", "X"));
    LoadDirectory(earlier);
}

// --------------------------------------- what loads never touch

class LdapLoadsBeside : public LdapLoadRecord {};

TEST_F(LdapLoadsBeside, TheOrganisationsGroupsAreNotJoinedAndItsClassesStay)
{
    AdminLdap admin;
    admin.Ensure(kBeside, {{"objectClass", {"organizationalUnit"}}, {"ou", {"ldap_loads_solo"}}});
    admin.Ensure("ou=Groups," + kBeside, {{"objectClass", {"organizationalUnit"}}, {"ou", {"Groups"}}});
    admin.Ensure("ou=People," + kBeside, {{"objectClass", {"organizationalUnit"}}, {"ou", {"People"}}});
    admin.Ensure("cn=Pat,ou=People," + kBeside,
                 {{"objectClass", {"person"}}, {"cn", {"Pat"}}, {"sn", {"Pat"}}});
    admin.Ensure("cn=Staff,ou=Groups," + kBeside,
                 {{"objectClass", {"groupOfNames"}}, {"cn", {"Staff"}}, {"member", {"cn=Pat,ou=People," + kBeside}}});
    const std::string theirs = Ldapsearch("ou=Groups," + kBeside, true) + Ldapsearch("ou=People," + kBeside, true);
    // An object that joins the organisation's own group: refused, nothing
    // written.
    const std::string joining = R"({ "tree": "SOLO", "objects": [ { "name": "CN=Newbie.OU=People", "attributes": {
        "Group Membership": { "syntax": 1, "values": ["CN=Staff.OU=Groups"] } } } ] })";
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson(joining.data(), joining.size()));
    EXPECT_NE(std::string::npos, std::string(DirSimLastError()).find("join_groups")) << DirSimLastError();
    EXPECT_EQ(theirs, Ldapsearch("ou=Groups," + kBeside, true) + Ldapsearch("ou=People," + kBeside, true));

    // Classes that others (or the server) gave an entry of QMUTIL's stay
    // through the loads that change it; an earlier entry a load does not
    // change is not the unload's to delete.
    const std::string first = R"({ "tree": "SOLO", "objects": [ { "name": "O=Kept", "attributes": { "X": "1" } },
        { "name": "CN=Same.O=Kept", "attributes": { "X": "same" } } ] })";
    ASSERT_EQ(0, Reap(InChild([&] { return LoadText(first); })));
    ASSERT_EQ(LDAP_SUCCESS, admin.Modify("o=Kept," + kBeside, LDAP_MOD_ADD, "objectClass", {"extensibleObject"}));
    ASSERT_EQ(LDAP_SUCCESS, admin.Modify("cn=Same,o=Kept," + kBeside, LDAP_MOD_ADD, "objectClass", {"extensibleObject"}));
    const std::string same_before = Ldapsearch("cn=Same,o=Kept," + kBeside, true);
    const std::string second = R"({ "tree": "SOLO", "objects": [ { "name": "O=Kept", "attributes": { "X": "2" } },
        { "name": "CN=Same.O=Kept", "attributes": { "X": "same" } } ] })";
    ASSERT_EQ(0, DirSimLoadJson(second.data(), second.size())) << DirSimLastError();
    EXPECT_EQ("2", ReadValues(QM_TEXT("SOLO"), "O=Kept", "X"));
    const auto classes = admin.Read("o=Kept," + kBeside, {"objectClass"})["objectclass"];
    EXPECT_NE(classes.end(), std::find(classes.begin(), classes.end(), "extensibleObject"));
    DirSimUnloadAll();
    EXPECT_EQ(same_before, Ldapsearch("cn=Same,o=Kept," + kBeside, true));
    admin.Delete("cn=Same,o=Kept," + kBeside);
    admin.Delete("o=Kept," + kBeside);
    EXPECT_EQ(theirs, Ldapsearch("ou=Groups," + kBeside, true) + Ldapsearch("ou=People," + kBeside, true));
}

// ------------------------------------------------ groups that may be joined

class LdapJoinGroups : public ::testing::Test {
protected:
    void SetUp() override
    {
        QM_REQUIRE_SCENARIO("loads_join");
        DirSimUnloadAll();
    }
    void TearDown() override { DirSimUnloadAll(); }
};

TEST_F(LdapJoinGroups, AGroupThatTheSettingsNameIsJoinedAndLeftAgainByTheUnload)
{
    const std::string base = Below("ou=ldap_loads_join");
    AdminLdap admin;
    admin.Ensure(base, {{"objectClass", {"organizationalUnit"}}, {"ou", {"ldap_loads_join"}}});
    admin.Ensure("ou=Joinable," + base, {{"objectClass", {"organizationalUnit"}}, {"ou", {"Joinable"}}});
    admin.Ensure("ou=Groups," + base, {{"objectClass", {"organizationalUnit"}}, {"ou", {"Groups"}}});
    admin.Ensure("cn=Pat," + base, {{"objectClass", {"person"}}, {"cn", {"Pat"}}, {"sn", {"Pat"}}});
    admin.Ensure("cn=Team,ou=Joinable," + base,
                 {{"objectClass", {"groupOfNames"}}, {"cn", {"Team"}}, {"member", {"cn=Pat," + base}}});
    admin.Ensure("cn=Staff,ou=Groups," + base,
                 {{"objectClass", {"groupOfNames"}}, {"cn", {"Staff"}}, {"member", {"cn=Pat," + base}}});
    const std::string team = AdminLdap().Dump("cn=Team,ou=Joinable," + base);
    const std::string staff = Ldapsearch("ou=Groups," + base, true);
    const std::string joining = R"({ "tree": "JOIN", "objects": [ { "name": "CN=Newbie.O=Corp", "attributes": {
        "Group Membership": { "syntax": 1, "values": ["CN=Team.OU=Joinable"] } } } ] })";
    ASSERT_EQ(0, DirSimLoadJson(joining.data(), joining.size())) << DirSimLastError();
    const auto members = admin.Read("cn=Team,ou=Joinable," + base, {"member"})["member"];
    EXPECT_EQ(2u, members.size());
    // Not named by the settings: refused.
    const std::string other = R"({ "tree": "JOIN", "objects": [ { "name": "CN=Other.O=Corp", "attributes": {
        "Group Membership": { "syntax": 1, "values": ["CN=Staff.OU=Groups"] } } } ] })";
    EXPECT_EQ(DIRSIM_ERR_LOAD, DirSimLoadJson(other.data(), other.size()));
    DirSimUnloadAll();
    EXPECT_EQ(team, AdminLdap().Dump("cn=Team,ou=Joinable," + base));
    EXPECT_EQ(staff, Ldapsearch("ou=Groups," + base, true));
}

} // namespace
