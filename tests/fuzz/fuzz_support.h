// What the fuzz targets share: a small directory world decoded from the
// input (objects from a fixed family of names, references between them,
// search-policy attributes, values of every syntax, reply-part limits,
// fault rules), refused blocks, call arguments, a store of each process's
// own, and the checks that hold after every call.
#ifndef QM_FUZZ_SUPPORT_H
#define QM_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dirsim.h"
#include "qmcommon/context_setup.h"
#include "operation_log.h"
#include "frame/platform.h"
#include "qmutil.h"
#include "qmwin32.h"

namespace qmfuzz {

using Wide = std::u16string;

// Stops the run with a message: libFuzzer keeps the input that led here.
[[noreturn]] inline void Fail(const char *what, long long detail = 0)
{
    std::fprintf(stderr, "fuzz check failed: %s (%lld)\n", what, detail);
    std::abort();
}
#define QMFUZZ_CHECK(condition, detail)                                          \
    do {                                                                         \
        if (!(condition)) ::qmfuzz::Fail(#condition, static_cast<long long>(detail)); \
    } while (0)

inline Wide WideOf(const std::string &ascii) { return Wide(ascii.begin(), ascii.end()); }
inline std::string Utf8Of(const Wide &text)
{
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

inline std::string LongName(size_t length)
{
    std::string name = "CN=";
    while (name.size() + 7 < length) name.push_back(static_cast<char>('a' + name.size() % 26));
    return name + ".O=Corp";
}

// The family of names that objects, references, groups and arguments are
// drawn from: a hierarchy with leaves, groups, packages, policies, actions,
// a search policy, a name of 255 and one of 256 characters, and odd ones.
inline const std::vector<std::string> &NamePool()
{
    static const std::vector<std::string> pool = {
        "O=Corp",
        "OU=East.O=Corp",
        "OU=Sales.OU=East.O=Corp",
        "CN=WS1.OU=Sales.OU=East.O=Corp",
        "cn=User.OU=East.O=Corp",
        "CN=G1.O=Corp",
        "CN=G2.OU=East.O=Corp",
        "CN=Pkg1.O=Corp",
        "CN=Pkg2.OU=East.O=Corp",
        "CN=Pol1.O=Corp",
        "CN=Pol2.OU=East.O=Corp",
        "CN=SP.O=Corp",
        "CN=Act1.O=Corp",
        "CN=Act2.OU=East.O=Corp",
        "OU=Lab.OU=Sales.OU=East.O=Corp",
        "CN=WS2.OU=Lab.OU=Sales.OU=East.O=Corp",
        LongName(255),
        LongName(256),
        "CN=X",
        "O=Other",
        "CN=WS3.",
        "OU=Solo",
    };
    return pool;
}

inline const std::vector<const char *> &ClassPool()
{
    static const std::vector<const char *> pool = {
        "PkgClass", "pkgclass", "PolClass", "POLCLASS", "Container Package",
        "Search Policy", "Other", "", nullptr, "Scheduled Action",
    };
    return pool;
}

inline const std::vector<const char *> &AttributePool()
{
    static const std::vector<const char *> pool = {
        "DM:Policy", "Group Membership", "DM:Search Order", "DM:Search Type", "DM:Search DN",
        "DM:Search Levels", "QM:SCHED Impersonation", "Text", "Number", "Blob", "Reference",
        "Names", "Absent", "dm:policy",
    };
    return pool;
}

inline std::string PickName(FuzzedDataProvider &in)
{
    return NamePool()[in.ConsumeIntegralInRange<size_t>(0, NamePool().size() - 1)];
}

// JSON text, written straight: the world is built and loaded on every run.
inline std::string Quote(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// Members "key":value, joined into an object.
struct JsonObject {
    std::string text;
    void Add(const std::string &key, const std::string &value)
    {
        text += (text.empty() ? "" : ",") + Quote(key) + ":" + value;
    }
    std::string Done() const { return "{" + text + "}"; }
};

inline std::string Array(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

inline std::string PickClass(FuzzedDataProvider &in)
{
    const char *name = ClassPool()[in.ConsumeIntegralInRange<size_t>(0, ClassPool().size() - 1)];
    return name ? Quote(name) : "null";
}

inline std::string Reference(FuzzedDataProvider &in)
{
    static const uint32_t kFlags[] = {1, 0, 3, 0xFFFFFFFEu, 0xFFFFFFFFu};
    JsonObject ref;
    ref.Add("flags", std::to_string(in.ConsumeBool() ? kFlags[in.ConsumeIntegralInRange<int>(0, 4)]
                                                     : in.ConsumeIntegral<uint32_t>()));
    int target = in.ConsumeIntegralInRange<int>(0, 9);
    ref.Add("target", target == 0 ? "null" : target == 1 ? "\"\"" : Quote(PickName(in)));
    ref.Add("class", PickClass(in));
    return ref.Done();
}

inline std::string Hex(size_t length, int seed)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < length; ++k) {
        uint8_t b = static_cast<uint8_t>(k * 37 + seed);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Whether values may be long (texts of thousands of units, counted bytes of
// 5,000): the attribute readers want them; the lookups only pay for them.
inline bool &LongValues()
{
    static bool allowed = true;
    return allowed;
}

inline std::string Text(FuzzedDataProvider &in, size_t max_length)
{
    if (!LongValues()) max_length = 40;
    // Mostly short; now and then long enough to need more than 4,096 bytes.
    size_t length = in.ConsumeIntegralInRange<size_t>(0, in.ConsumeIntegralInRange<int>(0, 15) ? 40 : max_length);
    std::string text;
    const char letter = static_cast<char>('a' + in.ConsumeIntegralInRange<int>(0, 25));
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(letter + i % 3));
    return text;
}

// Whether the world holds a "QM:SCHED Impersonation" of several values.
// The scheduled reader reads it singly, and a single read over several
// reply parts ends with the first value of the last part: how the replies
// are split then changes which value it reads.
inline bool &SeveralImpersonations()
{
    static bool several = false;
    return several;
}

// One attribute in the explicit form, with a syntax and values of its own
// (*count: how many).
inline std::string Attribute(FuzzedDataProvider &in, uint32_t syntax, int max_values, int *count_out = nullptr)
{
    std::vector<std::string> values;
    int count = in.ConsumeIntegralInRange<int>(0, max_values);
    if (count_out) *count_out = count;
    for (int i = 0; i < count; ++i) {
        switch (syntax) {
        case 1:
            values.push_back(Quote(PickName(in)));
            break;
        case 2:
            values.push_back(Quote(Text(in, 2500)));
            break;
        case 8:
            values.push_back(std::to_string(in.ConsumeIntegral<uint32_t>()));
            break;
        case 9:
            values.push_back(Quote(Hex(in.ConsumeIntegralInRange<size_t>(
                                           0, in.ConsumeIntegralInRange<int>(0, 15) || !LongValues() ? 8 : 5000),
                                       count)));
            break;
        default:
            values.push_back(Reference(in));
            break;
        }
    }
    JsonObject node;
    node.Add("syntax", std::to_string(syntax));
    node.Add("values", Array(values));
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        node.Add("values_per_part", std::to_string(in.ConsumeIntegralInRange<uint32_t>(1, 3)));
    return node.Done();
}

inline uint32_t PickSyntax(FuzzedDataProvider &in)
{
    static const uint32_t kSyntaxes[] = {1, 2, 8, 9, 15};
    return kSyntaxes[in.ConsumeIntegralInRange<int>(0, 4)];
}

// An object of the pool with a choice of attributes.
inline std::string Object(FuzzedDataProvider &in, const std::string &name)
{
    JsonObject object;
    object.Add("name", Quote(name));
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) object.Add("partition", "true");
    JsonObject attributes;
    // About one attribute in four.
    const uint32_t present = in.ConsumeIntegral<uint16_t>() & in.ConsumeIntegral<uint16_t>();
    if (present & 0x1) attributes.Add("DM:Policy", Attribute(in, 15, 5));
    if (present & 0x2) attributes.Add("Group Membership", Attribute(in, 1, 4));
    if (present & 0x4) {
        static const char *kOrders[] = {"", "0", "1", "2", "012", "210", "0120", "012x2",
                                        "222222222222", "9", "10", "x"};
        std::string order = in.ConsumeBool() ? std::string(kOrders[in.ConsumeIntegralInRange<int>(0, 11)])
                                             : in.ConsumeRandomLengthString(8);
        // Printable text only: the loader refuses a NUL and bad UTF-8.
        for (char &c : order)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
        attributes.Add("DM:Search Order", "{\"syntax\":2,\"values\":[" + Quote(order) + "]}");
    }
    if (present & 0x8) {
        static const int32_t kTypes[] = {0, 1, 2, 3, 7, -1};
        attributes.Add("DM:Search Type",
                       std::to_string(in.ConsumeBool() ? kTypes[in.ConsumeIntegralInRange<int>(0, 5)]
                                                       : in.ConsumeIntegral<int32_t>()));
    }
    if (present & 0x10) {
        std::string dn = in.ConsumeBool() ? PickName(in) : "";
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) dn = LongName(300);
        attributes.Add("DM:Search DN", "{\"syntax\":2,\"values\":[" + Quote(dn) + "]}");
    }
    if (present & 0x20) {
        static const int32_t kLevels[] = {0, 1, 2, 3, -1, -2, -3, -5, 9};
        attributes.Add("DM:Search Levels",
                       std::to_string(in.ConsumeBool() ? kLevels[in.ConsumeIntegralInRange<int>(0, 8)]
                                                       : in.ConsumeIntegral<int32_t>()));
    }
    if (present & 0x40) {
        int count = 0;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            attributes.Add("QM:SCHED Impersonation", std::to_string(in.ConsumeIntegral<uint32_t>()));
            break;
        case 1:
            attributes.Add("QM:SCHED Impersonation", Attribute(in, 9, 2, &count));
            break;
        case 2:
            attributes.Add("QM:SCHED Impersonation", Attribute(in, 8, 0));
            break;
        default:
            attributes.Add("QM:SCHED Impersonation", Attribute(in, PickSyntax(in), 2, &count));
            break;
        }
        if (count > 1) SeveralImpersonations() = true;
    }
    // The attribute readers' own attributes; the lookups never read them.
    if (!LongValues()) {
        object.Add("attributes", attributes.Done());
        return object.Done();
    }
    if (present & 0x80) attributes.Add("Text", Attribute(in, 2, 6));
    if (present & 0x100) attributes.Add("Number", Attribute(in, 8, 4));
    if (present & 0x200) attributes.Add("Blob", Attribute(in, 9, 4));
    if (present & 0x400) attributes.Add("Reference", Attribute(in, 15, 4));
    if (present & 0x800) attributes.Add("Names", Attribute(in, PickSyntax(in), 6));
    object.Add("attributes", attributes.Done());
    return object.Done();
}

inline const std::vector<uint32_t> &Ordinals()
{
#define QMFUZZ_ORDINAL(name, ordinal) ordinal,
    static const std::vector<uint32_t> ordinals = {DIR_OPERATION_TABLE(QMFUZZ_ORDINAL)};
#undef QMFUZZ_ORDINAL
    return ordinals;
}

inline std::string FaultRule(FuzzedDataProvider &in)
{
    static const int32_t kCodes[] = {-328, -601, -603, -777, -1, -150, -765};
    JsonObject rule;
    int which = in.ConsumeIntegralInRange<int>(0, static_cast<int>(Ordinals().size()));
    rule.Add("operation", which == static_cast<int>(Ordinals().size())
                              ? "\"*\""
                              : std::to_string(Ordinals()[static_cast<size_t>(which)]));
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) rule.Add("object", Quote(PickName(in)));
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        rule.Add("attribute",
                 Quote(AttributePool()[in.ConsumeIntegralInRange<size_t>(0, AttributePool().size() - 1)]));
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0)
        rule.Add("value", std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 5)));
    rule.Add("code", std::to_string(kCodes[in.ConsumeIntegralInRange<int>(0, 6)]));
    rule.Add("skip", std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 12)));
    rule.Add("count", std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 3)));
    return rule.Done();
}

