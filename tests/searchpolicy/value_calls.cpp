// Definitions of the two value-writing registry calls that stand before the
// stand-in's: the library, linked statically into this program, calls these,
// and they hand each call on to the next definition.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "value_calls.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/win32.h"

namespace {

std::atomic<uint32_t> g_calls_left{0};

template <typename Function>
Function Next(const char *name)
{
    void *found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "value calls: no %s behind this one\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

void CountValueCall()
{
    uint32_t left = g_calls_left.load();
    while (left != 0 && !g_calls_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) _exit(kEndedAtValueCall);
}

} // namespace

void EndProcessAtValueCall(uint32_t n) { g_calls_left.store(n); }

extern "C" LONG WINAPI RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type,
                                      const BYTE *data, DWORD data_size)
{
    using Function = LONG (*)(HKEY, LPCSTR, DWORD, DWORD, const BYTE *, DWORD);
    static const Function next = Next<Function>("RegSetValueExA");
    CountValueCall();
    return next(key, value_name, reserved, type, data, data_size);
}

extern "C" LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR value_name)
{
    using Function = LONG (*)(HKEY, LPCSTR);
    static const Function next = Next<Function>("RegDeleteValueA");
    CountValueCall();
    return next(key, value_name);
}
