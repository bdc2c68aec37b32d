// Contexts and their settings: key 1 the flags word, key 3 the name context
// that relative names are resolved against, key 11 the tree name.
#include <cstring>

#include "store.h"

using namespace dirwin32;

// Contexts are handed to callers as integer handles, and their settings are copied in and out
// through untyped pointers whose meaning depends on the key. Each entry point runs its body in
// RunOperation, which turns exceptions into a code. A call on an existing context looks the handle
// up first, then checks its arguments, and only then asks the fault rules, so a rule fires only on
// a call that is otherwise valid. Settings are read and written under the context's own mutex.
extern "C" int32_t DIRAPI OpenDirectoryContext(void)
{
    return RunOperation(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT, []() -> int32_t {
        // A matching fault rule decides the code before the store's settings are looked at.
        if (int32_t code = CheckFaults(DIR_ORDINAL_OPEN_DIRECTORY_CONTEXT)) return code;
        if (int32_t code = CurrentStore().CheckUsable()) return code;
        std::shared_ptr<Context> context = CreateContext();
        if (context) return context->handle;
        SetLastFailure("OpenDirectoryContext: no more contexts (65536 open, or no memory)");
        return DIR_ERR_NO_CONTEXT;
    });
}

extern "C" int32_t DIRAPI CloseDirectoryContext(DirContext context)
{
    return RunOperation(DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT, [&]() -> int32_t {
        // Another thread may close the same handle after this lookup; the loser then gets the
        // bad-handle code from RemoveContext.
        if (!FindContext(context)) return DIRSIM_ERR_BAD_HANDLE;
        if (int32_t code = CheckFaults(DIR_ORDINAL_CLOSE_DIRECTORY_CONTEXT)) return code;
        // Its reads in progress go with it.
        return RemoveContext(context) ? 0 : DIRSIM_ERR_BAD_HANDLE;
    });
}

extern "C" int32_t DIRAPI ReadContextSetting(DirContext context, uint32_t key, void *value)
{
    return RunOperation(DIR_ORDINAL_READ_CONTEXT_SETTING, [&]() -> int32_t {
        // The shared pointer keeps the context and its mutex alive even if another thread closes
        // the handle meanwhile.
        std::shared_ptr<Context> found = FindContext(context);
        if (!found) return DIRSIM_ERR_BAD_HANDLE;
        if (!value) return DIRSIM_ERR_BAD_ARGUMENT;
        if (key != CONTEXT_KEY_FLAGS && key != CONTEXT_KEY_NAME_CONTEXT &&
            key != CONTEXT_KEY_TREE_NAME)
            return DIRSIM_ERR_BAD_ARGUMENT;
        if (int32_t code = CheckFaults(DIR_ORDINAL_READ_CONTEXT_SETTING)) return code;
        std::lock_guard<std::mutex> lock(found->mutex);
        if (key == CONTEXT_KEY_FLAGS) {
            // The caller's area is untyped, so the flags word is copied bytewise, with no
            // alignment assumed.
            std::memcpy(value, &found->settings.flags, sizeof(uint32_t));
        } else {
            // At most 256 units and the NUL: the caller's area has 257.
            WriteCallerText(static_cast<QMWCHAR *>(value), key == CONTEXT_KEY_NAME_CONTEXT
                                                               ? found->settings.name_context
                                                               : found->settings.tree_name);
        }
        return 0;
    });
}

extern "C" int32_t DIRAPI WriteContextSetting(DirContext context, uint32_t key, const void *value)
{
    return RunOperation(DIR_ORDINAL_WRITE_CONTEXT_SETTING, [&]() -> int32_t {
        std::shared_ptr<Context> found = FindContext(context);
        if (!found) return DIRSIM_ERR_BAD_HANDLE;
        if (!value) return DIRSIM_ERR_BAD_ARGUMENT;
        // The new value is gathered in locals before the lock, so a refused key or an overlong
        // name leaves the settings as they were.
        uint32_t flags = 0;
        WideString text;
        if (key == CONTEXT_KEY_FLAGS) {
            std::memcpy(&flags, value, sizeof(uint32_t));
        } else if (key == CONTEXT_KEY_NAME_CONTEXT || key == CONTEXT_KEY_TREE_NAME) {
            // A name of 256 units is accepted, one of 257 is refused.
            if (!ReadCallerName(static_cast<const QMWCHAR *>(value), text))
                return DIRSIM_ERR_NAME_TOO_LONG;
        } else {
            return DIRSIM_ERR_BAD_ARGUMENT;
        }
        // Checked before anything is stored: an injected failure changes no setting.
        if (int32_t code = CheckFaults(DIR_ORDINAL_WRITE_CONTEXT_SETTING)) return code;
        std::lock_guard<std::mutex> lock(found->mutex);
        if (key == CONTEXT_KEY_FLAGS)
            found->settings.flags = flags;
        else if (key == CONTEXT_KEY_NAME_CONTEXT)
            found->settings.name_context = std::move(text);
        else
            found->settings.tree_name = std::move(text);
        return 0;
    });
}
