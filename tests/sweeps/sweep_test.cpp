// Fault sweeps over every export. Each case runs once cleanly with every
// platform call logged; then, for N = 1, 2, ... the Nth directory operation
// fails once, and fails with every later one, and the Nth heap and the Nth
// local block is refused once, and with every later one. Every run must end
// with a code that the export may return, with every context, transfer
// buffer and block released once and nothing left open, no byte written
// outside the caller's area, and the search-policy cache either as it was
// or holding a whole search policy. At the end the driver counts the call
// sites of the library that the runs reached against all that the library
// has.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "qmcommon/context_setup.h"
#include "operation_log.h"
#include "qmtest.h"
#include "searchpolicy/searchpolicy.h"
#include "site_inventory.h"

namespace {

// The code an injected fault returns: one the stand-in never gives, so a
// run's log shows which call failed. OpenDirectoryContext fails with its
// own no-context code.
constexpr int32_t kInjected = -777;

// ------------------------------------------------------------ the cases

struct Outcome {
    int32_t code = 0;
    std::string wrong; // what the export's outputs got wrong, if anything
};

struct Case {
    std::string name;
    std::string directory;     // file in this folder
    bool big_value = false;    // add a large value: 5,000 counted bytes, or 300 groups
    bool cached = false;       // a cached search policy for the scope
    uint32_t order = 0;
    std::string ceiling;
    uint32_t scope = SEARCH_SCOPE_WORKSTATION;
    std::function<Outcome()> run;
};

struct Export {
    std::string name;
    std::set<int32_t> may_return;
    std::vector<Case> cases;
};

QmString W(const std::string &text) { return Wide(text); }

std::string ReadFile(const std::string &name)
{
    std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The caller's context for the attribute readers, opened before the rules
// go in and closed after the audit.
DirContext g_caller_context = 0;

DirContext OpenCallerContext()
{
    DirContext context = OpenDirectoryContext();
    qmcommon::WriteLookupSettings(context, QM_TEXT("CORP"));
    return context;
}

Outcome AttributeValue(const std::string &object, const std::string &attribute, uint32_t all,
                       uint32_t size)
{
    GuardedArea area(size);
    Outcome outcome;
    outcome.code = QMGetAttributeValue(g_caller_context, W(object).c_str(), W(attribute).c_str(), all,
                                       size, area.data());
    if (!area.CanariesIntact()) outcome.wrong = "wrote outside the area";
    return outcome;
}

Outcome AttributeInfo(const std::string &object, const std::string &attribute)
{
    uint32_t count = 0xC0C0C0C0u, total = 0xD0D0D0D0u;
    Outcome outcome;
    outcome.code = QMGetAttributeValueInfo(g_caller_context, W(object).c_str(), W(attribute).c_str(),
                                           &count, &total);
    if (outcome.code != 0 && (count != 0xC0C0C0C0u || total != 0xD0D0D0D0u))
        outcome.wrong = "outputs written on failure";
    return outcome;
}

Outcome CacheSearchPolicy(const std::string &object, uint32_t scope)
{
    Outcome outcome;
    outcome.code = QMCacheSearchPolicy(QM_TEXT("CORP"), scope, W(object).c_str());
    return outcome;
}

Outcome AssociatedObject(uint32_t mode, const std::string &object)
{
    GuardedArea name(QM_NAME_BYTES, 0x5A);
    Outcome outcome;
    outcome.code = QMGetAssociatedObject(mode, QM_TEXT("CORP"), SEARCH_SCOPE_WORKSTATION, W(object).c_str(),
                                         QM_TEXT("Workstation Package"), QM_TEXT("Workstation Policy"),
                                         name.wide());
    if (!name.CanariesIntact()) outcome.wrong = "wrote outside the name";
    else if (outcome.code != 0 && !name.AllBytesAre(0x5A)) outcome.wrong = "name written on failure";
    else if (outcome.code == 0 && name.wide()[0] == 0) outcome.wrong = "success without a name";
    return outcome;
}

// A name list export's answer: closed list on success, nothing outside.
Outcome CheckList(int32_t code, GuardedArea &area)
{
    Outcome outcome;
    outcome.code = code;
    if (!area.CanariesIntact()) {
        outcome.wrong = "wrote outside the buffer";
    } else if (code == 0) {
        const QMWCHAR *units = area.wide();
        const size_t count = area.size() / 2;
        size_t i = 0;
        bool closed = false, any = false;
        while (i < count) {
            if (units[i] == 0) {
                closed = true;
                break;
            }
            while (i < count && units[i] != 0) ++i;
            if (i < count) {
                any = true;
                ++i;
            }
        }
        if (!closed) outcome.wrong = "list not closed";
        (void)any;
    }
    return outcome;
}

Outcome AllAssociatedObjects(uint32_t mode, const std::string &object, uint32_t size)
{
    GuardedArea area(size);
    int32_t code = QMGetAllAssociatedObjects(mode, QM_TEXT("CORP"), SEARCH_SCOPE_WORKSTATION,
                                             W(object).c_str(), QM_TEXT("Workstation Package"),
                                             QM_TEXT("Workstation Policy"), size, area.data());
    return CheckList(code, area);
}

Outcome AllScheduledObjects(const std::string &object, uint32_t size)
{
    GuardedArea area(size);
    int32_t code = QMGetAllScheduledObjects(QM_TEXT("CORP"), SEARCH_SCOPE_WORKSTATION, W(object).c_str(),
                                            QM_TEXT("Workstation Package"), size, area.data());
    return CheckList(code, area);
}

Outcome TemporaryHash(const std::string &text)
{
    GuardedArea out(16, 0x5A);
    Outcome outcome;
    outcome.code = QMGetTemporaryHash(W(text).c_str(), out.data());
    if (!out.CanariesIntact()) outcome.wrong = "wrote outside the hash";
    else if (outcome.code != 0 && !out.AllBytesAre(0x5A)) outcome.wrong = "hash written on failure";
    return outcome;
}

const std::string kWS1 = "CN=WS1.OU=Sales.OU=East.O=Corp";
const std::string kWS2 = "CN=WS2.OU=Lab.O=Corp";

// What each export may return on these runs (arguments that pass their
// checks): the codes of its tables and the mends, the injected code and the
// directory's own where they pass through (no object, no attribute, and no
// tree: a failed write of the tree name is not examined, so the reads that
// follow find none).
std::vector<Export> Exports()
{
    std::vector<Export> exports;
    const std::string text(2100, 'x');
    exports.push_back({"QMGetAttributeValue",
                       {0, 8, 122, kInjected, DIR_ERR_NO_SUCH_OBJECT, DIR_ERR_NO_SUCH_ATTRIBUTE, DIRSIM_ERR_UNKNOWN_TREE},
                       {
                           {"names packed", "attributes.json", false, false, 0, "", 2,
                            [] { return AttributeValue("CN=A.O=Corp", "Names", 1, 200); }},
                           {"names packed, too small", "attributes.json", false, false, 0, "", 2,
                            [] { return AttributeValue("CN=A.O=Corp", "Names", 1, 40); }},
                           {"counted bytes packed", "attributes.json", false, false, 0, "", 2,
                            [] { return AttributeValue("CN=A.O=Corp", "Blob", 1, 64); }},
                           {"counted bytes single", "attributes.json", false, false, 0, "", 2,
                            [] { return AttributeValue("CN=A.O=Corp", "Blob", 0, 16); }},
                           {"large counted bytes", "attributes.json", true, false, 0, "", 2,
                            [] { return AttributeValue("CN=A.O=Corp", "Big", 1, 6000); }},
                           {"number single", "attributes.json", false, false, 0, "", 2,
                            [] { return AttributeValue("CN=A.O=Corp", "Number", 0, 4); }},
                           {"no values", "attributes.json", false, false, 0, "", 2,
                            [] { return AttributeValue("CN=A.O=Corp", "Empty", 1, 8); }},
                       }});
    exports.push_back({"QMGetAttributeValueInfo",
                       {0, 8, kInjected, DIR_ERR_NO_SUCH_OBJECT, DIR_ERR_NO_SUCH_ATTRIBUTE, DIRSIM_ERR_UNKNOWN_TREE},
                       {
                           {"names in parts", "attributes.json", false, false, 0, "", 2,
                            [] { return AttributeInfo("CN=A.O=Corp", "Names"); }},
                           {"counted bytes, one large", "attributes.json", true, false, 0, "", 2,
                            [] { return AttributeInfo("CN=A.O=Corp", "Big"); }},
                           {"references", "attributes.json", false, false, 0, "", 2,
                            [] { return AttributeInfo("CN=A.O=Corp", "Refs"); }},
                       }});
    // QMCacheSearchPolicy: a directory that answered no container's read
    // gives that read's code (the injected one, or no tree) and writes
    // nothing.
    exports.push_back({"QMCacheSearchPolicy",
                       {0, 8, kInjected, DIRSIM_ERR_UNKNOWN_TREE},
                       {
                           {"found late, bounding container", "lookups.json", false, false, 0, "", 2,
                            [] { return CacheSearchPolicy(kWS1, 2); }},
                           {"search DN and levels", "lookups.json", false, false, 0, "", 1,
                            [] { return CacheSearchPolicy(kWS2, 1); }},
                       }});
    exports.push_back({"QMGetAssociatedObject",
                       {0, 2, 8, 111, 122, kInjected, DIR_ERR_NO_SUCH_OBJECT, DIR_ERR_NO_SUCH_ATTRIBUTE,
                        DIRSIM_ERR_UNKNOWN_TREE},
                       {
                           {"discovered order, groups", "lookups.json", false, false, 0, "", 2,
                            [] { return AssociatedObject(0, kWS1); }},
                           {"climb to the top", "lookups.json", false, true, 0x00040401u, "", 2,
                            [] { return AssociatedObject(0, kWS1); }},
                           {"containers only", "lookups.json", false, true, 0x00000201u, "", 2,
                            [] { return AssociatedObject(1, "CN=WS3.OU=Lab.O=Corp"); }},
                           {"found nowhere", "lookups.json", false, true, 0x00040201u, "OU=Lab.O=Corp", 2,
                            [] { return AssociatedObject(0, kWS2); }},
                           {"group list larger than a block", "lookups.json", true, true, 0x00000002u, "", 2,
                            [] { return AssociatedObject(0, "CN=WS4.OU=Lab.O=Corp"); }},
                       }});
    exports.push_back({"QMGetAllAssociatedObjects",
                       {0, 2, 8, 122, kInjected, DIR_ERR_NO_SUCH_OBJECT, DIRSIM_ERR_UNKNOWN_TREE},
                       {
                           {"discovered order", "lookups.json", false, false, 0, "", 2,
                            [] { return AllAssociatedObjects(0, kWS1, 1000); }},
                           {"every place, no ceiling", "lookups.json", false, true, 0x00040201u, "", 2,
                            [] { return AllAssociatedObjects(0, kWS1, 1000); }},
                           {"room runs out", "lookups.json", false, true, 0x00040201u, "", 2,
                            [] { return AllAssociatedObjects(0, kWS1, 60); }},
                           {"containers only", "lookups.json", false, true, 0x00000004u, "", 2,
                            [] { return AllAssociatedObjects(1, "OU=Sales.OU=East.O=Corp", 1000); }},
                       }});
    exports.push_back({"QMGetAllScheduledObjects",
                       {0, 2, 8, 87, 122, kInjected, DIR_ERR_NO_SUCH_OBJECT, DIR_ERR_NO_SUCH_ATTRIBUTE,
                        DIRSIM_ERR_UNKNOWN_TREE},
                       {
                           {"discovered order", "lookups.json", false, false, 0, "", 2,
                            [] { return AllScheduledObjects(kWS1, 1000); }},
                           {"every place", "lookups.json", false, true, 0x00040201u, "", 2,
                            [] { return AllScheduledObjects(kWS1, 1000); }},
                           {"room runs out", "lookups.json", false, true, 0x00040201u, "", 2,
                            [] { return AllScheduledObjects(kWS1, 50); }},
                           {"climb to an empty name", "lookups.json", false, true, 0x00000004u, "", 2,
                            [] { return AllScheduledObjects("CN=WS9.", 1000); }},
                       }});
    exports.push_back({"QMGetTemporaryHash",
                       {0, 8},
                       {
                           {"short text", "attributes.json", false, false, 0, "", 2,
                            [] { return TemporaryHash("CN=WS1.O=Corp"); }},
                           {"long text", "attributes.json", false, false, 0, "", 2,
                            [text] { return TemporaryHash(text); }},
                       }});
    return exports;
}

// ---------------------------------------------------------- the registry

const char *const kKeys[3] = {nullptr, "SOFTWARE\\Orvane\\User Search Policy",
                              "SOFTWARE\\Orvane\\Quillmast\\Search Policy"};
const char *const kOrderNames[3] = {nullptr, "Search Order", "Workstation Search Order"};
const char *const kCeilingNames[3] = {nullptr, "Context Ceiling", "Workstation Context Ceiling"};

// A scope's entry as text; `whole` says whether it is a search policy as
// the writer leaves it (a 4-byte order and a NUL-terminated ceiling of at
// most 257 bytes, or none).
std::string EntryOf(uint32_t scope, bool *whole)
{
    *whole = true;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeys[scope], 0, KEY_READ, &key) != ERROR_SUCCESS) return "none";
    std::string text = "key";
    uint8_t order[8];
    DWORD type = 0, size = sizeof order;
    if (RegQueryValueExA(key, kOrderNames[scope], nullptr, &type, order, &size) == ERROR_SUCCESS) {
        char hex[32];
        uint32_t value = 0;
        std::memcpy(&value, order, std::min<DWORD>(size, 4));
        std::snprintf(hex, sizeof hex, " order %08X", value);
        text += hex;
        if (type != REG_DWORD || size != 4) *whole = false;
    } else {
        *whole = false;
    }
    char ceiling[300];
    size = sizeof ceiling;
    if (RegQueryValueExA(key, kCeilingNames[scope], nullptr, &type, reinterpret_cast<BYTE *>(ceiling),
                         &size) == ERROR_SUCCESS) {
        if (type != REG_SZ || size == 0 || size > 257 || ceiling[size - 1] != 0 || strlen(ceiling) + 1 != size)
            *whole = false;
        else
            text += std::string(" ceiling ") + ceiling;
    }
    RegCloseKey(key);
    return text;
}

