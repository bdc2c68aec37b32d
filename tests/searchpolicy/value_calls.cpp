// The two value-writing registry calls, defined in front of the stand-in's
// through the platform interposer: the library, linked statically into this
// program, calls these, and each call is handed on to the next definition.
#include "value_calls.h"

#include <unistd.h>

#include <atomic>

#include "platform_interposer.h"

namespace {

std::atomic<uint32_t> g_calls_left{0};

void CountValueCall()
{
    uint32_t left = g_calls_left.load();
    while (left != 0 && !g_calls_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) _exit(kEndedAtValueCall);
}

// Counts every value write while an end is set.
struct ValueCallHooks {
    static bool Watching() { return g_calls_left.load() != 0; }

    template <qmplatform::Fn F, typename Next, typename... Arguments>
    static LONG Around(qmplatform::Tag<F>, void *, Next next, Arguments... arguments)
    {
        CountValueCall();
        return next(arguments...);
    }
};

} // namespace

void EndProcessAtValueCall(uint32_t n) { g_calls_left.store(n); }

#define QM_INTERPOSER_HOOKS ValueCallHooks
QM_REGISTRY_VALUE_WRITE_FUNCTIONS(QM_INTERPOSE)
