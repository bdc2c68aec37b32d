// The search-policy cache's raw values, as show-cache shows them and
// what-if writes them: the key and value names of a scope from qmutil.h's
// QM_SEARCH_POLICY_TABLE, the values as stored, and the registry functions
// (Windows' own or, on other hosts, the Win32 stand-in's). What a lookup
// searched with comes from the library's own read (QM_EVENT_CACHE_READ),
// never from here.
#ifndef QMTOOL_CACHE_REGISTRY_H
#define QMTOOL_CACHE_REGISTRY_H

#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "platform/win32.h"
#endif

#include "qmutil.h"

namespace qmtool {

struct SearchPolicyKeys {
    const char *key_path;
    const char *order_value;
    const char *ceiling_value;
};

// The scope's row of QM_SEARCH_POLICY_TABLE; the workstation's for any
// scope but SEARCH_SCOPE_USER, as the library takes them.
SearchPolicyKeys SearchPolicyKeysOf(uint32_t scope);

// A scope's cached search policy as a lookup takes it (the default order
// and no ceiling when nothing is cached).
struct CachedSearchPolicy {
    int32_t code = 0;         // 0 read; else the registry's code (2: nothing cached)
    uint32_t order = SEARCH_ORDER_DEFAULT;
    std::string ceiling;      // UTF-8
    bool ceiling_unusable = false; // stored but unusable: the container steps are dropped
    std::string key_path;     // under HKEY_LOCAL_MACHINE
};

struct StoredValue {
    LONG code = 0;
    DWORD type = 0;
    std::vector<uint8_t> bytes;
};

// The scope's registry entry as it is stored.
struct StoredEntry {
    uint32_t scope = 0;
    SearchPolicyKeys keys{};
    LONG opened = 0; // the key's opening
    StoredValue order;
    StoredValue ceiling;
    // The code a lookup's read of the entry gets: 0, 2 (nothing cached) or
    // the registry's code.
    LONG Code() const { return opened != ERROR_SUCCESS ? opened : order.code; }
};
StoredEntry ReadStoredEntry(uint32_t scope);

// What a lookup takes from these stored values by qmutil.h's rules (an
// order of 0 is the default; a ceiling that cannot be converted drops the
// container steps), for show-cache's "lookup_reads" and what-if's line.
CachedSearchPolicy LookupReading(const StoredEntry &entry);

} // namespace qmtool

#endif
