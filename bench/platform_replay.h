// The platform calls of one library call, recorded with their arguments and
// replayed straight against the stand-ins: what the same directory
// operations, registry calls, blocks and conversions cost without the
// library around them.
//
// The program that includes this header (once) defines the platform
// functions itself and hands each call on to the stand-in's; the library,
// linked statically into it, calls through here. Outside a recording a call
// costs one test of a thread-local flag more.
#ifndef QM_PLATFORM_REPLAY_H
#define QM_PLATFORM_REPLAY_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dirclient/dirclient.h"
#include "win32.h"

namespace qmreplay {

enum class Op {
    Open, Close, ReadSetting, WriteSetting, Allocate, Release, Prepare, Request, Read, Count, NextAttribute,
    ValueSize, NextValue, Normalize, Bounding, RegOpen, RegCreate, RegQuery, RegSet, RegDeleteValue,
    RegDeleteKey, RegClose, HeapAllocate, HeapRelease, LocalAllocate, LocalRelease, ToWide, ToAnsi,
};

// One call: its operation, handles by the number the recording gave them,
// and copies of what it was handed.
struct Call {
    Op op = Op::Open;
    int64_t handle = 0;       // context, buffer, key or block (recorded value)
    int64_t handle2 = 0;      // request buffer, reply buffer, or the handle made
    int64_t handle3 = 0;      // reply buffer for ReadEntry
    uint32_t a = 0, b = 0, c = 0;
    int32_t iteration = 0;    // ReadEntry: the handle it was given
    std::u16string text;      // names, settings
    std::string bytes;        // key paths, value names, value data, ANSI text
    std::string bytes2;
    bool flag = false;
    int64_t result = 0;       // the code, or whether a block came or went
};

inline int64_t Result(int64_t code) { return code; }
inline int64_t Result(const void *pointer) { return pointer != nullptr; }

inline Call Make(Op op, int64_t handle = 0, int64_t handle2 = 0, int64_t handle3 = 0, uint32_t a = 0,
                 uint32_t b = 0, uint32_t c = 0)
{
    Call call;
    call.op = op;
    call.handle = handle;
    call.handle2 = handle2;
    call.handle3 = handle3;
    call.a = a;
    call.b = b;
    call.c = c;
    return call;
}

inline thread_local bool t_recording = false;
inline thread_local int t_depth = 0;
inline std::vector<Call> &Recorded()
{
    static thread_local std::vector<Call> calls;
    return calls;
}

template <typename Function>
Function Next(const char *name)
{
    void *found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "replay: no %s behind this one\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

// Outermost calls only: the stand-ins' calls of their own are theirs.
struct Scope {
    Scope() { ++t_depth; }
    ~Scope() { --t_depth; }
    bool record() const { return t_recording && t_depth == 1; }
};

inline void Note(Call call) { Recorded().push_back(std::move(call)); }

inline std::u16string Units(const char16_t *text)
{
    std::u16string out;
    for (; text && *text; ++text) out.push_back(*text);
    return out;
}

inline void StartRecording()
{
    Recorded().clear();
    t_recording = true;
}
inline std::vector<Call> StopRecording()
{
    t_recording = false;
    return Recorded();
}

// The stand-ins' own functions.
struct Platform {
    int32_t (*open)() = Next<int32_t (*)()>("OpenDirectoryContext");
    int32_t (*close)(DirContext) = Next<int32_t (*)(DirContext)>("CloseDirectoryContext");
    int32_t (*read_setting)(DirContext, uint32_t, void *) = Next<int32_t (*)(DirContext, uint32_t, void *)>("ReadContextSetting");
    int32_t (*write_setting)(DirContext, uint32_t, const void *) =
        Next<int32_t (*)(DirContext, uint32_t, const void *)>("WriteContextSetting");
    int32_t (*allocate)(uint32_t, DirBuffer *) = Next<int32_t (*)(uint32_t, DirBuffer *)>("AllocateTransferBuffer");
    int32_t (*release)(DirBuffer) = Next<int32_t (*)(DirBuffer)>("ReleaseTransferBuffer");
    int32_t (*prepare)(DirContext, uint32_t, DirBuffer) = Next<int32_t (*)(DirContext, uint32_t, DirBuffer)>("PrepareRequest");
    int32_t (*request)(DirContext, DirBuffer, const QMWCHAR *) =
        Next<int32_t (*)(DirContext, DirBuffer, const QMWCHAR *)>("RequestAttribute");
    int32_t (*read)(DirContext, const QMWCHAR *, uint32_t, uint32_t, DirBuffer, int32_t *, DirBuffer) =
        Next<int32_t (*)(DirContext, const QMWCHAR *, uint32_t, uint32_t, DirBuffer, int32_t *, DirBuffer)>("ReadEntry");
    int32_t (*count)(DirContext, DirBuffer, uint32_t *) = Next<int32_t (*)(DirContext, DirBuffer, uint32_t *)>("ReplyAttributeCount");
    int32_t (*next_attribute)(DirContext, DirBuffer, QMWCHAR *, uint32_t *, uint32_t *) =
        Next<int32_t (*)(DirContext, DirBuffer, QMWCHAR *, uint32_t *, uint32_t *)>("NextReplyAttribute");
    int32_t (*value_size)(DirContext, DirBuffer, uint32_t, uint32_t *) =
        Next<int32_t (*)(DirContext, DirBuffer, uint32_t, uint32_t *)>("NextValueSize");
    int32_t (*next_value)(DirContext, DirBuffer, uint32_t, void *) =
        Next<int32_t (*)(DirContext, DirBuffer, uint32_t, void *)>("NextReplyValue");
    int32_t (*normalize)(DirContext, const QMWCHAR *, QMWCHAR *) =
        Next<int32_t (*)(DirContext, const QMWCHAR *, QMWCHAR *)>("NormalizeName");
    int32_t (*bounding)(DirContext, const QMWCHAR *, QMWCHAR *) =
        Next<int32_t (*)(DirContext, const QMWCHAR *, QMWCHAR *)>("FindBoundingContainer");
    LONG (*reg_open)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY) = Next<LONG (*)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY)>("RegOpenKeyExA");
    LONG (*reg_create)(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD) =
        Next<LONG (*)(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD)>("RegCreateKeyExA");
    LONG (*reg_query)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) =
        Next<LONG (*)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD)>("RegQueryValueExA");
    LONG (*reg_set)(HKEY, LPCSTR, DWORD, DWORD, const BYTE *, DWORD) =
        Next<LONG (*)(HKEY, LPCSTR, DWORD, DWORD, const BYTE *, DWORD)>("RegSetValueExA");
    LONG (*reg_delete_value)(HKEY, LPCSTR) = Next<LONG (*)(HKEY, LPCSTR)>("RegDeleteValueA");
    LONG (*reg_delete_key)(HKEY, LPCSTR) = Next<LONG (*)(HKEY, LPCSTR)>("RegDeleteKeyA");
    LONG (*reg_close)(HKEY) = Next<LONG (*)(HKEY)>("RegCloseKey");
    LPVOID (*heap_alloc)(HANDLE, DWORD, SIZE_T) = Next<LPVOID (*)(HANDLE, DWORD, SIZE_T)>("HeapAlloc");
    BOOL (*heap_free)(HANDLE, DWORD, LPVOID) = Next<BOOL (*)(HANDLE, DWORD, LPVOID)>("HeapFree");
    HLOCAL (*local_alloc)(UINT, SIZE_T) = Next<HLOCAL (*)(UINT, SIZE_T)>("LocalAlloc");
    HLOCAL (*local_free)(HLOCAL) = Next<HLOCAL (*)(HLOCAL)>("LocalFree");
    int (*to_wide)(UINT, DWORD, LPCCH, int, LPWSTR, int) = Next<int (*)(UINT, DWORD, LPCCH, int, LPWSTR, int)>("MultiByteToWideChar");
    int (*to_ansi)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL) =
        Next<int (*)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL)>("WideCharToMultiByte");
};

