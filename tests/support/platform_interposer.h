// The thirty-four platform functions that the library calls, declared once,
// and the interposer built from that list: a program that includes this header
// defines the functions itself, in front of the stand-ins' shared
// libraries, so that the library linked statically into it calls through
// here; each call is handed on to the next definition (the stand-in's).
//
// Users: the operation log of the fault sweeps and fuzz targets
// (tests/sweeps/operation_log.cpp), the benchmarks' recording for the
// replay (bench/platform_replay.h), the registry calls that can end a
// process or be refused (tests/searchpolicy/value_calls.cpp) and the preset
// context flags of the set-up tests (tests/frame/context_flags_double.cpp).
// A user
// writes a hooks type:
//
//   struct Hooks {
//       static bool Watching();   // look at this thread's calls now?
//       // One overload per function, or a template for several: it calls
//       // next(args...) itself and returns what the function returns.
//       static int32_t Around(qmplatform::Tag<qmplatform::Fn::ReadEntry>, void *site,
//                             auto next, DirContext context, ...);
//   };
//
// and defines the functions of the groups it looks at:
//
//   #define QM_INTERPOSER_HOOKS Hooks
//   QM_DIRECTORY_FUNCTIONS(QM_INTERPOSE)
//
// Only the outermost platform call of a thread reaches the hooks (what a
// stand-in calls of its own is not the library's); `site` is the return
// address in the caller.
//
// On Windows only the directory operations can be defined here
// (QM_INTERPOSABLE_FUNCTIONS): the library reaches the Win32 functions
// through the system's import stubs, which no definition of the program
// replaces. The next definition is then dirwin32.dll's own.
#ifndef QM_PLATFORM_INTERPOSER_H
#define QM_PLATFORM_INTERPOSER_H

#if defined(_WIN32)
#include <windows.h>
#else
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "platform/dirclient.h"
#if !defined(_WIN32)
#include "platform/win32.h"
#endif

// ------------------------------------------------------------ the list
// F(return type, calling convention, name, (parameters), (arguments)), by
// group. The signatures are checked against the platform's headers below,
// the directory operations against the export list's ordinals.

// The directory client's fifteen operations.
#define QM_DIRECTORY_FUNCTIONS(F)                                                                  \
    F(int32_t, DIRAPI, OpenDirectoryContext, (void), ())                                           \
    F(int32_t, DIRAPI, CloseDirectoryContext, (DirContext context), (context))                     \
    F(int32_t, DIRAPI, ReadContextSetting, (DirContext context, uint32_t key, void *value),        \
      (context, key, value))                                                                       \
    F(int32_t, DIRAPI, WriteContextSetting,                                                        \
      (DirContext context, uint32_t key, const void *value), (context, key, value))                \
    F(int32_t, DIRAPI, PrepareRequest, (DirContext context, uint32_t operation, DirBuffer request), \
      (context, operation, request))                                                               \
    F(int32_t, DIRAPI, AllocateTransferBuffer, (uint32_t size, DirBuffer *buffer), (size, buffer)) \
    F(int32_t, DIRAPI, ReleaseTransferBuffer, (DirBuffer buffer), (buffer))                        \
    F(int32_t, DIRAPI, ReplyAttributeCount, (DirContext context, DirBuffer reply, uint32_t *count), \
      (context, reply, count))                                                                     \
    F(int32_t, DIRAPI, NextReplyAttribute,                                                         \
      (DirContext context, DirBuffer reply, QMWCHAR *attribute_name, uint32_t *value_count,        \
       uint32_t *syntax),                                                                          \
      (context, reply, attribute_name, value_count, syntax))                                       \
    F(int32_t, DIRAPI, RequestAttribute,                                                           \
      (DirContext context, DirBuffer request, const QMWCHAR *attribute_name),                      \
      (context, request, attribute_name))                                                          \
    F(int32_t, DIRAPI, NextReplyValue,                                                             \
      (DirContext context, DirBuffer reply, uint32_t syntax, void *block),                         \
      (context, reply, syntax, block))                                                             \
    F(int32_t, DIRAPI, ReadEntry,                                                                  \
      (DirContext context, const QMWCHAR *object_name, uint32_t info_type,                         \
       uint32_t all_attributes, DirBuffer request, int32_t *iteration, DirBuffer reply),           \
      (context, object_name, info_type, all_attributes, request, iteration, reply))                \
    F(int32_t, DIRAPI, NormalizeName, (DirContext context, const QMWCHAR *name, QMWCHAR *name_out), \
      (context, name, name_out))                                                                   \
    F(int32_t, DIRAPI, NextValueSize,                                                              \
      (DirContext context, DirBuffer reply, uint32_t syntax, uint32_t *size),                      \
      (context, reply, syntax, size))                                                              \
    F(int32_t, DIRAPI, FindBoundingContainer,                                                      \
      (DirContext context, const QMWCHAR *object_name, QMWCHAR *name_out),                         \
      (context, object_name, name_out))

