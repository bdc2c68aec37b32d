// Writes the search policy of a scope into the registry cache.
#include "frame/scope_guard.h"
#include "searchpolicy/search_policy_keys.h"
#include "searchpolicy/searchpolicy.h"

namespace {

// The code that the platform gave for a failed call, or the fallback when
// it gave none.
int32_t LastErrorOr(int32_t fallback)
{
    const DWORD code = GetLastError();
    return code != 0 ? static_cast<int32_t>(code) : fallback;
}

} // namespace

QM_INTERNAL int32_t QMWriteSearchPolicy(uint32_t scope, uint32_t search_order,
                                        const QMWCHAR *ceiling)
{
    const QMSearchPolicyKeys keys = QMSearchPolicyKeysOf(scope);

    // Writers of one scope take turns, so that one's order never lands
    // beside another's ceiling; past the wait nothing is written. An owner
    // that ended mid-write left the entry whole or without an order, which
    // the writes below replace: an abandoned mutex is taken as a free one.
    HANDLE writers = CreateMutexW(nullptr, FALSE, keys.writers_mutex);
    if (writers == nullptr) return LastErrorOr(ERROR_ACCESS_DENIED);
    QMScopeGuard close_writers([&] { CloseHandle(writers); });
    const DWORD waited = WaitForSingleObject(writers, QM_SEARCH_POLICY_WRITE_WAIT_MS);
    if (waited == WAIT_TIMEOUT) return QM_ERROR_TIMEOUT;
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return LastErrorOr(ERROR_INVALID_HANDLE);
    QMScopeGuard release_writers([&] { ReleaseMutex(writers); });

    HKEY key;
    DWORD disposition;
    LONG created = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keys.key_path, 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                   &disposition);
    if (created != ERROR_SUCCESS) return created;
    QMScopeGuard close_key([&] { RegCloseKey(key); });

    // An order that is not the new one goes first and the new one comes
    // last: whoever reads the entry in between, or finds it after a crash,
    // finds no order, which reads as nothing cached, never a new order
    // beside an old ceiling or an old order beside a new one. An order that
    // is already the new one stays, since either ceiling beside it is a
    // whole entry; and with no order stored there is nothing to take away.
    // So the lookups that all write the same discovery at once never take
    // the order away from one another's readers. The value writes are not
    // confirmed: only the key decides the result.
    uint32_t stored_order = 0;
    DWORD stored_size = sizeof stored_order;
    const bool order_stored =
        RegQueryValueExA(key, keys.order_value, nullptr, nullptr,
                         reinterpret_cast<BYTE *>(&stored_order), &stored_size) != ERROR_FILE_NOT_FOUND;
    const bool order_stays =
        order_stored && stored_size == sizeof stored_order && stored_order == search_order;
    if (order_stored && !order_stays) RegDeleteValueA(key, keys.order_value);

    char converted[QM_CEILING_ANSI_BYTES];
    int converted_bytes = WideCharToMultiByte(CP_ACP, 0, ceiling, -1, converted,
                                              static_cast<int>(sizeof converted), nullptr, nullptr);
    if (converted_bytes < 1) {
        // Too long for the cache: no older ceiling may stay beside the new
        // order.
        RegDeleteValueA(key, keys.ceiling_value);
    } else {
        RegSetValueExA(key, keys.ceiling_value, 0, REG_SZ,
                       reinterpret_cast<const BYTE *>(converted),
                       static_cast<DWORD>(converted_bytes));
    }
    if (!order_stays)
        RegSetValueExA(key, keys.order_value, 0, REG_DWORD,
                       reinterpret_cast<const BYTE *>(&search_order), sizeof search_order);
    return ERROR_SUCCESS;
}