inline const Platform &ThePlatform()
{
    static const Platform *platform = new Platform;
    return *platform;
}

// Replays the calls against the stand-ins, in the order recorded, with the
// handles that the replay itself obtains in place of the recorded ones.
// Outputs go to scratch areas of the size the stand-ins need.
class Replay {
public:
    void Run(const std::vector<Call> &calls)
    {
        const Platform &p = ThePlatform();
        handles_.clear();
        iterations_.clear();
        for (const Call &call : calls) {
            int64_t got = 0;
            switch (call.op) {
            case Op::Open: {
                const int32_t context = p.open();
                Set(handles_, call.handle2, context);
                got = context > 0;
                break;
            }
            case Op::Close: got = Result(p.close(static_cast<DirContext>(H(call.handle)))); break;
            case Op::ReadSetting: got = Result(p.read_setting(static_cast<DirContext>(H(call.handle)), call.a, scratch_)); break;
            case Op::WriteSetting:
                if (call.a == CONTEXT_KEY_FLAGS) got = Result(p.write_setting(static_cast<DirContext>(H(call.handle)), call.a, &call.b));
                else got = Result(p.write_setting(static_cast<DirContext>(H(call.handle)), call.a, call.text.c_str()));
                break;
            case Op::Allocate: {
                DirBuffer buffer = 0;
                got = Result(p.allocate(call.a, &buffer));
                Set(handles_, call.handle2, buffer);
                break;
            }
            case Op::Release: got = Result(p.release(static_cast<DirBuffer>(H(call.handle)))); break;
            case Op::Prepare: got = Result(p.prepare(static_cast<DirContext>(H(call.handle)), call.a, static_cast<DirBuffer>(H(call.handle2)))); break;
            case Op::Request: got = Result(p.request(static_cast<DirContext>(H(call.handle)), static_cast<DirBuffer>(H(call.handle2)), call.text.c_str())); break;
            case Op::Read: {
                int32_t iteration = call.iteration == DIR_ITERATION_START
                                        ? DIR_ITERATION_START
                                        : static_cast<int32_t>(Get(iterations_, call.iteration));
                got = Result(p.read(static_cast<DirContext>(H(call.handle)), call.text.c_str(), call.a, call.b,
                       static_cast<DirBuffer>(H(call.handle2)), &iteration, static_cast<DirBuffer>(H(call.handle3))));
                Set(iterations_, static_cast<int32_t>(call.c), iteration);
                break;
            }
            case Op::Count: {
                uint32_t count = 0;
                got = Result(p.count(static_cast<DirContext>(H(call.handle)), static_cast<DirBuffer>(H(call.handle2)), &count));
                break;
            }
            case Op::NextAttribute: {
                uint32_t count = 0, syntax = 0;
                got = Result(p.next_attribute(static_cast<DirContext>(H(call.handle)), static_cast<DirBuffer>(H(call.handle2)),
                                 reinterpret_cast<QMWCHAR *>(scratch_), &count, &syntax));
                break;
            }
            case Op::ValueSize: {
                uint32_t size = 0;
                got = Result(p.value_size(static_cast<DirContext>(H(call.handle)), static_cast<DirBuffer>(H(call.handle2)), call.a, &size));
                break;
            }
            case Op::NextValue:
                got = Result(p.next_value(static_cast<DirContext>(H(call.handle)), static_cast<DirBuffer>(H(call.handle2)), call.a, scratch_));
                break;
            case Op::Normalize:
                got = Result(p.normalize(static_cast<DirContext>(H(call.handle)), call.text.c_str(), reinterpret_cast<QMWCHAR *>(scratch_)));
                break;
            case Op::Bounding:
                got = Result(p.bounding(static_cast<DirContext>(H(call.handle)), call.text.c_str(), reinterpret_cast<QMWCHAR *>(scratch_)));
                break;
            case Op::RegOpen: {
                HKEY key = nullptr;
                got = Result(p.reg_open(Key(call.handle), call.bytes.c_str(), 0, call.a, &key));
                Set(handles_, call.handle2, reinterpret_cast<int64_t>(key));
                break;
            }
            case Op::RegCreate: {
                HKEY key = nullptr;
                DWORD disposition;
                got = Result(p.reg_create(Key(call.handle), call.bytes.c_str(), 0, nullptr, call.b, call.a, nullptr, &key,
                             &disposition));
                Set(handles_, call.handle2, reinterpret_cast<int64_t>(key));
                break;
            }
            case Op::RegQuery: {
                DWORD type = 0, size = call.a;
                got = Result(p.reg_query(Key(call.handle), call.bytes.c_str(), nullptr, call.flag ? &type : nullptr,
                            call.b ? scratch_ : nullptr, &size));
                break;
            }
            case Op::RegSet:
                got = Result(p.reg_set(Key(call.handle), call.bytes.c_str(), 0, call.a,
                          reinterpret_cast<const BYTE *>(call.bytes2.data()), static_cast<DWORD>(call.bytes2.size())));
                break;
            case Op::RegDeleteValue: got = Result(p.reg_delete_value(Key(call.handle), call.bytes.c_str())); break;
            case Op::RegDeleteKey: got = Result(p.reg_delete_key(Key(call.handle), call.bytes.c_str())); break;
            case Op::RegClose: got = Result(p.reg_close(Key(call.handle))); break;
            case Op::HeapAllocate: {
                LPVOID block = p.heap_alloc(GetProcessHeap(), call.a, call.b);
                Set(handles_, call.handle2, reinterpret_cast<int64_t>(block));
                got = Result(block);
                break;
            }
            case Op::HeapRelease: got = Result(p.heap_free(GetProcessHeap(), 0, reinterpret_cast<LPVOID>(H(call.handle)))); break;
            case Op::LocalAllocate: {
                HLOCAL block = p.local_alloc(call.a, call.b);
                Set(handles_, call.handle2, reinterpret_cast<int64_t>(block));
                got = Result(block);
                break;
            }
            case Op::LocalRelease: got = Result(p.local_free(reinterpret_cast<HLOCAL>(H(call.handle)))); break;
            case Op::ToWide:
                got = Result(p.to_wide(call.a, call.b, call.bytes.data(), static_cast<int>(call.bytes.size()),
                          reinterpret_cast<LPWSTR>(scratch_), static_cast<int>(call.c)));
                break;
            case Op::ToAnsi:
                got = Result(p.to_ansi(call.a, call.b, reinterpret_cast<LPCWCH>(call.text.c_str()), -1, reinterpret_cast<LPSTR>(scratch_),
                          static_cast<int>(call.c), nullptr, nullptr));
                break;
            }
            if (got != call.result) ++mismatches_;
        }
    }

