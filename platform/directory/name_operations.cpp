// Names: the stored spelling of a name, and the container that bounds an
// object. Output areas take at most 256 units and the NUL.
#include "dirsim_internal.h"

using namespace dirsim;

namespace {

struct NameCall {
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

std::shared_ptr<const Object> FindObject(const Tree &tree, const WideString &name)
{
    return name.size() > kMaxNameUnits ? nullptr : tree.Find(name);
}

WideString ParentOf(const WideString &name)
{
    const size_t dot = name.find(u'.');
    return dot == WideString::npos ? WideString() : name.substr(dot + 1);
}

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
        std::shared_ptr<const Tree> tree = CurrentDirectory()->Find(call.settings.tree_name);
        std::shared_ptr<const Object> object = tree ? FindObject(*tree, call.resolved) : nullptr;
        // A name that names nothing comes back as it was given.
        WriteCallerText(name_out, object ? object->name : call.name);
        return tree ? 0 : DIRSIM_ERR_UNKNOWN_TREE;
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
        std::shared_ptr<const Tree> tree = CurrentDirectory()->Find(call.settings.tree_name);
        if (!tree) return DIRSIM_ERR_UNKNOWN_TREE;
        std::shared_ptr<const Object> object = FindObject(*tree, call.resolved);
        if (!object) return DIR_ERR_NO_SUCH_OBJECT;
        // Climb the stored spelling, so that a missing container keeps it too.
        WideString container = object->name;
        for (WideString above = ParentOf(container); !above.empty(); above = ParentOf(above)) {
            std::shared_ptr<const Object> found = tree->Find(above);
            if (found && found->partition) {
                WriteCallerText(name_out, found->name);
                return 0;
            }
            container = above;
        }
        std::shared_ptr<const Object> top = tree->Find(container);
        WriteCallerText(name_out, top ? top->name : container);
        return 0;
    });
}
