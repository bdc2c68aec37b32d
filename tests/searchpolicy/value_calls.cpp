// The registry calls, defined in front of the stand-in's through the
// platform interposer: the library, linked statically into this program,
// calls these, and each call is handed on to the next definition unless a
// control of value_calls.h stops it.
#include "value_calls.h"

#include <unistd.h>

#include <atomic>

#include "platform_interposer.h"

namespace {

std::atomic<uint32_t> g_calls_left{0};
std::atomic<int32_t> g_open_code{0};
std::atomic<int32_t> g_create_code{0};
std::atomic<int32_t> g_mutex_code{0};

void CountValueCall()
{
    uint32_t left = g_calls_left.load();
    while (left != 0 && !g_calls_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) _exit(kEndedAtValueCall);
}

// Counts every value write while an end is set; refuses the opens,
// creates and mutexes while a code is set.
struct RegistryCallHooks {
    static bool Watching()
    {
        return g_calls_left.load() != 0 || g_open_code.load() != 0 || g_create_code.load() != 0 ||
               g_mutex_code.load() != 0;
    }

    template <qmplatform::Fn F, typename Next, typename... Arguments>
    static auto Around(qmplatform::Tag<F>, void *, Next next, Arguments... arguments)
    {
        using qmplatform::Fn;
        if constexpr (F == Fn::CreateMutexW)
            if (const int32_t code = g_mutex_code.load()) {
                SetLastError(static_cast<DWORD>(code));
                return static_cast<HANDLE>(nullptr);
            }
        if constexpr (F == Fn::RegSetValueExA || F == Fn::RegDeleteValueA) CountValueCall();
        if constexpr (F == Fn::RegOpenKeyExA)
            if (const int32_t code = g_open_code.load()) return code;
        if constexpr (F == Fn::RegCreateKeyExA)
            if (const int32_t code = g_create_code.load()) return code;
        return next(arguments...);
    }
};

} // namespace

void EndProcessAtValueCall(uint32_t n) { g_calls_left.store(n); }

void RefuseRegistryCalls(int32_t open_code, int32_t create_code)
{
    g_open_code.store(open_code);
    g_create_code.store(create_code);
}

void RefuseMutexes(int32_t code) { g_mutex_code.store(code); }

#define QM_INTERPOSER_HOOKS RegistryCallHooks
QM_REGISTRY_FUNCTIONS(QM_INTERPOSE)
QM_MUTEX_FUNCTIONS(QM_INTERPOSE)