    // Calls whose replay gave another result than the recording: 0 when
    // the replay did the same work.
    uint64_t mismatches() const { return mismatches_; }

private:
    // Few handles live at once: a short list searched from its end (the
    // latest first) costs less than a map.
    struct Pair {
        int64_t recorded, replayed;
    };
    void Set(std::vector<Pair> &pairs, int64_t recorded, int64_t replayed)
    {
        for (Pair &pair : pairs)
            if (pair.recorded == recorded) {
                pair.replayed = replayed;
                return;
            }
        pairs.push_back({recorded, replayed});
    }
    int64_t Get(const std::vector<Pair> &pairs, int64_t recorded) const
    {
        for (size_t i = pairs.size(); i-- > 0;)
            if (pairs[i].recorded == recorded) return pairs[i].replayed;
        return recorded;
    }
    int64_t H(int64_t recorded) { return Get(handles_, recorded); }
    HKEY Key(int64_t recorded)
    {
        if (recorded == reinterpret_cast<int64_t>(HKEY_LOCAL_MACHINE)) return HKEY_LOCAL_MACHINE;
        return reinterpret_cast<HKEY>(H(recorded));
    }

    std::vector<Pair> handles_;
    std::vector<Pair> iterations_;
    uint64_t mismatches_ = 0;
    alignas(16) uint8_t scratch_[0x10000];
};

} // namespace qmreplay