// The cache as the case starts from; written only when it is not so
// already (the runs of most exports leave it alone).
void SetCache(const Case &c)
{
    static std::string wanted[3];
    static const Case *last = nullptr;
    bool whole;
    if (last == &c && EntryOf(1, &whole) == wanted[1] && EntryOf(2, &whole) == wanted[2]) return;
    QMDeleteSearchPolicy(1);
    QMDeleteSearchPolicy(2);
    if (c.cached) {
        ASSERT_EQ(0, QMWriteSearchPolicy(c.scope, c.order, W(c.ceiling).c_str()));
    }
    last = &c;
    wanted[1] = EntryOf(1, &whole);
    wanted[2] = EntryOf(2, &whole);
}

// ------------------------------------------------------------- the runs

struct Tally {
    uint32_t cases = 0, runs = 0, operations = 0, heap_blocks = 0, local_blocks = 0;
};
std::map<std::string, Tally> g_tallies;
std::set<uintptr_t> g_reached;  // sites reached, by return address
std::map<uintptr_t, uint32_t> g_reached_operation;

struct Fault {
    std::string what;
    std::vector<std::string> rules;
    uint32_t refuse_kind = 0, refuse_skip = 0, refuse_count = 0;
};

std::string Rule(const char *operation, int32_t code, uint32_t skip, uint32_t count)
{
    return std::string("{\"operation\": ") + operation + ", \"code\": " + std::to_string(code) +
           ", \"skip\": " + std::to_string(skip) + ", \"count\": " + std::to_string(count) + "}";
}

