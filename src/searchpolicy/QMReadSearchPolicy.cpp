// Reads the cached search policy of a scope from the registry.
#include <string.h>

#include "frame/events.h"
#include "frame/scope_guard.h"
#include "searchpolicy/search_policy_keys.h"
#include "searchpolicy/searchpolicy.h"

namespace {

int32_t ReadEntry(uint32_t scope, uint32_t *search_order, QMWCHAR *ceiling, bool *ceiling_unusable);

} // namespace

// What the read gave, as an event for --explain and other readers of the
// diagnostic variant: the code, and what the lookup takes from it.
QM_INTERNAL int32_t QMReadSearchPolicy(uint32_t scope, uint32_t *search_order, QMWCHAR *ceiling)
{
    bool ceiling_unusable = false;
    const int32_t code = ReadEntry(scope, search_order, ceiling, &ceiling_unusable);
    QMEmit({.id = QM_EVENT_CACHE_READ, .ceiling = code == ERROR_SUCCESS ? ceiling : QM_TEXT(""), .code = code,
            .order = *search_order, .number = ceiling_unusable ? 1u : 0u, .scope = scope});
    return code;
}

namespace {

int32_t ReadEntry(uint32_t scope, uint32_t *search_order, QMWCHAR *ceiling, bool *ceiling_unusable)
{
    *search_order = SEARCH_ORDER_DEFAULT;
    const QMSearchPolicyKeys keys = QMSearchPolicyKeysOf(scope);

    HKEY key;
    LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keys.key_path, 0, KEY_READ, &key);
    if (opened != ERROR_SUCCESS) return opened;
    QMScopeGuard close_key([&] { RegCloseKey(key); });

    // The writer takes the order away before it touches the ceiling and
    // puts it back last, so a ceiling read between two reads of the same
    // order belongs to that order. When the second read differs from the
    // first, a write came in between: the pair is read again, a few times
    // at most, and after that the entry counts as not cached (a writer
    // that never pauses cannot keep a reader here). The order's bytes are
    // its steps in memory order; a shorter value fills the first steps and
    // leaves the others 0. The type is not tested.
    constexpr int kPasses = 3;
    uint32_t stored_order = 0;
    LONG order_read = ERROR_FILE_NOT_FOUND;
    // An absent ceiling is the empty one. So is one that could not be read
    // whole (longer than the buffer): what the buffer then holds is not
    // defined, and an unchanged order with no limit is the safe reading.
    // The buffer starts zeroed: a value stored without a NUL ends where its
    // bytes end, never in whatever the stack held behind them.
    char stored_ceiling[QM_CEILING_ANSI_BYTES];
    for (int pass = 0; pass < kPasses; ++pass) {
        stored_order = 0;
        DWORD order_size = sizeof stored_order;
        order_read = RegQueryValueExA(key, keys.order_value, nullptr, nullptr,
                                      reinterpret_cast<BYTE *>(&stored_order), &order_size);

        memset(stored_ceiling, 0, sizeof stored_ceiling);
        DWORD ceiling_size = sizeof stored_ceiling;
        LONG ceiling_read = RegQueryValueExA(key, keys.ceiling_value, nullptr, nullptr,
                                             reinterpret_cast<BYTE *>(stored_ceiling),
                                             &ceiling_size);
        if (ceiling_read != ERROR_SUCCESS) stored_ceiling[0] = 0;
        if (order_read != ERROR_SUCCESS) break;

        uint32_t again = 0;
        DWORD again_size = sizeof again;
        LONG again_read = RegQueryValueExA(key, keys.order_value, nullptr, nullptr,
                                           reinterpret_cast<BYTE *>(&again), &again_size);
        if (again_read == ERROR_SUCCESS && again_size == order_size && again == stored_order)
            break;
        order_read = ERROR_FILE_NOT_FOUND;
    }
    if (order_read == ERROR_SUCCESS && stored_order != 0) *search_order = stored_order;

    close_key.ReleaseNow();
    if (order_read != ERROR_SUCCESS) return order_read;

    // The text up to its NUL, never past the buffer; without a NUL, or when
    // it does not fit in a name, the ceiling is unusable.
    const void *terminator = memchr(stored_ceiling, 0, sizeof stored_ceiling);
    if (terminator != nullptr) {
        int text_bytes = static_cast<int>(static_cast<const char *>(terminator) - stored_ceiling) + 1;
        if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, stored_ceiling, text_bytes, ceiling,
                                QM_NAME_UNITS) > 0)
            return ERROR_SUCCESS;
    }

    // Without a usable ceiling a cached order loses its container steps, so
    // that no climb runs unbounded where a limit was meant.
    ceiling[0] = 0;
    *ceiling_unusable = true;
    if (stored_order != 0)
        *search_order = stored_order & ~(SEARCH_STEP_CONTAINERS * 0x01010101u);
    return ERROR_SUCCESS;
}

} // namespace
