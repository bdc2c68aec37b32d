// Helpers of the lookup suites: small directories built in code, a registry
// of each test's own with the search policy set directly, the trace lines
// of the walk, and the checks that every context was closed.
#ifndef RESOLVE_SUPPORT_H
#define RESOLVE_SUPPORT_H

#if defined(_WIN32) && !defined(NOMINMAX)
#define NOMINMAX
#endif

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#endif

#include "qmtest.h"
#include "trace_lines.h"

inline const QMWCHAR kTree[] = QM_TEXT("CORP");
inline const char kPackageClass[] = "Workstation Package";
inline const char kPolicyClass[] = "Printer Policy";
inline const char kActionClass[] = "Scheduled Action";

// ------------------------------------------------------------ directory

// A directory of one tree, built object by object. A place refers to
// packages through "DM:Policy", a package to policies and scheduled
// actions; the helpers create the packages that they need.
class DirectoryBuilder {
public:
    // The object exists, with no attributes beyond those added to it.
    DirectoryBuilder &Object(const std::string &name)
    {
        Entry(name);
        return *this;
    }

    // One attribute, its value in the directory file's JSON form.
    DirectoryBuilder &Attribute(const std::string &object, const std::string &attribute,
                                const std::string &json_value)
    {
        for (auto &existing : Entry(object).attributes)
            if (existing.first == attribute) {
                existing.second = json_value;
                return *this;
            }
        Entry(object).attributes.emplace_back(attribute, json_value);
        return *this;
    }

    DirectoryBuilder &Reference(const std::string &object, uint32_t flags,
                                const std::string &target, const std::string &class_name)
    {
        Entry(object).references.push_back({flags, target, class_name});
        Entry(object).has_references = true;
        return *this;
    }

    // "DM:Policy" present with no values.
    DirectoryBuilder &EmptyReferences(const std::string &object)
    {
        Entry(object).has_references = true;
        return *this;
    }

    // The place refers to a new package of the workstation class; returns
    // the package's name.
    std::string PackageAt(const std::string &place)
    {
        std::string package = "CN=Package " + std::to_string(++packages_) + ".O=Packages";
        Reference(place, 1, package, kPackageClass);
        Object(package);
        return package;
    }

    // The place's package refers to the policies, in this order.
    DirectoryBuilder &PoliciesAt(const std::string &place, const std::vector<std::string> &policies)
    {
        std::string package = PackageAt(place);
        for (const std::string &policy : policies) Reference(package, 1, policy, kPolicyClass);
        return *this;
    }
    DirectoryBuilder &PolicyAt(const std::string &place, const std::string &policy)
    {
        return PoliciesAt(place, {policy});
    }

    // The place's package refers to the scheduled actions, which exist and
    // carry an impersonation number.
    DirectoryBuilder &ActionsAt(const std::string &place, const std::vector<std::string> &actions)
    {
        std::string package = PackageAt(place);
        for (const std::string &action : actions) {
            Reference(package, 1, action, kActionClass);
            Attribute(action, "QM:SCHED Impersonation", "0");
        }
        return *this;
    }

    DirectoryBuilder &Groups(const std::string &object, const std::vector<std::string> &groups)
    {
        std::string values;
        for (const std::string &group : groups)
            values += (values.empty() ? "" : ", ") + JsonText(group);
        return Attribute(object, "Group Membership", "{ \"syntax\": 1, \"values\": [" + values + "] }");
    }

    std::string Json() const
    {
        std::string out = "{ \"tree\": \"CORP\", \"objects\": [\n";
        for (size_t i = 0; i < order_.size(); ++i) {
            const ObjectEntry &entry = objects_.at(order_[i]);
            out += "  { \"name\": " + JsonText(order_[i]) + ", \"attributes\": {";
            std::string attributes;
            if (entry.has_references) {
                std::string values;
                for (const auto &reference : entry.references)
                    values += std::string(values.empty() ? "" : ", ") + "{ \"flags\": " +
                              std::to_string(reference.flags) +
                              ", \"target\": " + JsonText(reference.target) +
                              ", \"class\": " + JsonText(reference.class_name) + " }";
                attributes += "\"DM:Policy\": { \"syntax\": 15, \"values\": [" + values + "] }";
            }
            for (const auto &attribute : entry.attributes)
                attributes += std::string(attributes.empty() ? "" : ", ") +
                              JsonText(attribute.first) + ": " + attribute.second;
            out += attributes + "} }" + (i + 1 < order_.size() ? ",\n" : "\n");
        }
        return out + "] }\n";
    }

