// The ReadContextSetting of the set-up tests (see context_flags_double.h).
// The library's static core binds to this definition; the client's own is
// found at run time.
#include "context_flags_double.h"

#include <atomic>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "platform/dirclient.h"
#include "dirsim.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint32_t> g_flags{0};
std::atomic<int32_t> g_code{0};
std::atomic<uint32_t> g_reads{0};

using ReadSetting = int32_t(DIRAPI *)(DirContext, uint32_t, void *);

ReadSetting ClientReadContextSetting()
{
#if defined(_WIN32)
    static const ReadSetting client = reinterpret_cast<ReadSetting>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("dirwin32.dll"), "ReadContextSetting")));
#else
    static const ReadSetting client =
        reinterpret_cast<ReadSetting>(dlsym(RTLD_NEXT, "ReadContextSetting"));
#endif
    return client;
}

} // namespace

void PresetContextFlags(uint32_t flags, int32_t code)
{
    g_flags = flags;
    g_code = code;
    g_reads = 0;
    g_armed = true;
}

void ClearContextFlagsPreset()
{
    g_armed = false;
}

uint32_t PresetFlagReads()
{
    return g_reads;
}

extern "C" int32_t DIRAPI ReadContextSetting(DirContext context, uint32_t key, void *value)
{
    if (g_armed && key == CONTEXT_KEY_FLAGS && value != nullptr) {
        const uint32_t flags = g_flags;
        std::memcpy(value, &flags, sizeof(flags));
        ++g_reads;
        return g_code;
    }
    ReadSetting client = ClientReadContextSetting();
    return client ? client(context, key, value) : DIRSIM_ERR_BAD_HANDLE;
}