// ------------------------------------------------ the recording platform

extern "C" {

using namespace qmreplay;

int32_t DIRAPI OpenDirectoryContext(void)
{
    Scope scope;
    int32_t context = ThePlatform().open();
    if (scope.record()) {
        Note(Make(Op::Open, 0, context));
        Recorded().back().result = context > 0;
    }
    return context;
}

int32_t DIRAPI CloseDirectoryContext(DirContext context)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::Close, context));
    auto result = ThePlatform().close(context);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI ReadContextSetting(DirContext context, uint32_t key, void *value)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::ReadSetting, context, 0, 0, key));
    auto result = ThePlatform().read_setting(context, key, value);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI WriteContextSetting(DirContext context, uint32_t key, const void *value)
{
    Scope scope;
    if (scope.record()) {
        Call call = Make(Op::WriteSetting, context, 0, 0, key);
        if (key == CONTEXT_KEY_FLAGS && value) std::memcpy(&call.b, value, 4);
        else call.text = Units(static_cast<const char16_t *>(value));
        Note(call);
    }
    auto result = ThePlatform().write_setting(context, key, value);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI AllocateTransferBuffer(uint32_t size, DirBuffer *buffer)
{
    Scope scope;
    int32_t code = ThePlatform().allocate(size, buffer);
    if (scope.record()) Note(Make(Op::Allocate, 0, code == 0 ? static_cast<int64_t>(*buffer) : -1, 0, size));
    if (scope.record()) Recorded().back().result = Result(code);
    return code;
}

int32_t DIRAPI ReleaseTransferBuffer(DirBuffer buffer)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::Release, static_cast<int64_t>(buffer)));
    auto result = ThePlatform().release(buffer);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI PrepareRequest(DirContext context, uint32_t operation, DirBuffer request)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::Prepare, context, static_cast<int64_t>(request), 0, operation));
    auto result = ThePlatform().prepare(context, operation, request);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI RequestAttribute(DirContext context, DirBuffer request, const QMWCHAR *attribute_name)
{
    Scope scope;
    if (scope.record()) {
        Call call = Make(Op::Request, context, static_cast<int64_t>(request));
        call.text = Units(attribute_name);
        Note(call);
    }
    auto result = ThePlatform().request(context, request, attribute_name);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI ReadEntry(DirContext context, const QMWCHAR *object_name, uint32_t info_type, uint32_t all_attributes,
                         DirBuffer request, int32_t *iteration, DirBuffer reply)
{
    Scope scope;
    const int32_t given = iteration ? *iteration : 0;
    int32_t code = ThePlatform().read(context, object_name, info_type, all_attributes, request, iteration, reply);
    if (scope.record()) {
        Call call = Make(Op::Read, context, static_cast<int64_t>(request), static_cast<int64_t>(reply), info_type,
                  all_attributes, iteration ? static_cast<uint32_t>(*iteration) : 0);
        call.iteration = given;
        call.text = Units(object_name);
        Note(call);
    }
    if (scope.record()) Recorded().back().result = Result(code);
    return code;
}

int32_t DIRAPI ReplyAttributeCount(DirContext context, DirBuffer reply, uint32_t *count)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::Count, context, static_cast<int64_t>(reply)));
    auto result = ThePlatform().count(context, reply, count);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI NextReplyAttribute(DirContext context, DirBuffer reply, QMWCHAR *attribute_name, uint32_t *value_count,
                                  uint32_t *syntax)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::NextAttribute, context, static_cast<int64_t>(reply)));
    auto result = ThePlatform().next_attribute(context, reply, attribute_name, value_count, syntax);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI NextValueSize(DirContext context, DirBuffer reply, uint32_t syntax, uint32_t *size)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::ValueSize, context, static_cast<int64_t>(reply), 0, syntax));
    auto result = ThePlatform().value_size(context, reply, syntax, size);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI NextReplyValue(DirContext context, DirBuffer reply, uint32_t syntax, void *block)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::NextValue, context, static_cast<int64_t>(reply), 0, syntax));
    auto result = ThePlatform().next_value(context, reply, syntax, block);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI NormalizeName(DirContext context, const QMWCHAR *name, QMWCHAR *name_out)
{
    Scope scope;
    if (scope.record()) {
        Call call = Make(Op::Normalize, context);
        call.text = Units(name);
        Note(call);
    }
    auto result = ThePlatform().normalize(context, name, name_out);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int32_t DIRAPI FindBoundingContainer(DirContext context, const QMWCHAR *object_name, QMWCHAR *name_out)
{
    Scope scope;
    if (scope.record()) {
        Call call = Make(Op::Bounding, context);
        call.text = Units(object_name);
        Note(call);
    }
    auto result = ThePlatform().bounding(context, object_name, name_out);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM access, PHKEY result)
{
    Scope scope;
    LONG code = ThePlatform().reg_open(key, sub_key, options, access, result);
    if (scope.record()) {
        Call call = Make(Op::RegOpen, reinterpret_cast<int64_t>(key), code == 0 && result ? reinterpret_cast<int64_t>(*result) : -1,
                  0, access);
        call.bytes = sub_key ? sub_key : "";
        Note(call);
    }
    if (scope.record()) Recorded().back().result = Result(code);
    return code;
}

LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR key_class, DWORD options, REGSAM access,
                            LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition)
{
    Scope scope;
    LONG code = ThePlatform().reg_create(key, sub_key, reserved, key_class, options, access, security, result, disposition);
    if (scope.record()) {
        Call call = Make(Op::RegCreate, reinterpret_cast<int64_t>(key),
                  code == 0 && result ? reinterpret_cast<int64_t>(*result) : -1, 0, access, options);
        call.bytes = sub_key ? sub_key : "";
        Note(call);
    }
    if (scope.record()) Recorded().back().result = Result(code);
    return code;
}

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size)
{
    Scope scope;
    if (scope.record()) {
        Call call = Make(Op::RegQuery, reinterpret_cast<int64_t>(key), 0, 0, data_size ? *data_size : 0, data != nullptr);
        call.flag = type != nullptr;
        call.bytes = value_name ? value_name : "";
        Note(call);
    }
    auto result = ThePlatform().reg_query(key, value_name, reserved, type, data, data_size);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

LONG WINAPI RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE *data, DWORD data_size)
{
    Scope scope;
    if (scope.record()) {
        Call call = Make(Op::RegSet, reinterpret_cast<int64_t>(key), 0, 0, type);
        call.bytes = value_name ? value_name : "";
        call.bytes2.assign(reinterpret_cast<const char *>(data), data ? data_size : 0);
        Note(call);
    }
    auto result = ThePlatform().reg_set(key, value_name, reserved, type, data, data_size);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR value_name)
{
    Scope scope;
    if (scope.record()) {
        Call call = Make(Op::RegDeleteValue, reinterpret_cast<int64_t>(key));
        call.bytes = value_name ? value_name : "";
        Note(call);
    }
    auto result = ThePlatform().reg_delete_value(key, value_name);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

LONG WINAPI RegDeleteKeyA(HKEY key, LPCSTR sub_key)
{
    Scope scope;
    if (scope.record()) {
        Call call = Make(Op::RegDeleteKey, reinterpret_cast<int64_t>(key));
        call.bytes = sub_key ? sub_key : "";
        Note(call);
    }
    auto result = ThePlatform().reg_delete_key(key, sub_key);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

LONG WINAPI RegCloseKey(HKEY key)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::RegClose, reinterpret_cast<int64_t>(key)));
    auto result = ThePlatform().reg_close(key);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    Scope scope;
    LPVOID block = ThePlatform().heap_alloc(heap, flags, bytes);
    if (scope.record())
        Note(Make(Op::HeapAllocate, 0, reinterpret_cast<int64_t>(block), 0, flags, static_cast<uint32_t>(bytes)));
    if (scope.record()) Recorded().back().result = Result(block);
    return block;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::HeapRelease, reinterpret_cast<int64_t>(block)));
    auto result = ThePlatform().heap_free(heap, flags, block);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes)
{
    Scope scope;
    HLOCAL block = ThePlatform().local_alloc(flags, bytes);
    if (scope.record())
        Note(Make(Op::LocalAllocate, 0, reinterpret_cast<int64_t>(block), 0, flags, static_cast<uint32_t>(bytes)));
    if (scope.record()) Recorded().back().result = Result(block);
    return block;
}

