// QMGetPackageAssociation: the package of a class that a place (an object,
// a group or a container) refers to through "DM:Policy", as NormalizeName
// gives its name.
#include "references/readers.h"
#include "references/reference_frame.h"
#include "frame/events.h"

namespace {

struct PackageSearch {
    DirContext context;
    const QMWCHAR *place;
    const QMWCHAR *package_class;
    QMWCHAR *package_name_out;
    bool found;
};

// The first reference of the package class with a target names the
// package; the reading stops there.
int32_t ExaminePackageReference(void *state, const DirPolicyReference *reference, bool *done)
{
    PackageSearch *search = static_cast<PackageSearch *>(state);
    if (QMIsEmptyText(reference->class_name) ||
        qm_wcsicmp(reference->class_name, search->package_class) != 0 ||
        QMIsEmptyText(reference->target))
        return QM_ERROR_FILE_NOT_FOUND;
    NormalizeName(search->context, reference->target, search->package_name_out);
    // A name the directory would not convert leaves nothing to hand on.
    if (search->package_name_out[0] == 0) return QM_ERROR_FILE_NOT_FOUND;
    search->found = true;
    QMEmit({.id = QM_EVENT_PACKAGE_FOUND, .place = search->place,
            .package = search->package_name_out});
    *done = true;
    return QM_ERROR_SUCCESS;
}

} // namespace

QM_INTERNAL int32_t QMGetPackageAssociationAnswered(DirContext context, const QMWCHAR *object_name,
                                                    const QMWCHAR *package_class,
                                                    QMWCHAR *package_name_out, bool *answered)
{
    QMEmit({.id = QM_EVENT_PACKAGE_ENTERED, .place = object_name, .class_name = package_class});
    QMEmit({.id = QM_EVENT_PACKAGE_PLACE, .place = object_name});
    package_name_out[0] = 0;

    PackageSearch search = {.context = context,
                            .place = object_name,
                            .package_class = package_class,
                            .package_name_out = package_name_out,
                            .found = false};
    const QMReferenceReader reader = {
        .read_error_event = QM_EVENT_PACKAGE_READ_FAILED,
        .refused_buffer_code = 0,
        .refused_block_code = QM_ERROR_NOT_ENOUGH_MEMORY,
        .examine = ExaminePackageReference,
        .state = &search,
        .answered = answered,
    };
    int32_t result = QMReadPolicyReferences(context, object_name, &reader);

    // 0 always comes with a name: a reply without references finds nothing.
    if (search.found)
        result = QM_ERROR_SUCCESS;
    else if (result == QM_ERROR_SUCCESS)
        result = QM_ERROR_FILE_NOT_FOUND;
    if (result != QM_ERROR_SUCCESS)
        QMEmit({.id = QM_EVENT_PACKAGE_EXIT, .place = object_name, .code = result});
    return result;
}

QM_INTERNAL int32_t QMGetPackageAssociation(DirContext context, const QMWCHAR *object_name,
                                            const QMWCHAR *package_class, QMWCHAR *package_name_out)
{
    return QMGetPackageAssociationAnswered(context, object_name, package_class,
                                           package_name_out, nullptr);
}
