// The ReadContextSetting of the set-up tests (see context_flags_double.h),
// with the other directory operations, defined in front of the client's own
// through the platform interposer: the library's static core binds to these
// definitions, and what is not armed goes on to the client.
#include "context_flags_double.h"

#include <atomic>
#include <cstring>

#include "platform_interposer.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint32_t> g_flags{0};
std::atomic<int32_t> g_code{0};
std::atomic<uint32_t> g_reads{0};

// While armed: the reads of key 1 get the preset; every other call goes on.
struct PresetHooks {
    static bool Watching() { return g_armed; }

    template <qmplatform::Fn F, typename Next, typename... Arguments>
    static int32_t Around(qmplatform::Tag<F>, void *, Next next, Arguments... arguments)
    {
        return next(arguments...);
    }

    static int32_t Around(qmplatform::Tag<qmplatform::Fn::ReadContextSetting>, void *, auto next,
                          DirContext context, uint32_t key, void *value)
    {
        if (key != CONTEXT_KEY_FLAGS || value == nullptr) return next(context, key, value);
        const uint32_t flags = g_flags;
        std::memcpy(value, &flags, sizeof(flags));
        ++g_reads;
        return g_code;
    }
};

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

#define QM_INTERPOSER_HOOKS PresetHooks
QM_DIRECTORY_FUNCTIONS(QM_INTERPOSE)