    void Load() const { LoadDirectory(Json()); }

private:
    struct ReferenceEntry {
        uint32_t flags;
        std::string target;
        std::string class_name;
    };
    struct ObjectEntry {
        bool has_references = false;
        std::vector<ReferenceEntry> references;
        std::vector<std::pair<std::string, std::string>> attributes;
    };
    ObjectEntry &Entry(const std::string &name)
    {
        auto found = objects_.find(name);
        if (found != objects_.end()) return found->second;
        order_.push_back(name);
        return objects_[name];
    }

    std::map<std::string, ObjectEntry> objects_;
    std::vector<std::string> order_;
    unsigned packages_ = 0;
};

// The directory most tests walk: a workstation with a policy of its own,
// two groups of which the second leads to a policy, and policies on both
// containers above it; beside it objects with nothing of their own.
//
//   O=Corp                      -> CN=Corp Printer.O=Corp
//   OU=Sales.O=Corp             -> CN=Sales Printer.OU=Sales.O=Corp
//   CN=WS1.OU=Sales.O=Corp      -> CN=WS1 Printer.OU=Sales.O=Corp
//       groups CN=G1.OU=Groups.O=Corp (no "DM:Policy"),
//              CN=G2.OU=Groups.O=Corp -> CN=G2 Printer.OU=Groups.O=Corp
//   CN=WS2.OU=Sales.O=Corp      nothing: no "DM:Policy", no groups
//   CN=WS3.OU=East.O=Corp       nothing, and OU=East.O=Corp does not exist
//   CN=WS9                      a top-level leaf -> CN=WS9 Printer
inline const char kWS1[] = "CN=WS1.OU=Sales.O=Corp";
inline const char kWS1Printer[] = "CN=WS1 Printer.OU=Sales.O=Corp";
inline const char kG2Printer[] = "CN=G2 Printer.OU=Groups.O=Corp";
inline const char kSalesPrinter[] = "CN=Sales Printer.OU=Sales.O=Corp";
inline const char kCorpPrinter[] = "CN=Corp Printer.O=Corp";

inline DirectoryBuilder StandardDirectory()
{
    DirectoryBuilder directory;
    directory.PolicyAt("O=Corp", kCorpPrinter)
        .PolicyAt("OU=Sales.O=Corp", kSalesPrinter)
        .PolicyAt(kWS1, kWS1Printer)
        .Groups(kWS1, {"CN=G1.OU=Groups.O=Corp", "CN=G2.OU=Groups.O=Corp"})
        .Attribute("CN=G1.OU=Groups.O=Corp", "Member", "[\"CN=WS1.OU=Sales.O=Corp\"]")
        .PolicyAt("CN=G2.OU=Groups.O=Corp", kG2Printer)
        .Object("CN=WS2.OU=Sales.O=Corp")
        .Object("CN=WS3.OU=East.O=Corp")
        .PolicyAt("CN=WS9", "CN=WS9 Printer");
    return directory;
}

using Names = std::vector<std::string>;

// A name of exactly `length` characters: CN=, then 'x's, then the suffix.
inline std::string NameOfLength(size_t length, const std::string &suffix = ".O=Corp")
{
    return "CN=" + std::string(length - 3 - suffix.size(), 'x') + suffix;
}

// Bytes that the names take in a name list, without its closing empty
// string.
inline uint32_t ListBytes(const std::vector<std::string> &names)
{
    uint32_t bytes = 0;
    for (const std::string &name : names) bytes += static_cast<uint32_t>(2 * (name.size() + 1));
    return bytes;
}

// ----------------------------------------------------- argument checks

// The pointer arguments of a lookup call. The scheduled list takes no
// policy class.
struct LookupCall {
    const QMWCHAR *tree;
    const QMWCHAR *object;
    const QMWCHAR *package;
    const QMWCHAR *policy;
    void *output;
};