// The fault rules of the world, added by ArmFaults() once the caller's own
// context is set up.
inline std::vector<std::string> &PendingFaults()
{
    static std::vector<std::string> *rules = new std::vector<std::string>;
    return *rules;
}

inline void ArmFaults()
{
    for (const std::string &rule : PendingFaults())
        if (DirSimAddFault(rule.c_str()) != 0) Fail("a fault rule was refused", 0);
}

struct WorldOptions {
    bool faults = true;
    int max_objects = 12;
    bool long_values = true;
};

// Loads a world decoded from the input in place of whatever was loaded.
// False when the loader refused it (then nothing is loaded).
inline bool LoadWorld(FuzzedDataProvider &in, WorldOptions options = {})
{
    DirSimUnloadAll();
    DirSimResetCounters();
    LongValues() = options.long_values;
    SeveralImpersonations() = false;
    JsonObject document;
    document.Add("tree", "\"T\"");
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        document.Add("max_values_per_part", std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 3)));
    std::vector<std::string> objects;
    // A few names of the pool become objects (a name chosen twice: the
    // later one stands).
    const int count = in.ConsumeIntegralInRange<int>(0, options.max_objects);
    for (int i = 0; i < count; ++i) objects.push_back(Object(in, PickName(in)));
    document.Add("objects", Array(objects));
    PendingFaults().clear();
    if (options.faults) {
        int count = in.ConsumeIntegralInRange<int>(0, 3);
        // Most runs without faults, so that the clean paths go deep too.
        if (in.ConsumeIntegralInRange<int>(0, 2) != 0) count = 0;
        for (int i = 0; i < count; ++i) PendingFaults().push_back(FaultRule(in));
    }
    const std::string text = document.Done();
    if (std::getenv("QMFUZZ_DEBUG")) std::fprintf(stderr, "directory: %s\n", text.c_str());
    return DirSimLoadJson(text.data(), text.size()) == 0;
}

