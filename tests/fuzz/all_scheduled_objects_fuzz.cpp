// QMGetAllScheduledObjects through the list targets' driver (list_fuzz.h):
// never 111; without faults the same list however the replies are split
// (unless an impersonation value is read from several parts), and a list
// cut short by 122 holding names of the whole one in its order (a name
// that does not fit the room left is left out, and later, shorter names
// are still written).
#include "list_fuzz.h"

namespace {

int32_t Call(const qmfuzz::LookupCase &c, uint32_t size, uint8_t *area)
{
    return QMGetAllScheduledObjects(c.Tree(), c.scope, c.Object(), c.PackageClass(), size, area);
}

bool NoSplitImpersonation()
{
    return !qmfuzz::SeveralImpersonations();
}

const qmfuzz::ListExport kList = {Call, false, 0, NoSplitImpersonation, qmfuzz::IsInOrderWithin};

} // namespace

QMFUZZ_LIST_TARGET(kList)