// One required argument broken, and the code that the export gives for it
// before any context.
struct BrokenArgument {
    std::string what;
    LookupCall call;
    int32_t code;
};

// Each required argument of a valid call null, and each required text
// empty, gives 87; an object name of fewer than 3 characters 2, and one of
// more than 256 87. The null and empty tests come before the length test.
inline std::vector<BrokenArgument> BrokenArguments(const LookupCall &valid,
                                                   bool takes_policy_class)
{
    static const QMWCHAR empty[] = {0};
    static const QMWCHAR two[] = {'C', 'N', 0};
    static const QmString too_long = Wide(NameOfLength(257));
    std::vector<BrokenArgument> cases;
    auto add = [&](const std::string &what, LookupCall call, int32_t code) {
        cases.push_back({what, call, code});
    };
    LookupCall call = valid;
    call.tree = nullptr;
    add("null tree name", call, 87);
    call.tree = empty;
    add("empty tree name", call, 87);
    call.object = two;
    add("empty tree name and a short object name", call, 87);
    call = valid;
    call.object = nullptr;
    add("null object name", call, 87);
    call.object = empty;
    add("empty object name", call, 2);
    call.object = two;
    add("two-character object name", call, 2);
    call.object = too_long.c_str();
    add("object name of 257 characters", call, 87);
    call = valid;
    call.package = nullptr;
    add("null package class", call, 87);
    call.package = empty;
    add("empty package class", call, 87);
    if (takes_policy_class) {
        call = valid;
        call.policy = nullptr;
        add("null policy class", call, 87);
        call.policy = empty;
        add("empty policy class", call, 87);
    }
    call = valid;
    call.output = nullptr;
    add("null output", call, 87);
    call.object = two;
    add("null output and a short object name", call, 87);
    return cases;
}

// ------------------------------------------------------------- registry

struct CacheEntry {
    const char *key_path;
    const char *order_value;
    const char *ceiling_value;
};
inline const CacheEntry kUserCache = {"SOFTWARE\\Orvane\\User Search Policy", "Search Order",
                                      "Context Ceiling"};
inline const CacheEntry kWorkstationCache = {"SOFTWARE\\Orvane\\Quillmast\\Search Policy",
                                             "Workstation Search Order",
                                             "Workstation Context Ceiling"};

inline const CacheEntry &CacheOf(uint32_t scope)
{
    return scope == SEARCH_SCOPE_USER ? kUserCache : kWorkstationCache;
}

// Writes the cached search policy of the scope as the cache holds it: the
// order as a REG_DWORD, the ceiling as ANSI text with its NUL.
inline void SetSearchPolicy(uint32_t scope, uint32_t order, const std::string &ceiling = "")
{
    const CacheEntry &entry = CacheOf(scope);
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, entry.key_path, 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr));
    const DWORD stored = order;
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, entry.order_value, 0, REG_DWORD,
                                            reinterpret_cast<const BYTE *>(&stored), 4));
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, entry.ceiling_value, 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(ceiling.c_str()),
                             static_cast<DWORD>(ceiling.size() + 1)));
    RegCloseKey(key);
}

// The cached order of the scope, or -1 when there is none.
inline int64_t CachedOrder(uint32_t scope)
{
    const CacheEntry &entry = CacheOf(scope);
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry.key_path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return -1;
    DWORD order = 0, size = 4;
    LONG code = RegQueryValueExA(key, entry.order_value, nullptr, nullptr,
                                 reinterpret_cast<BYTE *>(&order), &size);
    RegCloseKey(key);
    return code == ERROR_SUCCESS ? static_cast<int64_t>(order) : -1;
}

inline void DeleteCachedSearchPolicies()
{
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kUserCache.key_path);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kWorkstationCache.key_path);
}

// --------------------------------------------------------------- traces

// Every trace line of the diagnostic library, without its "\n", and the
// lines of the walk among them.
class TraceLines {
public:
    // Called with each line, without its "\n", before it is kept.
    void OnLine(void (*watch)(const std::string &line, void *user), void *user)
    {
        watch_ = watch;
        watch_user_ = user;
        collector_.OnLine(watch != nullptr ? &TraceLines::Watch : nullptr, this);
    }