// The registry: the keys, and among them the value writes.
#define QM_REGISTRY_FUNCTIONS(F)                                                                   \
    F(LONG, WINAPI, RegOpenKeyExA,                                                                 \
      (HKEY key, LPCSTR sub_key, DWORD options, REGSAM access, PHKEY result),                      \
      (key, sub_key, options, access, result))                                                     \
    F(LONG, WINAPI, RegCreateKeyExA,                                                               \
      (HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR key_class, DWORD options, REGSAM access,    \
       LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition),                         \
      (key, sub_key, reserved, key_class, options, access, security, result, disposition))         \
    F(LONG, WINAPI, RegQueryValueExA,                                                              \
      (HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,                   \
       LPDWORD data_size),                                                                         \
      (key, value_name, reserved, type, data, data_size))                                          \
    QM_REGISTRY_VALUE_WRITE_FUNCTIONS(F)                                                           \
    F(LONG, WINAPI, RegDeleteKeyA, (HKEY key, LPCSTR sub_key), (key, sub_key))                    \
    F(LONG, WINAPI, RegCloseKey, (HKEY key), (key))

#define QM_REGISTRY_VALUE_WRITE_FUNCTIONS(F)                                                       \
    F(LONG, WINAPI, RegSetValueExA,                                                                \
      (HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE *data,                  \
       DWORD data_size),                                                                           \
      (key, value_name, reserved, type, data, data_size))                                          \
    F(LONG, WINAPI, RegDeleteValueA, (HKEY key, LPCSTR value_name), (key, value_name))

// The blocks of the process heap and the local heap.
#define QM_HEAP_FUNCTIONS(F)                                                                       \
    F(LPVOID, WINAPI, HeapAlloc, (HANDLE heap, DWORD flags, SIZE_T bytes), (heap, flags, bytes))   \
    F(BOOL, WINAPI, HeapFree, (HANDLE heap, DWORD flags, LPVOID block), (heap, flags, block))      \
    F(HLOCAL, WINAPI, LocalAlloc, (UINT flags, SIZE_T bytes), (flags, bytes))                      \
    F(HLOCAL, WINAPI, LocalFree, (HLOCAL block), (block))

// The code-page conversions.
#define QM_CODE_PAGE_FUNCTIONS(F)                                                                  \
    F(int, WINAPI, MultiByteToWideChar,                                                            \
      (UINT code_page, DWORD flags, LPCCH text, int text_bytes, LPWSTR wide, int wide_units),      \
      (code_page, flags, text, text_bytes, wide, wide_units))                                      \
    F(int, WINAPI, WideCharToMultiByte,                                                            \
      (UINT code_page, DWORD flags, LPCWCH wide, int wide_units, LPSTR text, int text_bytes,       \
       LPCCH default_char, LPBOOL used_default),                                                   \
      (code_page, flags, wide, wide_units, text, text_bytes, default_char, used_default))

// The named mutex that the writers of a search-policy entry take.
#define QM_MUTEX_FUNCTIONS(F)                                                                      \
    F(HANDLE, WINAPI, CreateMutexW, (LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCWSTR name), \
      (security, initial_owner, name))                                                             \
    F(DWORD, WINAPI, WaitForSingleObject, (HANDLE handle, DWORD milliseconds), (handle, milliseconds)) \
    F(BOOL, WINAPI, ReleaseMutex, (HANDLE mutex), (mutex))                                         \
    F(BOOL, WINAPI, CloseHandle, (HANDLE handle), (handle))

// The process heap's handle and the thread's last error.
#define QM_PROCESS_FUNCTIONS(F)                                                                    \
    F(HANDLE, WINAPI, GetProcessHeap, (void), ())                                                  \
    F(DWORD, WINAPI, GetLastError, (void), ())

// All thirty-four that the library calls.
#define QM_PLATFORM_FUNCTIONS(F)                                                                   \
    QM_DIRECTORY_FUNCTIONS(F)                                                                      \
    QM_REGISTRY_FUNCTIONS(F)                                                                       \
    QM_MUTEX_FUNCTIONS(F)                                                                          \
    QM_HEAP_FUNCTIONS(F)                                                                           \
    QM_CODE_PAGE_FUNCTIONS(F)                                                                      \
    QM_PROCESS_FUNCTIONS(F)

// Those that a program can define in front of the platform's own.
#if defined(_WIN32)
#define QM_INTERPOSABLE_FUNCTIONS(F) QM_DIRECTORY_FUNCTIONS(F)
#else
#define QM_INTERPOSABLE_FUNCTIONS(F) QM_PLATFORM_FUNCTIONS(F)
#endif

