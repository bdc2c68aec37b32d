// The platform calls of one library call, recorded with their arguments and
// replayed straight against the stand-ins: what the same directory
// operations, registry calls, blocks and conversions cost without the
// library around them.
//
// The program that includes this header (once) defines the platform
// functions itself, through the tests' platform interposer
// (tests/support/platform_interposer.h), and hands each call on to the
// stand-in's; the library, linked statically into it, calls through here.
// Outside a recording a call costs one test of a thread-local flag more.
#ifndef QM_PLATFORM_REPLAY_H
#define QM_PLATFORM_REPLAY_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform_interposer.h"

namespace qmreplay {

// The recorded call's function.
using Op = qmplatform::Fn;

// One call: its operation, handles by the number the recording gave them,
// and copies of what it was handed.
struct Call {
    Op op = Op::OpenDirectoryContext;
    int64_t handle = 0;       // context, buffer, key or block (recorded value)
    // For calls that make a handle this is the number they gave out. A failed
    // AllocateTransferBuffer, RegOpenKeyExA or RegCreateKeyExA leaves -1 here, as its output can't
    // be relied on then.
    int64_t handle2 = 0;      // request buffer, reply buffer, or the handle made
    int64_t handle3 = 0;      // reply buffer for ReadEntry
    // Their meaning depends on op, and the hook that fills them must agree with the case in
    // Replay::Run that reads them. ReadEntry keeps the info type in a, the all-attributes switch
    // in b and the iteration after the call in c; RegCreateKeyExA keeps the access in a and the
    // options in b.
    uint32_t a = 0, b = 0, c = 0;
    // Kept apart from c because ReadEntry changes the iteration in place: this is the value before
    // the call, c the one after it.
    int32_t iteration = 0;    // ReadEntry: the handle it was given
    std::u16string text;      // names, settings
    std::string bytes;        // key paths, value names, value data, ANSI text
    // RegSetValueExA needs two byte strings, the value's name in bytes and its data here.
    std::string bytes2;
    bool flag = false;
    int64_t result = 0;       // the code, or whether a block came or went
};

// Brings a return value into the form that recording and replay compare. Codes and counts pass
// unchanged, so a conversion that returned 12 has to return 12 again.
inline int64_t Result(int64_t code) { return code; }
// Addresses differ from run to run, so a pointer counts only as 1 (not null) or 0 (null).
// LocalFree goes through here too, and its null for success becomes 0.
inline int64_t Result(const void *pointer) { return pointer != nullptr; }

// Fills the numeric fields alone; hooks that keep text, bytes, the flag or the given iteration add
// them afterwards, and result is set last, once the platform has answered.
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

// Flag and list are both per thread, so a recording holds the calls of the thread that started it
// and needs no lock.
inline thread_local bool t_recording = false;
inline std::vector<Call> &Recorded()
{
    // Built at a thread's first use and kept until the thread ends, so the reference stays valid
    // across recordings.
    static thread_local std::vector<Call> calls;
    return calls;
}

inline void Note(Call call) { Recorded().push_back(std::move(call)); }

// Copies up to the terminator, which is left out; c_str() supplies it again at replay. Null gives
// an empty string, just as empty text does.
inline std::u16string Units(const char16_t *text)
{
    std::u16string out;
    for (; text && *text; ++text) out.push_back(*text);
    return out;
}

inline void StartRecording()
{
    // Cleared before the flag goes up, so that nothing from an earlier recording is left in front
    // of the new calls.
    Recorded().clear();
    t_recording = true;
}
// Hands out a copy, which a later StartRecording on this thread doesn't touch. The thread's own
// list keeps its calls until then.
inline std::vector<Call> StopRecording()
{
    t_recording = false;
    return Recorded();
}

// The stand-ins' own functions, straight.
using Platform = qmplatform::Definitions;
// Replayed calls go to the next definitions, past the hooks below, so their cost holds no
// recording work.
inline const Platform &ThePlatform() { return qmplatform::Next(); }

// Replays the calls against the stand-ins, in the order recorded, with the
// handles that the replay itself obtains in place of the recorded ones.
// Outputs go to scratch areas of the size the stand-ins need.
class Replay {
public:
    // Releases nothing by itself: what the recorded calls open or allocate without closing stays
    // open after each run. A recording meant for many runs should therefore hold the closing calls
    // as well.
    void Run(const std::vector<Call> &calls)
    {
        const Platform &p = ThePlatform();
        // Each run starts with empty lists, since handles from the run before may be closed by
        // now. The mismatch count isn't reset and adds up over all runs of this object.
        handles_.clear();
        iterations_.clear();
        for (const Call &call : calls) {
            int64_t got = 0;
            switch (call.op) {
            case Op::OpenDirectoryContext: {
                const int32_t context = p.OpenDirectoryContext();
                // From here on the recorded number stands for the new context. If the recording
                // got 3 and the replay gets 5, a later call recorded with context 3 is made with
                // 5.
                Set(handles_, call.handle2, context);
                // The same test as in the recording hook. The numbers themselves may differ, so
                // only whether a context came is compared.
                got = context > 0;
                break;
            }
            case Op::CloseDirectoryContext: got = Result(p.CloseDirectoryContext(static_cast<DirContext>(H(call.handle)))); break;
            case Op::ReadContextSetting: got = Result(p.ReadContextSetting(static_cast<DirContext>(H(call.handle)), call.a, scratch_)); break;
            // The value's type follows from the key: the flags are passed as a pointer to the
            // 32-bit number in b, other keys as zero-terminated text. The hook splits them by the
            // same key.
            case Op::WriteContextSetting:
                if (call.a == CONTEXT_KEY_FLAGS) got = Result(p.WriteContextSetting(static_cast<DirContext>(H(call.handle)), call.a, &call.b));
                else got = Result(p.WriteContextSetting(static_cast<DirContext>(H(call.handle)), call.a, call.text.c_str()));
                break;
            case Op::AllocateTransferBuffer: {
                // Starts at 0 so that Set stores a defined value even when the call fails without
                // writing the buffer.
                DirBuffer buffer = 0;
                got = Result(p.AllocateTransferBuffer(call.a, &buffer));
                Set(handles_, call.handle2, buffer);
                break;
            }
            case Op::ReleaseTransferBuffer: got = Result(p.ReleaseTransferBuffer(static_cast<DirBuffer>(H(call.handle)))); break;
            case Op::PrepareRequest: got = Result(p.PrepareRequest(static_cast<DirContext>(H(call.handle)), call.a, static_cast<DirBuffer>(H(call.handle2)))); break;
            case Op::RequestAttribute: got = Result(p.RequestAttribute(static_cast<DirContext>(H(call.handle)), static_cast<DirBuffer>(H(call.handle2)), call.text.c_str())); break;
            case Op::ReadEntry: {
                // The start value is a constant of the interface and goes in as it is. Any other
                // value came out of an earlier ReadEntry and has to be exchanged for what the
                // replay got at that point.
                int32_t iteration = call.iteration == DIR_ITERATION_START
                                        ? DIR_ITERATION_START
                                        : static_cast<int32_t>(Get(iterations_, call.iteration));
                got = Result(p.ReadEntry(static_cast<DirContext>(H(call.handle)), call.text.c_str(), call.a, call.b,
                       static_cast<DirBuffer>(H(call.handle2)), &iteration, static_cast<DirBuffer>(H(call.handle3))));
                // Links the iteration the recording got back with the replay's. If the recording
                // left 7 and the replay leaves 12, the next call recorded with 7 is given 12 and
                // so continues the replay's own listing. The cast undoes the one to unsigned in
                // the hook, so negative values come back intact.
                Set(iterations_, static_cast<int32_t>(call.c), iteration);
                break;
            }
            case Op::ReplyAttributeCount: {
                // Like the other outputs of the reply calls, the count is dropped; only the
                // returned code is checked.
                uint32_t count = 0;
                got = Result(p.ReplyAttributeCount(static_cast<DirContext>(H(call.handle)), static_cast<DirBuffer>(H(call.handle2)), &count));
                break;
            }
            case Op::NextReplyAttribute: {
                uint32_t count = 0, syntax = 0;
                // The reply calls carry no position: each takes the next item from the buffer.
                // They give the recorded results only when replayed in full and in order.
                got = Result(p.NextReplyAttribute(static_cast<DirContext>(H(call.handle)), static_cast<DirBuffer>(H(call.handle2)),
                                 reinterpret_cast<QMWCHAR *>(scratch_), &count, &syntax));
                break;
            }
            case Op::NextValueSize: {
                // The syntax is taken from the recording (a), not from what NextReplyAttribute
                // returned in this replay.
                uint32_t size = 0;
                got = Result(p.NextValueSize(static_cast<DirContext>(H(call.handle)), static_cast<DirBuffer>(H(call.handle2)), call.a, &size));
                break;
            }
            case Op::NextReplyValue:
                got = Result(p.NextReplyValue(static_cast<DirContext>(H(call.handle)), static_cast<DirBuffer>(H(call.handle2)), call.a, scratch_));
                break;
            case Op::NormalizeName:
                got = Result(p.NormalizeName(static_cast<DirContext>(H(call.handle)), call.text.c_str(), reinterpret_cast<QMWCHAR *>(scratch_)));
                break;
            case Op::FindBoundingContainer:
                got = Result(p.FindBoundingContainer(static_cast<DirContext>(H(call.handle)), call.text.c_str(), reinterpret_cast<QMWCHAR *>(scratch_)));
                break;
            case Op::RegOpenKeyExA: {
                // Null until the call succeeds, so a failed open still stores a defined value
                // under its recorded number.
                HKEY key = nullptr;
                got = Result(p.RegOpenKeyExA(Key(call.handle), call.bytes.c_str(), 0, call.a, &key));
                Set(handles_, call.handle2, reinterpret_cast<int64_t>(key));
                break;
            }
            case Op::RegCreateKeyExA: {
                HKEY key = nullptr;
                DWORD disposition;
                // The options are in b and the access in a, the reverse of the parameter order.
                // The reserved value, class and security attributes aren't recorded and go in as 0
                // and null.
                got = Result(p.RegCreateKeyExA(Key(call.handle), call.bytes.c_str(), 0, nullptr, call.b, call.a, nullptr, &key,
                             &disposition));
                Set(handles_, call.handle2, reinterpret_cast<int64_t>(key));
                break;
            }
            case Op::RegQueryValueExA: {
                // The size is both input and output, so it is set anew from the recorded capacity
                // for every call. The type and data pointers are null where the recorded caller
                // passed null: a query for the size alone stays one, with b = 0 and no data
                // copied. With data, the recorded capacity must fit scratch_.
                DWORD type = 0, size = call.a;
                got = Result(p.RegQueryValueExA(Key(call.handle), call.bytes.c_str(), nullptr, call.flag ? &type : nullptr,
                            call.b ? scratch_ : nullptr, &size));
                break;
            }
            case Op::RegSetValueExA:
                // Pointer and length come from the same string, so value data with zero bytes
                // inside is written whole.
                got = Result(p.RegSetValueExA(Key(call.handle), call.bytes.c_str(), 0, call.a,
                          reinterpret_cast<const BYTE *>(call.bytes2.data()), static_cast<DWORD>(call.bytes2.size())));
                break;
            case Op::RegDeleteValueA: got = Result(p.RegDeleteValueA(Key(call.handle), call.bytes.c_str())); break;
            case Op::RegDeleteKeyA: got = Result(p.RegDeleteKeyA(Key(call.handle), call.bytes.c_str())); break;
            case Op::RegCloseKey: got = Result(p.RegCloseKey(Key(call.handle))); break;
            case Op::HeapAlloc: {
                // The heap is always the process heap, as the recording doesn't keep which one was
                // named. Flags are in a, the size in b.
                LPVOID block = p.HeapAlloc(GetProcessHeap(), call.a, call.b);
                // Stored so that the matching free releases the replay's block; the recorded
                // address belongs to the recording's own allocation.
                Set(handles_, call.handle2, reinterpret_cast<int64_t>(block));
                got = Result(block);
                break;
            }
            case Op::HeapFree: got = Result(p.HeapFree(GetProcessHeap(), 0, reinterpret_cast<LPVOID>(H(call.handle)))); break;
            case Op::LocalAlloc: {
                HLOCAL block = p.LocalAlloc(call.a, call.b);
                Set(handles_, call.handle2, reinterpret_cast<int64_t>(block));
                got = Result(block);
                break;
            }
            case Op::LocalFree: got = Result(p.LocalFree(reinterpret_cast<HLOCAL>(H(call.handle)))); break;
            // The length is explicit and counts a terminator if the recorded call had one. A
            // capacity of 0 in c asks only for the needed size, and scratch_ stays untouched.
            // Otherwise c counts 16-bit units, of which scratch_ holds 32,768.
            case Op::MultiByteToWideChar:
                got = Result(p.MultiByteToWideChar(call.a, call.b, call.bytes.data(), static_cast<int>(call.bytes.size()),
                          reinterpret_cast<LPWSTR>(scratch_), static_cast<int>(call.c)));
                break;
            case Op::WideCharToMultiByte:
                // With -1 the conversion runs to the terminator of c_str() and counts it in the
                // result: "ab" returns 3. Here c counts bytes, not units.
                got = Result(p.WideCharToMultiByte(call.a, call.b, reinterpret_cast<LPCWCH>(call.text.c_str()), -1, reinterpret_cast<LPSTR>(scratch_),
                          static_cast<int>(call.c), nullptr, nullptr));
                break;
            default: break; // not recorded
            }
            // Compares the outcome only, not the data written to scratch_. A mismatch doesn't stop
            // the run, so the remaining calls are still made.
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
    // Keeps one pair per recorded number. The recording can see a number twice, such as a heap
    // address handed out again after a free; the pair is then overwritten and later calls find the
    // newer handle. The list therefore grows with the distinct numbers, not with the calls.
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
        // Tests before it decrements, so the unsigned index can't wrap: three pairs are visited as
        // 2, 1, 0, and an empty list isn't entered.
        for (size_t i = pairs.size(); i-- > 0;)
            if (pairs[i].recorded == recorded) return pairs[i].replayed;
        // A number that no replayed call made is passed on unchanged. This lets a recording use
        // handles opened before it began, provided they are still open at replay.
        return recorded;
    }
    int64_t H(int64_t recorded) { return Get(handles_, recorded); }
    HKEY Key(int64_t recorded)
    {
        // The predefined root comes from no recorded open, so it skips the search.
        if (recorded == reinterpret_cast<int64_t>(HKEY_LOCAL_MACHINE)) return HKEY_LOCAL_MACHINE;
        return reinterpret_cast<HKEY>(H(recorded));
    }

    std::vector<Pair> handles_;
    // Separate from handles_, since an iteration may have the same number as a context or buffer.
    std::vector<Pair> iterations_;
    uint64_t mismatches_ = 0;
    // One 65,536-byte area takes the outputs of all calls, each overwriting the last, and is
    // aligned for values of different types. It makes the object large, and two threads can't
    // share one Replay.
    alignas(16) uint8_t scratch_[0x10000];
};

} // namespace qmreplay

// ------------------------------------------------ the recording platform

namespace qmreplay {

using qmplatform::Tag;

// What the recording notes of each call, with the handles as the call saw
// them; every function here calls next itself.
struct RecordHooks {
    // Answers for the calling thread alone: while one thread records, calls on others aren't
    // noted.
    static bool Watching() { return t_recording; }

