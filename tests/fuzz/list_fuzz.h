// The driver of the two list targets: the list export over a decoded
// world, cache, faults, refused blocks and buffer size (an area of exactly
// that size): a code the export may return, a closed name list on success,
// the buffer untouched when an argument is refused, nothing left open;
// and one run in four compared with clean runs, whole and split replies
// and a roomy buffer. What differs between the two exports is passed in.
#ifndef QM_LIST_FUZZ_H
#define QM_LIST_FUZZ_H

#include "lookup_fuzz.h"

namespace qmfuzz {

struct ListExport {
    // Calls the export with the case, the buffer size and the area (null for
    // a null output argument).
    int32_t (*call)(const LookupCase &c, uint32_t size, uint8_t *area);
    bool has_policy_class;
    // A directory code the export never returns (0: none).
    int32_t never_returned;
    // Whether a split reply must give the very list of a whole one.
    bool (*split_is_same)();
    // Whether a list cut short by 122 fits the whole one.
    bool (*cut_fits)(const std::vector<Wide> &cut, const std::vector<Wide> &whole);
};

struct Listing {
    int32_t code;
    std::vector<Wide> names;
    bool closed = false;
};

inline Listing List(const ListExport &list, const LookupCase &c, uint32_t size, bool null_buffer)
{
    uint8_t *area = new uint8_t[size ? size : 1];
    std::memset(area, 0xEE, size ? size : 1);
    qmlog::Arm();
    Listing listing;
    listing.code = list.call(c, size, null_buffer ? nullptr : area);
    AuditLoggedCall();
    if (listing.code == 0 || listing.code == 122) listing.names = NamesIn(area, size, &listing.closed);
    if (listing.code == 0) QMFUZZ_CHECK(listing.closed, size);
    // Refused before anything was read: the buffer as the caller left it.
    if (size == 0 || c.ArgumentCode(list.has_policy_class) != 0)
        for (uint32_t i = 0; i < size; ++i) QMFUZZ_CHECK(area[i] == 0xEE, i);
    delete[] area;
    return listing;
}

inline void RunList(FuzzedDataProvider &in, const ListExport &list)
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
    const Listing first = List(list, c, size, c.NullOutput());
    StopRefusing();
    const int32_t code = first.code;
    QMFUZZ_CHECK(code == 0 || code == 2 || code == 8 || code == 87 || code == 122 ||
                     (IsDirectoryCode(code) && code != list.never_returned),
                 code);
    const int32_t argument = size == 0 ? 122 : c.ArgumentCode(list.has_policy_class);
    if (argument != 0) QMFUZZ_CHECK(code == argument, code);
    CheckNothingOpen();
    if (argument != 0 || !compare) return;

    DirSimClearFaults();
    DirSimSetMaxValuesPerPart(0);
    SetCache(c);
    const Listing whole = List(list, c, size, false);
    DirSimSetMaxValuesPerPart(1);
    SetCache(c);
    const Listing split = List(list, c, size, false);
    if (list.split_is_same()) {
        QMFUZZ_CHECK(whole.code == split.code, split.code);
        QMFUZZ_CHECK(whole.names == split.names, whole.names.size());
    }
    DirSimSetMaxValuesPerPart(0);
    SetCache(c);
    const Listing roomy = List(list, c, 200000, false);
    if (roomy.code != 122) {
        if (whole.code == 0) QMFUZZ_CHECK(roomy.code == 0 && roomy.names == whole.names, roomy.code);
        if (whole.code == 122) QMFUZZ_CHECK(list.cut_fits(whole.names, roomy.names), whole.names.size());
    }
    CheckNothingOpen();
}

// The entry points of a list target.
#define QMFUZZ_LIST_TARGET(list)                                             \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)                      \
    {                                                                         \
        qmfuzz::UseOwnRegistry();                                             \
        return 0;                                                             \
    }                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)   \
    {                                                                         \
        FuzzedDataProvider in(data, size);                                    \
        qmfuzz::RunList(in, list);                                            \
        qmfuzz::EndRun();                                                     \
        return 0;                                                             \
    }

} // namespace qmfuzz

#endif