    std::vector<std::string> All() const
    {
        std::vector<std::string> lines = collector_.Lines();
        for (std::string &line : lines) line = WithoutNewline(line);
        return lines;
    }
    void Clear() { collector_.Clear(); }

    // The lines that the walk itself traces, in order; the readers' and the
    // search policy's lines are left out.
    std::vector<std::string> Walk() const
    {
        static const char *const kPrefixes[] = {
            "Full Object DN : ",     "Resolve in containers only!", "Trying to resolve in ",
            "Failed resolving ",     "Checking in Common Name",     "temp buffer size : ",
            "Group : ",              "Checking ... ",               "Found Object : ",
            "QMGetAllAssociatedObjects EXIT : ", "QMGetAllScheduledObjects EXIT : ",
        };
        std::vector<std::string> walk;
        for (const std::string &line : All()) {
            bool keep = line.size() >= 15 && line.compare(line.size() - 15, 15, " is a leaf node") == 0;
            for (const char *prefix : kPrefixes) keep = keep || line.rfind(prefix, 0) == 0;
            if (keep) walk.push_back(line);
        }
        return walk;
    }

    size_t CountStartingWith(const std::string &prefix) const
    {
        size_t count = 0;
        for (const std::string &each : All()) count += each.rfind(prefix, 0) == 0;
        return count;
    }

    size_t Count(const std::string &line) const
    {
        size_t count = 0;
        for (const std::string &each : All()) count += each == line;
        return count;
    }

private:
    static std::string WithoutNewline(std::string line)
    {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    static void Watch(const std::string &line, void *user)
    {
        const TraceLines *self = static_cast<const TraceLines *>(user);
        self->watch_(WithoutNewline(line), self->watch_user_);
    }

    TraceCollector collector_;
    void (*watch_)(const std::string &, void *) = nullptr;
    void *watch_user_ = nullptr;
};

// A list export's answer.
struct ListAnswer {
    int32_t code;
    std::vector<std::string> names;
    bool untouched;      // the buffer kept its fill
    bool closed;         // a zero unit follows the last name within the buffer
    uint32_t list_bytes; // the names' bytes
};

// ------------------------------------------------------------- fixture

// Each test: a registry of its own (a fresh store on Linux, the two cache
// keys removed on Windows), a directory loaded by the test, counters from
// zero, and the trace lines collected.
class LookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(_WIN32)
        DeleteCachedSearchPolicies();
#else
        char pattern[] = "/tmp/qm-resolve-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        store_folder_ = pattern;
        ASSERT_EQ(0, QMWin32SetRegistryPath((store_folder_ + "/registry.sqlite").c_str()));
#endif
        DirSimUnloadAll();
        DirSimClearFaults();
        DirSimResetCounters();
    }

    void TearDown() override
    {
        DirSimClearFaults();
#if defined(_WIN32)
        DeleteCachedSearchPolicies();
#else
        QMWin32RefuseBlocks(QMWIN32_PROCESS_HEAP, 0, 0);
        QMWin32RefuseBlocks(QMWIN32_LOCAL_HEAP, 0, 0);
        std::error_code ignored;
        std::filesystem::remove_all(store_folder_, ignored);
#endif
    }

    // Every context that was opened was closed once, and nothing is open.
    void ExpectClosed(uint32_t contexts_opened = 1)
    {
        EXPECT_EQ(contexts_opened, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
        EXPECT_EQ(contexts_opened, DirSimCallCount(DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT));
        ExpectNothingOpen();
    }

    // Each argument of a valid call broken in turn (BrokenArguments) gives
    // its code from call, and none of the calls wrote to the output, opened
    // a context or traced anything.
    template <typename Call>
    void ExpectArgumentChecks(const LookupCall &valid, bool takes_policy_class,
                              const GuardedArea &output, Call call)
    {
        for (const BrokenArgument &c : BrokenArguments(valid, takes_policy_class))
            EXPECT_EQ(c.code, call(c.call)) << c.what;
        EXPECT_TRUE(output.AllBytesAre(0xEE));
        EXPECT_TRUE(output.CanariesIntact());
        EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
        EXPECT_TRUE(trace_.All().empty()) << "no trace before a context exists";
    }

    // OpenDirectoryContext fails with -328 from now on.
    void RefuseContexts()
    {
        ASSERT_EQ(0, DirSimAddFault("{ \"operation\": \"OpenDirectoryContext\", \"code\": -328 }"));
    }

    // A lookup that got no context: 8 with its output untouched, no close,
    // nothing open and nothing traced, its exit line included.
    void ExpectNoContextTaken(int32_t code, bool untouched)
    {
        EXPECT_EQ(8, code);
        EXPECT_TRUE(untouched);
        EXPECT_EQ(1u, DirSimCallCount(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT));
        EXPECT_EQ(0u, DirSimCallCount(DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT));
        EXPECT_TRUE(trace_.All().empty());
        ExpectNothingOpen();
    }

    // A list walk that a 122 ended: the names written so far, and the trace
    // line of the place after it never reached.
    void ExpectEndedWith122(const ListAnswer &answer, const Names &names,
                            const std::string &line_not_reached)
    {
        EXPECT_EQ(122, answer.code);
        EXPECT_EQ(names, answer.names);
        EXPECT_EQ(0u, trace_.CountStartingWith(line_not_reached)) << "the walk went on after 122";
        ExpectClosed();
    }

    TraceLines trace_;
#if !defined(_WIN32)
    std::string store_folder_;
#endif
};