HLOCAL WINAPI LocalFree(HLOCAL block)
{
    Scope scope;
    if (scope.record()) Note(Make(Op::LocalRelease, reinterpret_cast<int64_t>(block)));
    auto result = ThePlatform().local_free(block);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH text, int text_bytes, LPWSTR wide, int wide_units)
{
    Scope scope;
    if (scope.record()) {
        Call call = Make(Op::ToWide, 0, 0, 0, code_page, flags, static_cast<uint32_t>(wide_units));
        if (text) call.bytes.assign(text, text_bytes < 0 ? std::strlen(text) + 1 : static_cast<size_t>(text_bytes));
        Note(call);
    }
    auto result = ThePlatform().to_wide(code_page, flags, text, text_bytes, wide, wide_units);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH wide, int wide_units, LPSTR text, int text_bytes,
                               LPCCH default_char, LPBOOL used_default)
{
    Scope scope;
    if (scope.record()) {
        Call call = Make(Op::ToAnsi, 0, 0, 0, code_page, flags, static_cast<uint32_t>(text_bytes));
        call.text = Units(reinterpret_cast<const char16_t *>(wide));
        Note(call);
    }
    auto result = ThePlatform().to_ansi(code_page, flags, wide, wide_units, text, text_bytes, default_char, used_default);
    if (scope.record()) Recorded().back().result = Result(result);
    return result;
}

} // extern "C"

#endif