// Ends a run as it began: nothing loaded, no rules, nothing refused, so
// that each run takes and gives back the same memory (else libFuzzer goes
// looking for leaks after every run).
inline void EndRun()
{
    DirSimUnloadAll();
    // A name read lets go of the directory this thread last looked at, in
    // this run rather than the next.
    DirContext context = OpenDirectoryContext();
    char16_t name[QM_NAME_UNITS];
    NormalizeName(context, u"O=Corp", name);
    CloseDirectoryContext(context);
    DirSimClearFaults();
    DirSimSetMaxValuesPerPart(0);
    PendingFaults().clear();
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
    QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
}

// Refuses heap or local blocks from some point on, or none.
inline void RefuseSomeBlocks(FuzzedDataProvider &in)
{
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
    QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
    int kind = in.ConsumeIntegralInRange<int>(0, 5);
    if (kind > 2) return;
    if (kind == 0) kind = 1;
    static const uint32_t kCounts[] = {1, 2, QMWIN32_REFUSE_ALL};
    QMWin32RefuseBlocks(static_cast<uint32_t>(kind), in.ConsumeIntegralInRange<uint32_t>(0, 20),
                        kCounts[in.ConsumeIntegralInRange<int>(0, 2)]);
}

inline void StopRefusing()
{
    QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
    QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
}