    // Hooks often write next(...) as the second argument here, and C++ doesn't fix which argument
    // is evaluated first. That works only while the Call doesn't depend on anything next changes.
    // Where it does, the hook uses separate statements: next first if the Call needs an output,
    // the Call first if next overwrites an input.
    template <typename Result_>
    static Result_ Noted(Call call, Result_ result)
    {
        // The overload of Result is chosen by the function's return type, and the caller still
        // gets the original value, not the reduced one.
        call.result = Result(result);
        Note(std::move(call));
        return result;
    }

    static int32_t Around(Tag<Op::OpenDirectoryContext>, void *, auto next)
    {
        const int32_t context = next();
        // Doesn't use Noted, which would store the context's number as the result and make a
        // replay that gets another number count as a mismatch.
        Call call = Make(Op::OpenDirectoryContext, 0, context);
        call.result = context > 0;
        Note(std::move(call));
        return context;
    }
    static int32_t Around(Tag<Op::CloseDirectoryContext>, void *, auto next, DirContext context)
    {
        return Noted(Make(Op::CloseDirectoryContext, context), next(context));
    }
    static int32_t Around(Tag<Op::ReadContextSetting>, void *, auto next, DirContext context, uint32_t key,
                          void *value)
    {
        return Noted(Make(Op::ReadContextSetting, context, 0, 0, key), next(context, key, value));
    }
    static int32_t Around(Tag<Op::WriteContextSetting>, void *, auto next, DirContext context, uint32_t key,
                          const void *value)
    {
        Call call = Make(Op::WriteContextSetting, context, 0, 0, key);
        // The pointer is untyped, so the key decides how to read it. The value is copied now
        // because the caller's memory may be gone by the time of the replay.
        if (key == CONTEXT_KEY_FLAGS && value) std::memcpy(&call.b, value, 4);
        else call.text = Units(static_cast<const char16_t *>(value));
        return Noted(std::move(call), next(context, key, value));
    }
    static int32_t Around(Tag<Op::AllocateTransferBuffer>, void *, auto next, uint32_t size, DirBuffer *buffer)
    {
        // Called first because the new buffer's number exists only afterwards, and it is read only
        // if the code is 0.
        const int32_t code = next(size, buffer);
        return Noted(Make(Op::AllocateTransferBuffer, 0, code == 0 ? static_cast<int64_t>(*buffer) : -1, 0, size),
                     code);
    }
    static int32_t Around(Tag<Op::ReleaseTransferBuffer>, void *, auto next, DirBuffer buffer)
    {
        return Noted(Make(Op::ReleaseTransferBuffer, static_cast<int64_t>(buffer)), next(buffer));
    }
    static int32_t Around(Tag<Op::PrepareRequest>, void *, auto next, DirContext context, uint32_t operation,
                          DirBuffer request)
    {
        return Noted(Make(Op::PrepareRequest, context, static_cast<int64_t>(request), 0, operation),
                     next(context, operation, request));
    }
    static int32_t Around(Tag<Op::RequestAttribute>, void *, auto next, DirContext context, DirBuffer request,
                          const QMWCHAR *attribute_name)
    {
        Call call = Make(Op::RequestAttribute, context, static_cast<int64_t>(request));
        call.text = Units(attribute_name);
        return Noted(std::move(call), next(context, request, attribute_name));
    }
    static int32_t Around(Tag<Op::ReadEntry>, void *, auto next, DirContext context, const QMWCHAR *object_name,
                          uint32_t info_type, uint32_t all_attributes, DirBuffer request, int32_t *iteration,
                          DirBuffer reply)
    {
        // Must be read before next, which moves the iteration on. A null pointer is noted as 0,
        // both here and in c.
        const int32_t given = iteration ? *iteration : 0;
        const int32_t code = next(context, object_name, info_type, all_attributes, request, iteration, reply);
        // Built after the call, so that c receives the iteration that next left behind. The replay
        // needs both values to chain one ReadEntry to the following one.
        Call call = Make(Op::ReadEntry, context, static_cast<int64_t>(request), static_cast<int64_t>(reply), info_type,
                         all_attributes, iteration ? static_cast<uint32_t>(*iteration) : 0);
        call.iteration = given;
        call.text = Units(object_name);
        return Noted(std::move(call), code);
    }
    static int32_t Around(Tag<Op::ReplyAttributeCount>, void *, auto next, DirContext context, DirBuffer reply,
                          uint32_t *count)
    {
        return Noted(Make(Op::ReplyAttributeCount, context, static_cast<int64_t>(reply)), next(context, reply, count));
    }
    static int32_t Around(Tag<Op::NextReplyAttribute>, void *, auto next, DirContext context, DirBuffer reply,
                          QMWCHAR *attribute_name, uint32_t *value_count, uint32_t *syntax)
    {
        // The output pointers aren't noted, since the replay supplies its own; the same holds for
        // the other reply calls.
        return Noted(Make(Op::NextReplyAttribute, context, static_cast<int64_t>(reply)),
                     next(context, reply, attribute_name, value_count, syntax));
    }
    static int32_t Around(Tag<Op::NextValueSize>, void *, auto next, DirContext context, DirBuffer reply,
                          uint32_t syntax, uint32_t *size)
    {
        return Noted(Make(Op::NextValueSize, context, static_cast<int64_t>(reply), 0, syntax),
                     next(context, reply, syntax, size));
    }
    static int32_t Around(Tag<Op::NextReplyValue>, void *, auto next, DirContext context, DirBuffer reply,
                          uint32_t syntax, void *block)
    {
        return Noted(Make(Op::NextReplyValue, context, static_cast<int64_t>(reply), 0, syntax),
                     next(context, reply, syntax, block));
    }
    static int32_t Around(Tag<Op::NormalizeName>, void *, auto next, DirContext context, const QMWCHAR *name,
                          QMWCHAR *name_out)
    {
        Call call = Make(Op::NormalizeName, context);
        call.text = Units(name);
        return Noted(std::move(call), next(context, name, name_out));
    }
    static int32_t Around(Tag<Op::FindBoundingContainer>, void *, auto next, DirContext context,
                          const QMWCHAR *object_name, QMWCHAR *name_out)
    {
        Call call = Make(Op::FindBoundingContainer, context);
        call.text = Units(object_name);
        return Noted(std::move(call), next(context, object_name, name_out));
    }

