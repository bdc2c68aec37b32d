// The places of the walk: the name helpers that its steps share, and one
// place looked up, its package first, then what the lookup takes from it.
#include "resolve/walk_places.h"

#include "qmcommon/names.h"
#include "references/readers.h"

QM_INTERNAL bool QMHasUnits(const QMWCHAR *text, uint32_t count)
{
    if (text == nullptr) return count == 0;
    for (uint32_t i = 0; i < count; ++i)
        if (text[i] == 0) return false;
    return true;
}

QM_INTERNAL const QMWCHAR *QMParentName(const QMWCHAR *name)
{
    return qmcommon::ParentOfName(name);
}

QM_INTERNAL int32_t QMTakeFromPlace(const QMWalk *walk, const QMWCHAR *place)
{
    QMWCHAR package_name[QM_NAME_UNITS];
    package_name[0] = 0;
    const int32_t code = QMGetPackageAssociation(walk->context, place, walk->package_class,
                                                 package_name);
    if (code != QM_ERROR_SUCCESS) return code;
    if (package_name[0] == 0) return QM_ERROR_FILE_NOT_FOUND;
    return walk->rules->take_from_package(walk, package_name);
}

QM_INTERNAL int32_t QMWalkObject(const QMWalk *walk, const QMWCHAR *name)
{
    if (!QMHasUnits(name, 3)) return QM_ERROR_FILE_NOT_FOUND;
    WriteContextSetting(walk->context, CONTEXT_KEY_NAME_CONTEXT, QM_TEXT("[Root]"));
    return QMTakeFromPlace(walk, name);
}