// The single lookup's answer.
struct SingleAnswer {
    int32_t code;
    std::string name; // when the code is 0
    bool untouched;   // name out kept its fill
};

inline SingleAnswer LookUpFirst(const std::string &object, uint32_t mode = 0,
                                uint32_t scope = SEARCH_SCOPE_WORKSTATION,
                                const std::string &package_class = kPackageClass,
                                const std::string &policy_class = kPolicyClass)
{
    GuardedArea name_out(QM_NAME_BYTES);
    const QmString object_name = Wide(object), package = Wide(package_class),
                   policy = Wide(policy_class);
    SingleAnswer answer;
    answer.code = QMGetAssociatedObject(mode, kTree, scope, object_name.c_str(), package.c_str(),
                                        policy.c_str(), name_out.wide());
    EXPECT_TRUE(name_out.CanariesIntact());
    answer.untouched = name_out.AllBytesAre(0xEE);
    if (answer.code == 0) answer.name = Narrow(name_out.wide());
    return answer;
}

inline ListAnswer ReadList(const GuardedArea &buffer, int32_t code)
{
    ListAnswer answer;
    answer.code = code;
    EXPECT_TRUE(buffer.CanariesIntact());
    answer.untouched = buffer.AllBytesAre(0xEE);
    // A buffer that no read reached holds no list.
    if (!answer.untouched) answer.names = NameListOf(buffer.data(), buffer.size());
    answer.list_bytes = ListBytes(answer.names);
    answer.closed = answer.list_bytes + 2 <= buffer.size() && buffer.data()[answer.list_bytes] == 0 &&
                    buffer.data()[answer.list_bytes + 1] == 0;
    return answer;
}

inline ListAnswer LookUpAll(const std::string &object, uint32_t mode = 0, uint32_t size = 4096,
                            uint32_t scope = SEARCH_SCOPE_WORKSTATION)
{
    GuardedArea buffer(size);
    const QmString object_name = Wide(object), package = Wide(kPackageClass),
                   policy = Wide(kPolicyClass);
    int32_t code = QMGetAllAssociatedObjects(mode, kTree, scope, object_name.c_str(),
                                             package.c_str(), policy.c_str(), size, buffer.data());
    return ReadList(buffer, code);
}

inline ListAnswer LookUpScheduled(const std::string &object, uint32_t size = 4096,
                                  uint32_t scope = SEARCH_SCOPE_WORKSTATION)
{
    GuardedArea buffer(size);
    const QmString object_name = Wide(object), package = Wide(kPackageClass);
    int32_t code = QMGetAllScheduledObjects(kTree, scope, object_name.c_str(), package.c_str(),
                                            size, buffer.data());
    return ReadList(buffer, code);
}

inline std::string Hex32(int32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<uint32_t>(code));
    return text;
}

#endif