class Sweep {
public:
    Sweep(const Export &e, const Case &c) : export_(e), case_(c) {}

    // One run under a fault; its log. Failures are reported as test
    // failures naming the case and the fault.
    std::vector<qmlog::Call> Run(const Fault &fault)
    {
        SCOPED_TRACE(export_.name + ", " + case_.name + ", " + fault.what);
        SetCache(case_);
        bool whole;
        const std::string before[3] = {"", EntryOf(1, &whole), EntryOf(2, &whole)};
        g_caller_context = OpenCallerContext();
        for (const std::string &rule : fault.rules) EXPECT_EQ(0, DirSimAddFault(rule.c_str())) << rule;
        if (fault.refuse_kind) QMWin32RefuseBlocks(fault.refuse_kind, fault.refuse_skip, fault.refuse_count);
        qmlog::Arm();
        const Outcome outcome = case_.run();
        qmlog::Disarm();
        QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
        const qmlog::Audit audit = qmlog::AuditResources(); // clears the rules
        CloseDirectoryContext(g_caller_context);
        std::vector<qmlog::Call> calls = qmlog::Calls();

        EXPECT_TRUE(export_.may_return.count(outcome.code)) << "returned " << outcome.code;
        EXPECT_EQ("", outcome.wrong);
        EXPECT_EQ("", audit.problems);
        EXPECT_EQ(0u, DirSimOpenContexts());
        EXPECT_EQ(0u, DirSimOpenBuffers());
        EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP));
        EXPECT_EQ(0u, QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP));
        EXPECT_EQ(0u, QMWin32OpenKeys());
        EXPECT_EQ(0u, QMWin32OpenMutexes());
        for (uint32_t scope = 1; scope <= 2; ++scope) {
            const std::string after = EntryOf(scope, &whole);
            EXPECT_TRUE(after == before[scope] || (whole && after != "none" && after != "key"))
                << "scope " << scope << " was " << before[scope] << ", is " << after;
        }
        for (const qmlog::Call &call : calls) {
            g_reached.insert(call.site);
            g_reached_operation[call.site] = call.operation;
        }
        ++g_tallies[export_.name].runs;
        return calls;
    }

    void SweepAll()
    {
        DirSimUnloadAll();
        DirSimResetCounters();
        const std::string json = ReadFile(case_.directory);
        ASSERT_EQ(0, DirSimLoadJson(json.data(), json.size())) << DirSimLastError();
        if (case_.big_value) {
            std::string hex;
            for (int i = 0; i < 5000; ++i) hex += "a5";
            // The first group yields the policy; the list needs more than
            // one block of 32,768 bytes.
            // (69 names of 255 characters: 35,328 bytes and more).
            std::string groups = "\"CN=G2.O=Corp\"";
            for (int i = 1; i < 70; ++i) {
                std::string name = "CN=Group " + std::to_string(i) + " ";
                name += std::string(255 - name.size() - 14, 'g') + ".OU=Lab.O=Corp";
                groups += ",\"" + name + "\"";
            }
            const std::string more =
                "{\"tree\": \"CORP\", \"objects\": [{\"name\": \"CN=A.O=Corp\", "
                "\"attributes\": {\"Big\": {\"syntax\": 9, \"values\": [\"01\", \"" + hex + "\"]}}},"
                "{\"name\": \"CN=WS4.OU=Lab.O=Corp\", \"attributes\": {\"Group Membership\": "
                "{\"syntax\": 1, \"values\": [" + groups + "]}}}]}";
            ASSERT_EQ(0, DirSimLoadJson(more.data(), more.size())) << DirSimLastError();
        }

        const std::vector<qmlog::Call> clean = Run(Fault{"clean", {}, 0, 0, 0});
        uint32_t operations = 0, heap = 0, local = 0;
        for (const qmlog::Call &call : clean) {
            if (qmlog::IsDirectoryOperation(call.operation)) ++operations;
            if (call.operation == qmlog::kHeapAlloc) ++heap;
            if (call.operation == qmlog::kLocalAlloc) ++local;
        }
        Tally &tally = g_tallies[export_.name];
        ++tally.cases;
        tally.operations += operations;
        tally.heap_blocks += heap;
        tally.local_blocks += local;

        // The Nth operation, once; then the Nth and all after it. A rule
        // counts the calls that reach it, which are the logged ones: the
        // Nth is the Nth directory call of the clean run (the runs agree up
        // to it), and the log of each run shows that it was the one that
        // failed. A context fails to open with the no-context code.
        std::vector<const qmlog::Call *> directory_calls;
        for (const qmlog::Call &call : clean)
            if (qmlog::IsDirectoryOperation(call.operation)) directory_calls.push_back(&call);
        uint32_t opens_before = 0;
        for (uint32_t n = 1; n <= operations; ++n) {
            const qmlog::Call &nth = *directory_calls[n - 1];
            const bool open = nth.operation == DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT;
            const std::string at = "operation " + std::to_string(n) + " (" +
                                   qmlog::OperationName(nth.operation) + ")";
            std::vector<std::string> once = {Rule("\"*\"", kInjected, n - 1, 1)};
            if (open) once.insert(once.begin(), Rule("1001", DIR_ERR_NO_CONTEXT, opens_before, 1));
            std::vector<qmlog::Call> calls = Run(Fault{at + " once", once});
            uint32_t seen = 0;
            const qmlog::Call *failed = nullptr;
            for (const qmlog::Call &call : calls)
                if (qmlog::IsDirectoryOperation(call.operation) && ++seen == n) failed = &call;
            EXPECT_TRUE(failed && failed->operation == nth.operation &&
                        failed->result == (open ? DIR_ERR_NO_CONTEXT : kInjected))
                << export_.name << ", " << case_.name << ": " << at << " was not the call that failed";
            Run(Fault{at + " and every later one", {Rule("1001", DIR_ERR_NO_CONTEXT, opens_before, 0),
                                                    Rule("\"*\"", kInjected, n - 1, 0)}});
            if (open) ++opens_before;
        }
        // The Nth block of each heap, once; then every one from the Nth on.
        for (uint32_t kind : {QMWIN32_PROCESS_HEAP, QMWIN32_LOCAL_HEAP}) {
            const uint32_t blocks = kind == QMWIN32_PROCESS_HEAP ? heap : local;
            const uint32_t allocation = kind == QMWIN32_PROCESS_HEAP ? qmlog::kHeapAlloc : qmlog::kLocalAlloc;
            for (uint32_t n = 1; n <= blocks; ++n) {
                const std::string at = std::string(kind == 1 ? "heap" : "local") + " block " + std::to_string(n);
                std::vector<qmlog::Call> calls = Run(Fault{at + " refused once", {}, kind, n - 1, 1});
                uint32_t seen = 0;
                bool refused = false;
                for (const qmlog::Call &call : calls)
                    if (call.operation == allocation && ++seen == n) refused = call.result == 0;
                EXPECT_TRUE(refused) << export_.name << ", " << case_.name << ": " << at << " was not the one refused";
                Run(Fault{at + " and every later one refused", {}, kind, n - 1, QMWIN32_REFUSE_ALL});
            }
        }
    }