    static LONG Around(Tag<Op::RegOpenKeyExA>, void *, auto next, HKEY key, LPCSTR sub_key, DWORD options,
                       REGSAM access, PHKEY result)
    {
        // The new key is known only after the call, and is read only on success and if the caller
        // gave a place for it.
        const LONG code = next(key, sub_key, options, access, result);
        Call call = Make(Op::RegOpenKeyExA, reinterpret_cast<int64_t>(key),
                         code == 0 && result ? reinterpret_cast<int64_t>(*result) : -1, 0, access);
        call.bytes = sub_key ? sub_key : "";
        return Noted(std::move(call), code);
    }
    static LONG Around(Tag<Op::RegCreateKeyExA>, void *, auto next, HKEY key, LPCSTR sub_key, DWORD reserved,
                       LPSTR key_class, DWORD options, REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                       LPDWORD disposition)
    {
        const LONG code = next(key, sub_key, reserved, key_class, options, access, security, result, disposition);
        Call call = Make(Op::RegCreateKeyExA, reinterpret_cast<int64_t>(key),
                         code == 0 && result ? reinterpret_cast<int64_t>(*result) : -1, 0, access, options);
        call.bytes = sub_key ? sub_key : "";
        return Noted(std::move(call), code);
    }
    static LONG Around(Tag<Op::RegQueryValueExA>, void *, auto next, HKEY key, LPCSTR value_name, LPDWORD reserved,
                       LPDWORD type, LPBYTE data, LPDWORD data_size)
    {
        // Made before next, as a separate statement, because the call replaces *data_size with the
        // actual size. If the caller offers 256 bytes for a 12-byte value, a must hold 256.
        Call call = Make(Op::RegQueryValueExA, reinterpret_cast<int64_t>(key), 0, 0, data_size ? *data_size : 0,
                         data != nullptr);
        call.flag = type != nullptr;
        call.bytes = value_name ? value_name : "";
        return Noted(std::move(call), next(key, value_name, reserved, type, data, data_size));
    }
    static LONG Around(Tag<Op::RegSetValueExA>, void *, auto next, HKEY key, LPCSTR value_name, DWORD reserved,
                       DWORD type, const BYTE *data, DWORD data_size)
    {
        Call call = Make(Op::RegSetValueExA, reinterpret_cast<int64_t>(key), 0, 0, type);
        call.bytes = value_name ? value_name : "";
        // Copied by length, not up to a zero, to keep binary data whole. Null data gives an empty
        // string whatever data_size says.
        call.bytes2.assign(reinterpret_cast<const char *>(data), data ? data_size : 0);
        return Noted(std::move(call), next(key, value_name, reserved, type, data, data_size));
    }
    static LONG Around(Tag<Op::RegDeleteValueA>, void *, auto next, HKEY key, LPCSTR value_name)
    {
        Call call = Make(Op::RegDeleteValueA, reinterpret_cast<int64_t>(key));
        call.bytes = value_name ? value_name : "";
        return Noted(std::move(call), next(key, value_name));
    }
    static LONG Around(Tag<Op::RegDeleteKeyA>, void *, auto next, HKEY key, LPCSTR sub_key)
    {
        Call call = Make(Op::RegDeleteKeyA, reinterpret_cast<int64_t>(key));
        call.bytes = sub_key ? sub_key : "";
        return Noted(std::move(call), next(key, sub_key));
    }
    static LONG Around(Tag<Op::RegCloseKey>, void *, auto next, HKEY key)
    {
        return Noted(Make(Op::RegCloseKey, reinterpret_cast<int64_t>(key)), next(key));
    }

