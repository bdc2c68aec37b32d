// Reads the cached search policy of a scope from the registry.
#include <string.h>

#include "frame/scope_guard.h"
#include "searchpolicy/search_policy_keys.h"
#include "searchpolicy/searchpolicy.h"

int32_t QMReadSearchPolicy(uint32_t scope, uint32_t *search_order, QMWCHAR *ceiling)
{
    *search_order = SEARCH_ORDER_DEFAULT;
    const QMSearchPolicyKeys keys = QMSearchPolicyKeysOf(scope);

    HKEY key;
    LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keys.key_path, 0, KEY_READ, &key);
    if (opened != ERROR_SUCCESS) return opened;
    QMScopeGuard close_key([&] { RegCloseKey(key); });

    // The order's bytes are its steps in memory order; a shorter value fills
    // the first steps and leaves the others 0. The type is not tested.
    uint32_t stored_order = 0;
    DWORD order_size = sizeof stored_order;
    LONG order_read = RegQueryValueExA(key, keys.order_value, nullptr, nullptr,
                                       reinterpret_cast<BYTE *>(&stored_order), &order_size);
    if (order_read == ERROR_SUCCESS && stored_order != 0) *search_order = stored_order;

    // An absent ceiling is the empty one. So is one that could not be read
    // whole (longer than the buffer): what the buffer then holds is not
    // defined, and an unchanged order with no limit is the safe reading.
    // The buffer starts zeroed: a value stored without a NUL ends where its
    // bytes end, never in whatever the stack held behind them.
    char stored_ceiling[QM_CEILING_ANSI_BYTES] = {};
    DWORD ceiling_size = sizeof stored_ceiling;
    LONG ceiling_read = RegQueryValueExA(key, keys.ceiling_value, nullptr, nullptr,
                                         reinterpret_cast<BYTE *>(stored_ceiling), &ceiling_size);
    if (ceiling_read != ERROR_SUCCESS) stored_ceiling[0] = 0;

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
    if (stored_order != 0)
        *search_order = stored_order & ~(SEARCH_STEP_CONTAINERS * 0x01010101u);
    return ERROR_SUCCESS;
}
