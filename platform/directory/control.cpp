// The control API beside the loader: the part limit, call counters, the
// counts of open contexts and buffers, and why the directory last failed.
#include "store.h"

namespace dirwin32 {

namespace {

#define DIRWIN32_ORDINAL(name, ordinal) ordinal,
constexpr uint32_t kOrdinals[] = {DIR_OPERATION_TABLE(DIRWIN32_ORDINAL)};
#undef DIRWIN32_ORDINAL
constexpr size_t kOperationCount = sizeof kOrdinals / sizeof kOrdinals[0];

// The call counters, in shards of a cache line or more each: a thread
// counts in the shard of its own, so that threads do not fight over one
// line; the counts are the sums over the shards.
constexpr size_t kCounterShards = 32;
struct alignas(64) CounterShard {
    std::atomic<uint32_t> calls[kOperationCount];
};
CounterShard g_counters[kCounterShards];
std::atomic<uint32_t> g_next_shard{0};

CounterShard &MyShard()
{
    thread_local CounterShard *const shard = &g_counters[g_next_shard.fetch_add(1) % kCounterShards];
    return *shard;
}

int IndexOf(uint32_t ordinal)
{
    for (size_t i = 0; i < kOperationCount; ++i)
        if (kOrdinals[i] == ordinal) return static_cast<int>(i);
    return -1;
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
    if (index >= 0) MyShard().calls[index].fetch_add(1, std::memory_order_relaxed);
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
