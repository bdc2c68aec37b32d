// QMGetAllAssociatedObjects through the list targets' driver (list_fuzz.h):
// never 111, never -603; without faults the same list however the replies
// are split, a list cut short by 122 being the start of the whole one.
#include "list_fuzz.h"

namespace {

int32_t Call(const qmfuzz::LookupCase &c, uint32_t size, uint8_t *area)
{
    return QMGetAllAssociatedObjects(c.mode, c.Tree(), c.scope, c.Object(), c.PackageClass(), c.PolicyClass(),
                                     size, area);
}

bool Always()
{
    return true;
}

const qmfuzz::ListExport kList = {Call, true, -603, Always, qmfuzz::IsPrefix};

} // namespace

QMFUZZ_LIST_TARGET(kList)
