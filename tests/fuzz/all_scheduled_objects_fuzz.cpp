// QMGetAllScheduledObjects over a decoded world, cache, faults, refused
// blocks and buffer size (an area of exactly that size): a code the list
// export may return (never 111), a closed name list on success,
// the buffer untouched when an argument is refused, nothing left open; and
// without faults the same list however the replies are split (unless an
// impersonation value is read from several parts), and a list
// cut short by 122 holding names of the whole one in its order (a name
// that does not fit the room left is left out, and later, shorter names
// are still written).
#include "lookup_fuzz.h"

using namespace qmfuzz;

namespace {

struct Listing {
    int32_t code;
    std::vector<Wide> names;
    bool closed = false;
};

Listing List(const LookupCase &c, uint32_t size, bool null_buffer)
{
    uint8_t *area = new uint8_t[size ? size : 1];
    std::memset(area, 0xEE, size ? size : 1);
    qmlog::Arm();
    Listing listing;
    listing.code = QMGetAllScheduledObjects(c.Tree(), c.scope, c.Object(), c.PackageClass(), size,
                                            null_buffer ? nullptr : area);
    AuditLoggedCall();
    if (listing.code == 0 || listing.code == 122) listing.names = NamesIn(area, size, &listing.closed);
    if (listing.code == 0) QMFUZZ_CHECK(listing.closed, size);
    // Refused before anything was read: the buffer as the caller left it.
    if (size == 0 || c.ArgumentCode(false) != 0)
        for (uint32_t i = 0; i < size; ++i) QMFUZZ_CHECK(area[i] == 0xEE, i);
    delete[] area;
    return listing;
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
    const uint32_t size = SizeArgument(in);
    RefuseSomeBlocks(in);
    SetCache(c);
    ArmFaults();
    const Listing first = List(c, size, c.NullOutput());
    StopRefusing();
    const int32_t code = first.code;
    QMFUZZ_CHECK(code == 0 || code == 2 || code == 8 || code == 87 || code == 122 ||
                     IsDirectoryCode(code), code);
    const int32_t argument = size == 0 ? 122 : c.ArgumentCode(false);
    if (argument != 0) QMFUZZ_CHECK(code == argument, code);
    CheckNothingOpen();

    if (argument == 0 && compare) {
        DirSimClearFaults();
        DirSimSetMaxValuesPerPart(0);
        SetCache(c);
        const Listing whole = List(c, size, false);
        DirSimSetMaxValuesPerPart(1);
        SetCache(c);
        const Listing split = List(c, size, false);
        if (!SeveralImpersonations()) {
            QMFUZZ_CHECK(whole.code == split.code, split.code);
            QMFUZZ_CHECK(whole.names == split.names, whole.names.size());
        }
        DirSimSetMaxValuesPerPart(0);
        SetCache(c);
        const Listing roomy = List(c, 200000, false);
        if (roomy.code != 122) {
            if (whole.code == 0) QMFUZZ_CHECK(roomy.code == 0 && roomy.names == whole.names, roomy.code);
            if (whole.code == 122) QMFUZZ_CHECK(IsInOrderWithin(whole.names, roomy.names), whole.names.size());
        }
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