// A name argument: a pool name, an odd one, or units straight from the
// input (lone surrogates and all).
inline Wide NameArgument(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
        return Wide();
    case 1:
        return WideOf(LongName(257));
    case 2: {
        Wide raw;
        size_t length = in.ConsumeIntegralInRange<size_t>(0, 300);
        for (size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
            char16_t unit = in.ConsumeIntegral<uint16_t>();
            if (unit == 0) break;
            raw.push_back(unit);
        }
        return raw;
    }
    case 3:
        return WideOf(std::string("CN") + (in.ConsumeBool() ? "" : "="));
    default:
        return WideOf(PickName(in));
    }
}

inline Wide ClassArgument(FuzzedDataProvider &in)
{
    const char *name = ClassPool()[in.ConsumeIntegralInRange<size_t>(0, ClassPool().size() - 1)];
    return name ? WideOf(name) : Wide();
}

// The buffer-size argument with an area of exactly that size, so that the
// address sanitizer sees a write one past its end.
inline uint32_t SizeArgument(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
        return in.ConsumeIntegralInRange<uint32_t>(0, 4);
    case 1:
        return in.ConsumeIntegralInRange<uint32_t>(500, 530);
    case 2:
        return in.ConsumeIntegralInRange<uint32_t>(32760, 70000);
    default:
        return in.ConsumeIntegralInRange<uint32_t>(0, 2000);
    }
}