    static LPVOID Around(Tag<Op::HeapAlloc>, void *, auto next, HANDLE heap, DWORD flags, SIZE_T bytes)
    {
        // The address is needed as the block's number, so the allocation comes first. The size is
        // kept in 32 bits.
        const LPVOID block = next(heap, flags, bytes);
        return Noted(Make(Op::HeapAlloc, 0, reinterpret_cast<int64_t>(block), 0, flags, static_cast<uint32_t>(bytes)),
                     block);
    }
    static BOOL Around(Tag<Op::HeapFree>, void *, auto next, HANDLE heap, DWORD flags, LPVOID block)
    {
        // Only the block's address is noted, as a number for the replay to look up; the freed
        // memory isn't read.
        return Noted(Make(Op::HeapFree, reinterpret_cast<int64_t>(block)), next(heap, flags, block));
    }
    static HLOCAL Around(Tag<Op::LocalAlloc>, void *, auto next, UINT flags, SIZE_T bytes)
    {
        const HLOCAL block = next(flags, bytes);
        return Noted(Make(Op::LocalAlloc, 0, reinterpret_cast<int64_t>(block), 0, flags, static_cast<uint32_t>(bytes)),
                     block);
    }
    static HLOCAL Around(Tag<Op::LocalFree>, void *, auto next, HLOCAL block)
    {
        return Noted(Make(Op::LocalFree, reinterpret_cast<int64_t>(block)), next(block));
    }