private:
    const Export &export_;
    const Case &case_;
};

// Every test uses a store of its own for the cache.
class FaultSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // On a memory file system where there is one: the runs write the
        // cache thousands of times, and what is tested is not the disk.
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                          : base && *base               ? base
                                                                        : "/tmp") +
                              "/qm-sweep-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        ASSERT_NE(nullptr, mkdtemp(name.data()));
        folder_ = name.data();
        QMWin32SetAnsiCodePage(1252);
        ASSERT_EQ(0, QMWin32SetRegistryPath((folder_ + "/registry.sqlite").c_str()));
    }
    static void TearDownTestSuite()
    {
        QMWin32SetRegistryPath(nullptr);
        QMWin32SetAnsiCodePage(0);
        std::remove((folder_ + "/registry.sqlite").c_str());
        std::remove((folder_ + "/registry.sqlite-journal").c_str());
        rmdir(folder_.c_str());
    }
    void SweepExport(const std::string &name)
    {
        for (const Export &e : Exports()) {
            if (e.name != name) continue;
            for (const Case &c : e.cases) Sweep(e, c).SweepAll();
            const Tally &t = g_tallies[name];
            std::printf("%-26s %u cases, %u operations, %u heap and %u local blocks in the clean runs, %u runs\n",
                        name.c_str(), t.cases, t.operations, t.heap_blocks, t.local_blocks, t.runs);
        }
    }
    static std::string folder_;
};
std::string FaultSweep::folder_;

