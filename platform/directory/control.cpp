// The control API beside the loader: the part limit, call counters, the
// counts of open contexts and buffers, and why the directory last failed.
#include <array>

#include "store.h"

namespace dirwin32 {

namespace {

#define DIRWIN32_ORDINAL(name, ordinal) ordinal,
constexpr uint32_t kOrdinals[] = {DIR_OPERATION_TABLE(DIRWIN32_ORDINAL)};
#undef DIRWIN32_ORDINAL
constexpr size_t kOperationCount = sizeof kOrdinals / sizeof kOrdinals[0];

// The call counters, in shards of a cache line or more each: a thread
// counts in the shard of its slot (SpreadSlot), so that threads do not
// fight over one line; the counts are the sums over the shards.
constexpr size_t kCounterShards = kSpreadSlots;
struct alignas(64) CounterShard {
    std::atomic<uint32_t> calls[kOperationCount];
};
CounterShard g_counters[kCounterShards];

// The operations' ordinals lie in one short range: a counter's index is
// looked up there instead of searched for on every call.
constexpr uint32_t kFirstOrdinal = 1000;
constexpr uint32_t kOrdinalRange = 64;
constexpr auto kIndexByOrdinal = [] {
    std::array<int8_t, kOrdinalRange> table{};
    table.fill(-1);
    for (size_t i = 0; i < kOperationCount; ++i) table[kOrdinals[i] - kFirstOrdinal] = static_cast<int8_t>(i);
    return table;
}();
static_assert([] {
    for (uint32_t ordinal : kOrdinals)
        if (ordinal < kFirstOrdinal || ordinal >= kFirstOrdinal + kOrdinalRange) return false;
    return true;
}(), "an operation's ordinal lies outside the counters' range");

int IndexOf(uint32_t ordinal)
{
    if (ordinal < kFirstOrdinal || ordinal >= kFirstOrdinal + kOrdinalRange) return -1;
    return kIndexByOrdinal[ordinal - kFirstOrdinal];
}

} // namespace

std::atomic<uint32_t> g_ldap_round_trips{0};
std::atomic<uint32_t> g_ldap_requests{0};
std::atomic<bool> g_ldap_caching{true};
std::atomic<bool> g_ldap_sharing{true};
std::atomic<uint32_t> g_ldap_open_connections{0};
std::atomic<uint32_t> g_ldap_busy_connections{0};

// Per thread, as the failures are the calling thread's.
thread_local std::string t_last_failure;

void SetLastFailure(const std::string &text)
{
    SetLastError(text);
    try {
        t_last_failure = text;
    } catch (...) {
        t_last_failure.clear();
    }
}

void CountCall(uint32_t ordinal)
{
    const int index = IndexOf(ordinal);
    if (index >= 0) g_counters[SpreadSlot()].calls[index].fetch_add(1, std::memory_order_relaxed);
}

} // namespace dirwin32

extern "C" void DirSimUnloadAll(void)
{
    try {
        dirwin32::CurrentStore().UnloadAll();
    } catch (...) {
        dirwin32::SetLastError("DirSimUnloadAll: out of memory");
    }
    DirSimClearFaults();
}

extern "C" const char *DirSimLastFailure(void)
{
    return dirwin32::t_last_failure.c_str();
}

extern "C" void DirSimSetMaxValuesPerPart(uint32_t n)
{
    dirwin32::g_max_values_per_part.store(n);
}

extern "C" uint32_t DirSimCallCount(uint32_t ordinal)
{
    const int index = dirwin32::IndexOf(ordinal);
    if (index < 0) return 0;
    uint32_t calls = 0;
    for (auto &shard : dirwin32::g_counters) calls += shard.calls[index].load();
    return calls;
}

extern "C" void DirSimResetCounters(void)
{
    for (auto &shard : dirwin32::g_counters)
        for (auto &calls : shard.calls) calls.store(0);
    dirwin32::g_ldap_round_trips.store(0);
    dirwin32::g_ldap_requests.store(0);
}

extern "C" uint32_t DirSimLdapRoundTrips(void)
{
    return dirwin32::g_ldap_round_trips.load();
}

extern "C" uint32_t DirSimLdapRequests(void)
{
    return dirwin32::g_ldap_requests.load();
}

extern "C" void DirSimLdapSetCaching(uint32_t enabled)
{
    dirwin32::g_ldap_caching.store(enabled != 0);
    dirwin32::g_ldap_sharing.store(enabled == 1);
}

extern "C" uint32_t DirSimLdapOpenConnections(void)
{
    return dirwin32::g_ldap_open_connections.load();
}

extern "C" uint32_t DirSimLdapBusyConnections(void)
{
    return dirwin32::g_ldap_busy_connections.load();
}

extern "C" void DirSimLdapCloseConnections(void)
{
    try {
        dirwin32::CloseIdleLdapConnections();
    } catch (...) {
    }
}

extern "C" uint32_t DirSimOpenContexts(void)
{
    return dirwin32::g_open_contexts.load();
}

extern "C" uint32_t DirSimOpenBuffers(void)
{
    return dirwin32::OpenBuffers();
}
