// Finds the search policy that governs an object in the directory and caches
// it in the registry for a scope.
#include "searchpolicy/searchpolicy.h"

int32_t QMAPI QMCacheSearchPolicy(const QMWCHAR *tree_name, uint32_t scope,
                                  const QMWCHAR *object_name)
{
    return QMDiscoverSearchPolicy(tree_name, scope, object_name, nullptr);
}