    static int Around(Tag<Op::MultiByteToWideChar>, void *, auto next, UINT code_page, DWORD flags, LPCCH text,
                      int text_bytes, LPWSTR wide, int wide_units)
    {
        Call call = Make(Op::MultiByteToWideChar, 0, 0, 0, code_page, flags, static_cast<uint32_t>(wide_units));
        // A negative length means zero-terminated text, so the terminator is counted in: "ab" with
        // -1 is kept as 3 bytes and converts to 3 units at replay too. Null text leaves bytes
        // empty.
        if (text) call.bytes.assign(text, text_bytes < 0 ? std::strlen(text) + 1 : static_cast<size_t>(text_bytes));
        return Noted(std::move(call), next(code_page, flags, text, text_bytes, wide, wide_units));
    }
    static int Around(Tag<Op::WideCharToMultiByte>, void *, auto next, UINT code_page, DWORD flags, LPCWCH wide,
                      int wide_units, LPSTR text, int text_bytes, LPCCH default_char, LPBOOL used_default)
    {
        Call call = Make(Op::WideCharToMultiByte, 0, 0, 0, code_page, flags, static_cast<uint32_t>(text_bytes));
        // Read up to the terminator; wide_units isn't noted, and the replay passes -1 in its
        // place.
        call.text = Units(reinterpret_cast<const char16_t *>(wide));
        return Noted(std::move(call), next(code_page, flags, wide, wide_units, text, text_bytes, default_char, used_default));
    }
};

} // namespace qmreplay

// The recorded functions: all but the process heap's handle and the last
// error.
#define QM_INTERPOSER_HOOKS ::qmreplay::RecordHooks
// These expand outside the namespace, so that the functions they define are the global ones the
// library calls; the hooks' name is fully qualified for the same reason. To record a further
// function, add an Around overload above and a case in Replay::Run that reads the same fields.
QM_DIRECTORY_FUNCTIONS(QM_INTERPOSE)
QM_REGISTRY_FUNCTIONS(QM_INTERPOSE)
QM_HEAP_FUNCTIONS(QM_INTERPOSE)
QM_CODE_PAGE_FUNCTIONS(QM_INTERPOSE)

#endif