// Each process its own store, on a memory file system where there is one.
inline void UseOwnRegistry()
{
    const char *folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    static std::string path = std::string(folder) + "/qm-fuzz-" + std::to_string(getpid()) + ".sqlite";
    std::remove(path.c_str());
    QMWin32SetRegistryPath(path.c_str());
    std::atexit([] {
        QMWin32SetRegistryPath(nullptr);
        std::remove(path.c_str());
        std::remove((path + "-journal").c_str());
    });
}

inline void ForgetCachedPolicies()
{
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\User Search Policy");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Quillmast\\Search Policy");
}

// Every context, transfer buffer and block that the logged call took was
// released exactly once, and none of the caller's; what a failed release
// kept is closed here.
inline void AuditLoggedCall()
{
    qmlog::Disarm();
    const qmlog::Audit audit = qmlog::AuditResources();
    if (!audit.problems.empty()) {
        std::fprintf(stderr, "resources: %s\n", audit.problems.c_str());
        Fail("a resource was not released once", 0);
    }
}

// Nothing a call took outlives it; `contexts` are the caller's own.
inline void CheckNothingOpen(uint32_t contexts = 0)
{
    QMFUZZ_CHECK(DirSimOpenContexts() == contexts, DirSimOpenContexts());
    QMFUZZ_CHECK(DirSimOpenBuffers() == 0, DirSimOpenBuffers());
    QMFUZZ_CHECK(QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP) == 0, QMWin32OpenBlocks(QMWIN32_PROCESS_HEAP));
    QMFUZZ_CHECK(QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP) == 0, QMWin32OpenBlocks(QMWIN32_LOCAL_HEAP));
    QMFUZZ_CHECK(QMWin32OpenKeys() == 0, QMWin32OpenKeys());
    QMFUZZ_CHECK(QMWin32OpenMutexes() == 0, QMWin32OpenMutexes());
}

// A context set up as the library's lookups set theirs up.
inline DirContext OpenContext(const char16_t *tree)
{
    DirContext context = OpenDirectoryContext();
    qmcommon::WriteLookupSettings(context, tree);
    return context;
}

// Codes of the stand-ins that a call may pass on, beside those injected.
inline bool IsDirectoryCode(int32_t code)
{
    switch (code) {
    case -328: case -601: case -603: case -777: case -1: case -150: case -765:
    case DIRSIM_ERR_NAME_TOO_LONG: case DIRSIM_ERR_UNKNOWN_TREE:
    case DIRSIM_ERR_SYNTAX_MISMATCH: case DIRSIM_ERR_VALUE_TOO_LARGE:
    case DIRSIM_ERR_BAD_ARGUMENT: case DIRSIM_ERR_BAD_HANDLE:
        return true;
    default:
        return false;
    }
}

inline bool IsRegistryCode(int32_t code)
{
    switch (code) {
    case 2: case 5: case 8: case 1009: case 1012: case 1013: case 1015: case 1016: case 1018:
        return true;
    default:
        return false;
    }
}

} // namespace qmfuzz

#endif