namespace qmplatform {

// Each function by its name: qmplatform::Fn::ReadEntry.
enum class Fn : uint32_t {
#define QM_PLATFORM_ENUMERATOR(ret, cc, name, params, args) name,
    QM_PLATFORM_FUNCTIONS(QM_PLATFORM_ENUMERATOR)
#undef QM_PLATFORM_ENUMERATOR
};
#define QM_PLATFORM_ONE(ret, cc, name, params, args) +1
constexpr uint32_t kFunctionCount = 0 QM_PLATFORM_FUNCTIONS(QM_PLATFORM_ONE);
constexpr uint32_t kDirectoryFunctionCount = 0 QM_DIRECTORY_FUNCTIONS(QM_PLATFORM_ONE);
#undef QM_PLATFORM_ONE
static_assert(kFunctionCount == 34);

template <Fn F>
struct Tag {
    static constexpr Fn fn = F;
};

inline const char *Name(Fn fn)
{
#define QM_PLATFORM_NAME(ret, cc, name, params, args) #name,
    static const char *const kNames[] = {QM_PLATFORM_FUNCTIONS(QM_PLATFORM_NAME)};
#undef QM_PLATFORM_NAME
    const auto index = static_cast<uint32_t>(fn);
    return index < kFunctionCount ? kNames[index] : "?";
}

// A directory operation's ordinal, from the export list (0 for the other
// functions). An operation of the list that is not declared here fails to
// compile.
constexpr uint32_t Ordinal(Fn fn)
{
    switch (fn) {
#define QM_PLATFORM_ORDINAL(name, ordinal)                                                         \
    case Fn::name: return ordinal;
        DIR_OPERATION_TABLE(QM_PLATFORM_ORDINAL)
#undef QM_PLATFORM_ORDINAL
    default: return 0;
    }
}
constexpr bool IsDirectoryOperation(Fn fn) { return Ordinal(fn) != 0; }
static_assert(kDirectoryFunctionCount == DIR_OPERATION_COUNT,
              "the export list and this list have the same directory operations");
#define QM_PLATFORM_IS_OPERATION(ret, cc, name, params, args)                                      \
    static_assert(IsDirectoryOperation(Fn::name), #name " has no ordinal in the export list");
QM_DIRECTORY_FUNCTIONS(QM_PLATFORM_IS_OPERATION)
#undef QM_PLATFORM_IS_OPERATION

// Every signature is the one the platform's header declares.
#define QM_PLATFORM_SIGNATURE(ret, cc, name, params, args)                                         \
    static_assert(std::is_same_v<decltype(&::name), ret(cc *) params>, #name);
QM_PLATFORM_FUNCTIONS(QM_PLATFORM_SIGNATURE)
#undef QM_PLATFORM_SIGNATURE

template <typename Function>
Function NextDefinition(const char *name)
{
#if defined(_WIN32)
    void *found = reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("dirwin32.dll"), name));
#else
    void *found = dlsym(RTLD_NEXT, name);
#endif
    if (!found) {
        std::fprintf(stderr, "platform interposer: no %s behind this one\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

// The next definition of every function that can be interposed (the
// stand-ins'), found once. Calling through it reaches the stand-in
// straight, past the interposer.
struct Definitions {
#define QM_PLATFORM_MEMBER(ret, cc, name, params, args)                                            \
    ret(cc *name) params = NextDefinition<ret(cc *) params>(#name);
    QM_INTERPOSABLE_FUNCTIONS(QM_PLATFORM_MEMBER)
#undef QM_PLATFORM_MEMBER
};
inline const Definitions &Next()
{
    static const Definitions *definitions = new Definitions;
    return *definitions;
}

// Platform calls under way on this thread: only the outermost one is the
// caller's.
inline thread_local int t_depth = 0;
struct Depth {
    Depth() { ++t_depth; }
    ~Depth() { --t_depth; }
    Depth(const Depth &) = delete;
    Depth &operator=(const Depth &) = delete;
    bool outermost() const { return t_depth == 1; }
};

// The hooks' Around for one function, the next definition bound in.
template <typename Hooks, Fn F, typename Function>
auto Around(void *site, Function next)
{
    return [site, next](auto... arguments) { return Hooks::Around(Tag<F>{}, site, next, arguments...); };
}

} // namespace qmplatform

// Defines one function of the list with the hooks QM_INTERPOSER_HOOKS:
//   QM_HEAP_FUNCTIONS(QM_INTERPOSE)
#define QM_INTERPOSE(ret, cc, name, params, args)                                                  \
    extern "C" ret cc name params                                                                  \
    {                                                                                              \
        const auto next = ::qmplatform::Next().name;                                              \
        ::qmplatform::Depth depth;                                                                 \
        if (depth.outermost() && QM_INTERPOSER_HOOKS::Watching())                                  \
            return ::qmplatform::Around<QM_INTERPOSER_HOOKS, ::qmplatform::Fn::name>(              \
                __builtin_return_address(0), next) args;                                           \
        return next args;                                                                          \
    }

#endif
