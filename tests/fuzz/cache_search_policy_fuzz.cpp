// QMCacheSearchPolicy (and QMDeleteSearchPolicy) over a decoded directory of
// containers, packages and search policies, with faults and refused blocks:
// a directory code reaches the result exactly when containers were tried
// and the directory answered none of their reads, and then it is the code
// of the last one's read and nothing is written; a 0 leaves a whole search
// policy in the scope's entry, nothing stays open, and without faults the
// policy written does not depend on the reply parts.
#include "fuzz_support.h"

using namespace qmfuzz;

namespace {

const char *const kKeys[2] = {"SOFTWARE\\Orvane\\User Search Policy",
                              "SOFTWARE\\Orvane\\Quillmast\\Search Policy"};
const char *const kOrderNames[2] = {"Search Order", "Workstation Search Order"};
const char *const kCeilingNames[2] = {"Context Ceiling", "Workstation Context Ceiling"};

// The entry as stored: the order's 4 bytes and the ceiling's text, or
// empty when something is not whole.
std::string StoredEntry(int entry)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeys[entry], 0, KEY_READ, &key) != 0) return std::string();
    uint8_t order[8];
    DWORD type = 0, size = sizeof order;
    LONG code = RegQueryValueExA(key, kOrderNames[entry], nullptr, &type, order, &size);
    QMFUZZ_CHECK(code == 0 && type == REG_DWORD && size == 4, code);
    std::string out(reinterpret_cast<char *>(order), 4);
    char ceiling[300];
    size = sizeof ceiling;
    code = RegQueryValueExA(key, kCeilingNames[entry], nullptr, &type, reinterpret_cast<BYTE *>(ceiling), &size);
    if (code == 0) {
        QMFUZZ_CHECK(type == REG_SZ && size >= 1 && size <= 257 && ceiling[size - 1] == 0 &&
                         std::strlen(ceiling) == size - 1, size);
        out += "|" + std::string(ceiling);
    } else {
        QMFUZZ_CHECK(code == 2, code);
    }
    RegCloseKey(key);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    UseOwnRegistry();
    return 0;
}

namespace {

void Run(FuzzedDataProvider &in)
{
    WorldOptions options;
    options.long_values = false;
    if (!LoadWorld(in, options)) return;
    static const uint32_t kPages[] = {1252, 1252, 932, 65001};
    QMWin32SetAnsiCodePage(kPages[in.ConsumeIntegralInRange<int>(0, 3)]);
    static const uint32_t kScopes[] = {1, 2, 2, 0, 3, 0xFFFFFFFFu};
    const uint32_t scope = kScopes[in.ConsumeIntegralInRange<int>(0, 5)];
    const Wide object = NameArgument(in);
    const int tree_kind = in.ConsumeIntegralInRange<int>(0, 11);
    const Wide tree = tree_kind == 0 ? Wide() : tree_kind == 1 ? u"Other" : u"T";
    const int nulls = in.ConsumeIntegralInRange<int>(0, 15);
    // One run in four is compared with clean runs.
    const bool compare = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    RefuseSomeBlocks(in);
    ForgetCachedPolicies();

    ArmFaults();
    qmlog::Arm();
    const int32_t code = QMCacheSearchPolicy(nulls == 1 ? nullptr : tree.c_str(), scope,
                                             nulls == 2 ? nullptr : object.c_str());
    AuditLoggedCall();
    StopRefusing();
    // What the directory made of the containers' reads: answered when any
    // ReadEntry gave a part or said the object or attribute is not there
    // (before the first answer only containers are read); else the code of
    // the last failed read or transfer buffer.
    bool answered = false;
    int64_t last_failure = 0;
    for (const qmlog::Call &call : qmlog::Calls()) {
        if (call.operation == DIR_ORDINAL_READ_ENTRY &&
            (call.result == 0 || call.result == DIR_ERR_NO_SUCH_OBJECT ||
             call.result == DIR_ERR_NO_SUCH_ATTRIBUTE))
            answered = true;
        if ((call.operation == DIR_ORDINAL_READ_ENTRY ||
             call.operation == DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER) &&
            call.result != 0)
            last_failure = call.result;
    }
    const char16_t *dot = nullptr;
    for (const char16_t *unit = object.c_str(); *unit != 0 && dot == nullptr; ++unit)
        if (*unit == u'.') dot = unit;
    const bool containers_tried = dot != nullptr && dot[1] != 0;
    const bool refused_argument = nulls == 1 || nulls == 2 || tree.empty() || object.empty() ||
                                  (scope != 1 && scope != 2) || object.size() > QM_MAX_NAME_LENGTH;
    QMFUZZ_CHECK(refused_argument == (code == 87), code);
    QMFUZZ_CHECK(code == 0 || code == 87 || code == 8 || IsRegistryCode(code) || code < 0, code);
    if (code != 87 && code != 8 && containers_tried && !answered)
        QMFUZZ_CHECK(code < 0 && code == last_failure, code);
    if (code < 0) QMFUZZ_CHECK(containers_tried && !answered && code == last_failure, code);
    CheckNothingOpen();
    const int entry = scope == 1 ? 0 : 1;
    if (code == 0) {
        const std::string stored = StoredEntry(entry);
        QMFUZZ_CHECK(!stored.empty(), 0);
        QMFUZZ_CHECK(StoredEntry(1 - entry).empty(), 0);
    }
    if (code == 0 && compare) {
        DirSimClearFaults();
        DirSimSetMaxValuesPerPart(0);
        ForgetCachedPolicies();
        QMFUZZ_CHECK(QMCacheSearchPolicy(tree.c_str(), scope, object.c_str()) == 0, 0);
        const std::string whole = StoredEntry(entry);
        DirSimSetMaxValuesPerPart(1);
        ForgetCachedPolicies();
        QMFUZZ_CHECK(QMCacheSearchPolicy(tree.c_str(), scope, object.c_str()) == 0, 0);
        const std::string split = StoredEntry(entry);
        DirSimSetMaxValuesPerPart(0);
        QMFUZZ_CHECK(whole == split, whole.size());
        CheckNothingOpen();
    }
    if (code != 0) QMFUZZ_CHECK(StoredEntry(0).empty() && StoredEntry(1).empty(), code);

    const uint32_t forget = kScopes[in.ConsumeIntegralInRange<int>(0, 5)];
    const int32_t deleted = QMDeleteSearchPolicy(forget);
    if (forget != 1 && forget != 2) QMFUZZ_CHECK(deleted == 87, deleted);
    else QMFUZZ_CHECK(deleted == 0 || deleted == 2, deleted);
    if (deleted == 0) QMFUZZ_CHECK(StoredEntry(forget == 1 ? 0 : 1).empty(), forget);
    CheckNothingOpen();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Run(in);
    EndRun();
    return 0;
}