TEST_F(FaultSweep, QMGetAttributeValue) { SweepExport("QMGetAttributeValue"); }
TEST_F(FaultSweep, QMGetAttributeValueInfo) { SweepExport("QMGetAttributeValueInfo"); }
TEST_F(FaultSweep, QMCacheSearchPolicy) { SweepExport("QMCacheSearchPolicy"); }
TEST_F(FaultSweep, QMGetAssociatedObject) { SweepExport("QMGetAssociatedObject"); }
TEST_F(FaultSweep, QMGetAllAssociatedObjects) { SweepExport("QMGetAllAssociatedObjects"); }
TEST_F(FaultSweep, QMGetAllScheduledObjects) { SweepExport("QMGetAllScheduledObjects"); }
TEST_F(FaultSweep, QMGetTemporaryHash) { SweepExport("QMGetTemporaryHash"); }

// QMDeleteSearchPolicy and DllEntry call no directory operation and take no
// block: nothing to sweep (their argument tables are in the bad-input suite).

// Last: the sites that the runs above reached, against every call site of
// a directory operation and every block taken or freed in the library.
TEST_F(FaultSweep, EverySiteWasReached)
{
    std::string error;
    const std::map<uintptr_t, qmlog::Site> sites =
        qmlog::LibrarySites(QM_CORE_ARCHIVE, QM_OBJDUMP, QM_NM, QM_ADDR2LINE, &error);
    ASSERT_EQ("", error);
    ASSERT_FALSE(sites.empty());
    // A site of the source is reached when any of its machine copies is.
    std::map<std::string, bool> source_reached;
    std::map<std::string, uint32_t> source_operation;
    uint32_t copies = 0, copies_reached = 0, runs = 0;
    for (const auto &[address, site] : sites) {
        const bool reached = g_reached.count(address) > 0;
        source_reached[site.source] = source_reached[site.source] || reached;
        source_operation[site.source] = site.operation;
        ++copies;
        copies_reached += reached;
    }
    uint32_t directory_sites = 0, directory_reached = 0, block_sites = 0, block_reached = 0;
    std::string missing;
    for (const auto &[source, reached] : source_reached) {
        const bool directory = qmlog::IsDirectoryOperation(source_operation[source]);
        (directory ? directory_sites : block_sites) += 1;
        if (reached) (directory ? directory_reached : block_reached) += 1;
        else missing += std::string("\n  ") + qmlog::OperationName(source_operation[source]) + " at " + source;
    }
    // Every call logged came from one of the library's sites.
    std::string strangers;
    for (uintptr_t address : g_reached)
        if (!sites.count(address))
            strangers += std::string("\n  ") + qmlog::OperationName(g_reached_operation[address]) + " from " +
                         qmlog::DescribeSite(address);
    for (const auto &[name, tally] : g_tallies) runs += tally.runs;
    std::printf("fault sweep: %u runs; call sites reached: directory operations %u of %u, blocks taken and "
                "freed %u of %u (machine copies %u of %u)\n",
                runs, directory_reached, directory_sites, block_reached, block_sites, copies_reached, copies);
    EXPECT_EQ("", missing) << "sites no run reached";
    EXPECT_EQ("", strangers) << "calls from outside the library's known sites";
}

} // namespace
