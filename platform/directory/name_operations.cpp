// Names: the stored spelling of a name, and the container that bounds an
// object. Output areas take at most 256 units and the NUL.
#include "store.h"

using namespace dirwin32;

namespace {

// Names need no attributes: only the stored spelling and the partition mark.
const std::vector<WideString> kNoAttributes;

struct NameCall {
    std::shared_ptr<Context> context;
    WideString name;
    WideString resolved;
    ContextSettings settings;
};

// Checks the arguments and resolves the name; 0 or a code.
int32_t PrepareNameCall(DirContext context, const QMWCHAR *name, QMWCHAR *name_out,
                        NameCall &call)
{
    std::shared_ptr<Context> found = FindContext(context);
    if (!found) return DIRSIM_ERR_BAD_HANDLE;
    call.context = found;
    if (!name || !name_out) return DIRSIM_ERR_BAD_ARGUMENT;
    if (!ReadCallerName(name, call.name)) {
        name_out[0] = 0;
        return DIRSIM_ERR_NAME_TOO_LONG;
    }
    {
        std::lock_guard<std::mutex> lock(found->mutex);
        call.settings = found->settings;
    }
    call.resolved = ResolveName(call.name, call.settings.name_context);
    return 0;
}

using qmcommon::ParentOfName;

} // namespace

extern "C" int32_t DIRAPI NormalizeName(DirContext context, const QMWCHAR *name, QMWCHAR *name_out)
{
    return RunOperation(DIR_ORDINAL_NORMALIZE_NAME, [&]() -> int32_t {
        NameCall call;
        if (int32_t code = PrepareNameCall(context, name, name_out, call)) return code;
        FaultQuery query;
        query.ordinal = DIR_ORDINAL_NORMALIZE_NAME;
        query.object = &call.resolved;
        if (int32_t code = CheckFaults(query)) return code;
        Found found;
        const int32_t code = CurrentStore().Find(*call.context, call.settings.tree_name,
                                                 call.resolved, &kNoAttributes, found);
        // A name that names nothing comes back as it was given.
        WriteCallerText(name_out, code == 0 ? found.object->name : call.name);
        return code == DIR_ERR_NO_SUCH_OBJECT ? 0 : code;
    });
}

// The nearest container above the object that is marked as a partition,
// else the object's top-level container (for a top-level object, itself).
extern "C" int32_t DIRAPI FindBoundingContainer(DirContext context, const QMWCHAR *object_name,
                                                QMWCHAR *name_out)
{
    return RunOperation(DIR_ORDINAL_FIND_BOUNDING_CONTAINER, [&]() -> int32_t {
        NameCall call;
        if (int32_t code = PrepareNameCall(context, object_name, name_out, call)) return code;
        FaultQuery query;
        query.ordinal = DIR_ORDINAL_FIND_BOUNDING_CONTAINER;
        query.object = &call.resolved;
        if (int32_t code = CheckFaults(query)) return code;
        Store &store = CurrentStore();
        const WideString &tree = call.settings.tree_name;
        Found found;
        if (int32_t code = store.Find(*call.context, tree, call.resolved, &kNoAttributes, found))
            return code;
        // Climb the stored spelling, so that a missing container keeps it too.
        WideString container = found.object->name;
        for (WideString above = ParentOfName(container); !above.empty(); above = ParentOfName(above)) {
            Found parent;
            const int32_t code = store.Find(*call.context, tree, above, &kNoAttributes, parent);
            if (code == 0 && parent.object->partition) {
                WriteCallerText(name_out, parent.object->name);
                return 0;
            }
            if (code != 0 && code != DIR_ERR_NO_SUCH_OBJECT) return code;
            container = above;
        }
        Found top;
        const int32_t code = store.Find(*call.context, tree, container, &kNoAttributes, top);
        if (code != 0 && code != DIR_ERR_NO_SUCH_OBJECT) return code;
        WriteCallerText(name_out, code == 0 ? top.object->name : container);
        return 0;
    });
}
