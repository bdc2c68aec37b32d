// The search-policy cache's raw values (cache_registry.h).
#include "cache_registry.h"

#include <algorithm>
#include <cstring>

#include "tool.h"

namespace qmtool {

namespace {

// Reads one scope's cached search policy from the registry and works out what a lookup would make
// of it. A scope selects its row of names, ReadStoredEntry fetches both values raw with their
// codes, and LookupReading interprets those bytes without touching the registry again.
#define QMTOOL_KEYS_ROW(scope, key, order, ceiling) {scope, {key, order, ceiling}},
struct KeysRow {
    uint32_t scope;
    SearchPolicyKeys keys;
};
constexpr KeysRow kKeys[] = {QM_SEARCH_POLICY_TABLE(QMTOOL_KEYS_ROW)};
#undef QMTOOL_KEYS_ROW

StoredValue ReadValue(HKEY key, const char *name)
{
    StoredValue value;
    DWORD size = 0;
    // This first query passes no buffer and just learns type and size; the second fetches the
    // bytes, and its size and code are the ones kept.
    value.code = RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size);
    if (value.code != ERROR_SUCCESS) return value;
    value.bytes.resize(size);
    value.code = RegQueryValueExA(key, name, nullptr, &value.type, size ? value.bytes.data() : nullptr, &size);
    value.bytes.resize(size);
    return value;
}

} // namespace

SearchPolicyKeys SearchPolicyKeysOf(uint32_t scope)
{
    for (const KeysRow &row : kKeys)
        if (row.scope == scope) return row.keys;
    for (const KeysRow &row : kKeys)
        if (row.scope == SEARCH_SCOPE_WORKSTATION) return row.keys;
    return kKeys[0].keys;
}

StoredEntry ReadStoredEntry(uint32_t scope)
{
    StoredEntry entry;
    entry.scope = scope;
    entry.keys = SearchPolicyKeysOf(scope);
    HKEY key;
    entry.opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, entry.keys.key_path, 0, KEY_READ, &key);
    // Both values keep their initial code 0 here, so check Code(), which puts the key's failure
    // first.
    if (entry.opened != ERROR_SUCCESS) return entry;
    entry.order = ReadValue(key, entry.keys.order_value);
    entry.ceiling = ReadValue(key, entry.keys.ceiling_value);
    RegCloseKey(key);
    return entry;
}

CachedSearchPolicy LookupReading(const StoredEntry &entry)
{
    CachedSearchPolicy reading;
    reading.key_path = entry.keys.key_path;
    reading.code = entry.Code();
    // An order wider than the four-byte integer below must stop here, or the memcpy would overrun
    // it. Shorter values fill its first bytes and leave the rest zero.
    if (reading.code == ERROR_SUCCESS && entry.order.bytes.size() > 4) reading.code = ERROR_MORE_DATA;
    if (reading.code != ERROR_SUCCESS) return reading;
    uint32_t stored_order = 0;
    std::memcpy(&stored_order, entry.order.bytes.data(), entry.order.bytes.size());
    if (stored_order != 0) reading.order = stored_order;

    std::vector<uint8_t> ceiling = entry.ceiling.code == ERROR_SUCCESS ? entry.ceiling.bytes : std::vector<uint8_t>();
    if (ceiling.size() > QM_CEILING_ANSI_BYTES) ceiling.clear(); // not read whole: the empty one
    if (ceiling.empty()) return reading;
    const auto terminator = std::find(ceiling.begin(), ceiling.end(), 0);
    // Text shorter than the limit may lack its terminator and gets one; text that fills the limit
    // without one counts as unusable.
    if (terminator != ceiling.end() || ceiling.size() < QM_CEILING_ANSI_BYTES) {
        if (terminator == ceiling.end()) ceiling.push_back(0);
        const int text_bytes = static_cast<int>(std::find(ceiling.begin(), ceiling.end(), 0) - ceiling.begin()) + 1;
        QMWCHAR wide[QM_NAME_UNITS];
        const int units = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, reinterpret_cast<const char *>(ceiling.data()),
                                              text_bytes, wide, QM_NAME_UNITS);
        if (units > 0) {
            // The converted count includes the terminator, hence the minus one.
            reading.ceiling = Utf8FromWide(wide, static_cast<size_t>(units - 1));
            return reading;
        }
    }
    reading.ceiling_unusable = true;
    // The multiplication repeats the step's bit in all four bytes of the order, so the mask clears
    // it at every position.
    if (stored_order != 0) reading.order = stored_order & ~(SEARCH_STEP_CONTAINERS * 0x01010101u);
    return reading;
}

} // namespace qmtool
