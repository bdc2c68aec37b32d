// QMGetAssociatedObject over a decoded world of places, groups, packages,
// policies and search policies, a cached search policy or none, faults and
// refused blocks: a code the lookup may return, the name written on success
// only (non-empty, within its 257 units), nothing left open, and without
// faults the same answer however the replies are split.
#include "lookup_fuzz.h"

using namespace qmfuzz;

namespace {

struct Answer {
    int32_t code;
    Wide name;
};

Answer Lookup(const LookupCase &c)
{
    QMWCHAR *out = new QMWCHAR[QM_NAME_UNITS];
    for (uint32_t i = 0; i < QM_NAME_UNITS; ++i) out[i] = 0x5A5A;
    qmlog::Arm();
    Answer answer;
    answer.code = QMGetAssociatedObject(c.mode, c.Tree(), c.scope, c.Object(), c.PackageClass(),
                                        c.PolicyClass(), c.NullOutput() ? nullptr : out);
    AuditLoggedCall();
    if (answer.code == 0) {
        uint32_t length = 0;
        while (length < QM_NAME_UNITS && out[length] != 0) ++length;
        QMFUZZ_CHECK(length < QM_NAME_UNITS, length);
        QMFUZZ_CHECK(length > 0, 0);
        answer.name.assign(out, out + length);
    } else {
        for (uint32_t i = 0; i < QM_NAME_UNITS; ++i) QMFUZZ_CHECK(out[i] == 0x5A5A, i);
    }
    delete[] out;
    return answer;
}

void Run(FuzzedDataProvider &in)
{
    WorldOptions options;
    options.long_values = false;
    if (!LoadWorld(in, options)) return;
    const LookupCase c = DecodeLookup(in);
    // One run in four is compared with clean runs (they cost registry
    // writes, the slowest part of a run).
    const bool compare = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    RefuseSomeBlocks(in);
    SetCache(c);
    ArmFaults();
    const Answer first = Lookup(c);
    StopRefusing();
    const int32_t code = first.code;
    QMFUZZ_CHECK(code == 0 || code == 2 || code == 8 || code == 87 || code == 111 || code == 122 ||
                     IsDirectoryCode(code), code);
    const int32_t argument = c.ArgumentCode(true);
    if (argument != 0) QMFUZZ_CHECK(code == argument, code);
    else QMFUZZ_CHECK(code != 87 || c.tree.empty(), code);
    CheckNothingOpen();

    if (argument == 0 && compare) {
        DirSimClearFaults();
        DirSimSetMaxValuesPerPart(0);
        SetCache(c);
        const Answer whole = Lookup(c);
        DirSimSetMaxValuesPerPart(1);
        SetCache(c);
        const Answer split = Lookup(c);
        QMFUZZ_CHECK(whole.code == split.code, split.code);
        QMFUZZ_CHECK(whole.name == split.name, whole.name.size());
        CheckNothingOpen();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    UseOwnRegistry();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Run(in);
    EndRun();
    return 0;
}
