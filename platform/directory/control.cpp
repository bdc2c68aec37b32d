// The control API beside the loader: the part limit, call counters and the
// counts of open contexts and buffers.
#include "store.h"

namespace dirsim {

namespace {

constexpr uint32_t kOrdinals[] = {
    DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT,  DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT,
    DIR_ORDINAL_READ_CONTEXT_SETTING,    DIR_ORDINAL_WRITE_CONTEXT_SETTING,
    DIR_ORDINAL_PREPARE_REQUEST,         DIR_ORDINAL_ALLOCATE_TRANSFER_BUFFER,
    DIR_ORDINAL_RELEASE_TRANSFER_BUFFER, DIR_ORDINAL_REPLY_ATTRIBUTE_COUNT,
    DIR_ORDINAL_NEXT_REPLY_ATTRIBUTE,    DIR_ORDINAL_REQUEST_ATTRIBUTE,
    DIR_ORDINAL_NEXT_REPLY_VALUE,        DIR_ORDINAL_READ_ENTRY,
    DIR_ORDINAL_NORMALIZE_NAME,          DIR_ORDINAL_NEXT_VALUE_SIZE,
    DIR_ORDINAL_FIND_BOUNDING_CONTAINER,
};
constexpr size_t kOperationCount = sizeof kOrdinals / sizeof kOrdinals[0];

std::atomic<uint32_t> g_calls[kOperationCount];

int IndexOf(uint32_t ordinal)
{
    for (size_t i = 0; i < kOperationCount; ++i)
        if (kOrdinals[i] == ordinal) return static_cast<int>(i);
    return -1;
}

} // namespace

std::atomic<uint32_t> g_ldap_round_trips{0};
std::atomic<bool> g_ldap_caching{true};
std::atomic<uint32_t> g_ldap_open_connections{0};
std::atomic<uint32_t> g_ldap_busy_connections{0};

void CountCall(uint32_t ordinal)
{
    const int index = IndexOf(ordinal);
    if (index >= 0) g_calls[index].fetch_add(1, std::memory_order_relaxed);
}

} // namespace dirsim

extern "C" void DirSimUnloadAll(void)
{
    try {
        dirsim::CurrentStore().UnloadAll();
    } catch (...) {
        dirsim::SetLastError("DirSimUnloadAll: out of memory");
    }
    DirSimClearFaults();
}

extern "C" void DirSimSetMaxValuesPerPart(uint32_t n)
{
    dirsim::g_max_values_per_part.store(n);
}

extern "C" uint32_t DirSimCallCount(uint32_t ordinal)
{
    const int index = dirsim::IndexOf(ordinal);
    return index < 0 ? 0 : dirsim::g_calls[index].load();
}

extern "C" void DirSimResetCounters(void)
{
    for (auto &calls : dirsim::g_calls) calls.store(0);
    dirsim::g_ldap_round_trips.store(0);
}

extern "C" uint32_t DirSimLdapRoundTrips(void)
{
    return dirsim::g_ldap_round_trips.load();
}

extern "C" void DirSimLdapSetCaching(uint32_t enabled)
{
    dirsim::g_ldap_caching.store(enabled != 0);
}

extern "C" uint32_t DirSimLdapOpenConnections(void)
{
    return dirsim::g_ldap_open_connections.load();
}

extern "C" uint32_t DirSimLdapBusyConnections(void)
{
    return dirsim::g_ldap_busy_connections.load();
}

extern "C" void DirSimLdapCloseConnections(void)
{
    try {
        dirsim::CloseIdleLdapConnections();
    } catch (...) {
    }
}

extern "C" uint32_t DirSimOpenContexts(void)
{
    return dirsim::g_open_contexts.load();
}

extern "C" uint32_t DirSimOpenBuffers(void)
{
    return dirsim::g_open_buffers.load();
}
