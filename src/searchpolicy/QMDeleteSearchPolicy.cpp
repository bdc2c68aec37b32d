// Deletes the cached search policy of a scope, so that the next lookup
// discovers it again.
#include "frame/events.h"
#include "searchpolicy/search_policy_keys.h"
#include "searchpolicy/searchpolicy.h"

int32_t QMAPI QMDeleteSearchPolicy(uint32_t scope)
{
    QMEmit({.id = QM_EVENT_CACHE_DELETE, .scope = scope});
    if (scope != SEARCH_SCOPE_USER && scope != SEARCH_SCOPE_WORKSTATION)
        return QM_ERROR_INVALID_PARAMETER;
    // Only the scope's own key goes; the keys above it stay.
    return RegDeleteKeyA(HKEY_LOCAL_MACHINE, QMSearchPolicyKeysOf(scope).key_path);
}
