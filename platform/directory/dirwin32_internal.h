// Inner workings of the directory-client stand-in: the loaded directory
// (published as an immutable snapshot), fault rules, the handle tables of
// contexts, transfer buffers and reads in progress, and small text helpers.
#ifndef DIRWIN32_INTERNAL_H
#define DIRWIN32_INTERNAL_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dirclient.h"
#include "dirsim.h"
#include "qmcommon/ascii.h"
#include "qmcommon/directory_settings.h"
#include "qmcommon/names.h"
#include "qmcommon/thread_slots.h"
#include "qmcommon/utf_string.h"

namespace dirwin32 {

using WideString = std::u16string;

constexpr int32_t kOutOfMemory = DIRSIM_ERR_OUT_OF_MEMORY;

// Names passed to the operations and stored in directory files.
constexpr size_t kMaxNameUnits = 256;
constexpr size_t kMaxAttributeNameUnits = 32;

// More open contexts than any caller has a reason for.
constexpr uint32_t kMaxOpenContexts = 65536;

// What a reply part costs besides the values themselves (each counted at
// the size NextValueSize reports): a fixed header per attribute and a
// fixed length word per value. A part never holds more than its buffer.
constexpr uint32_t kReplyAttributeOverhead = 16;
constexpr uint32_t kReplyValueOverhead = 4;

// ---------------------------------------------------------------- text

// Folds A-Z only, as the Windows run-time compares names.
inline WideString Fold(const WideString &text)
{
    return qmcommon::FoldedAscii(text);
}
inline bool EqualFolded(const WideString &left, const WideString &right)
{
    return qmcommon::EqualFoldedAscii(left, right);
}
// Text that has been checked (the JSON reader's, a server's): an ill-formed
// part would become U+FFFD.
inline WideString WideFromUtf8(const std::string &utf8)
{
    return qmcommon::WideFromUtf8<char16_t>(utf8);
}
// A caller's unpaired surrogate is written as its own value, so that names
// that differ only there stay apart.
inline std::string Utf8FromWide(const WideString &wide)
{
    return qmcommon::Utf8FromWide(wide, qmcommon::Unpaired::Keep);
}
using qmcommon::AppendUtf8;

// Reads a caller's NUL-terminated name. False when it has more than
// max_units units (the scan stops there).
bool ReadCallerName(const QMWCHAR *name, WideString &out, size_t max_units = kMaxNameUnits);
// Writes text and its NUL into a caller's area (the caller made sure of room).
void WriteCallerText(QMWCHAR *area, const WideString &text);

// ----------------------------------------------------------- directory

struct Value {
    int32_t error = 0;          // a value that its store could not read: the code of its read
    WideString text;            // syntaxes 1 and 2
    uint32_t number = 0;        // syntax 8; syntax 15 flags
    std::vector<uint8_t> bytes; // syntax 9
    bool has_target = false;    // syntax 15
    bool has_class = false;
    WideString target;
    WideString class_name;
};

struct Attribute {
    WideString name;
    WideString folded;
    uint32_t syntax = 0;
    uint32_t values_per_part = 0; // 0: no limit of its own
    std::vector<Value> values;
};

struct Object {
    WideString name;
    bool partition = false;
    std::vector<Attribute> attributes;
    const Attribute *Find(const WideString &folded_name) const;
};

// A tree of the file store (compact.h).
struct Tree;

struct Directory {
    std::unordered_map<WideString, std::shared_ptr<const Tree>> trees; // by folded name
    // The tree, alive as long as this snapshot is; null when there is none.
    const Tree *Find(const WideString &tree_name) const;
};

// The current snapshot; never null.
std::shared_ptr<const Directory> CurrentDirectory();
// The current snapshot, as the calling thread last saw it unless a newer
// one was published since. Where threads keep their own, it is the thread's
// own reference, good until the thread asks again: reads on many threads
// then never share a reference count.
#if defined(_WIN32)
using HeldDirectory = std::shared_ptr<const Directory>;
#else
using HeldDirectory = const std::shared_ptr<const Directory> &;
#endif
HeldDirectory CurrentDirectoryOfThread();
// Replaces the snapshot; callers hold LoaderMutex().
void PublishDirectory(std::shared_ptr<const Directory> directory);
std::mutex &LoaderMutex();
// Set once anything was loaded successfully.
extern std::atomic<bool> g_loaded_once;
extern std::atomic<uint32_t> g_max_values_per_part;

// Size of one value in the form NextReplyValue writes (0 for a value that
// failed to read).
uint32_t ValueSize(const Attribute &attribute, const Value &value);

// One attribute in the explicit form of a directory file, with its name:
// { "name": N, "syntax": S, "values": [...], "values_per_part": P }. A
// value of the wrong form fails only that value (error DIRSIM_ERR_BAD_VALUE);
// false when the text gives no name and syntax.
bool AttributeFromJson(const std::string &text, Attribute &attribute);
std::string AttributeToJson(const Attribute &attribute);

// Loads QM_DIRECTORY the first time any operation runs, when nothing was
// loaded before.
void LoadEnvironmentOnce();

// The calling thread's last failure text.
void SetLastError(const std::string &text);
// Why the directory itself failed the calling thread (settings, server):
// DirSimLastFailure's text, which is DirSimLastError's too.
void SetLastFailure(const std::string &text);

// ----------------------------------------------------------- faults

struct FaultRule {
    uint32_t ordinal = 0; // 0: every operation
    bool has_object = false;
    bool has_attribute = false;
    bool has_value = false;
    WideString object;    // folded
    WideString attribute; // folded
    uint32_t value = 0;
    int32_t code = 0;
    uint32_t skip = 0;
    uint32_t count = 0;
    std::atomic<uint32_t> matched{0};
};

using FaultList = std::vector<std::shared_ptr<FaultRule>>;

// What a call is about, for matching rules against it.
struct FaultQuery {
    uint32_t ordinal = 0;
    const WideString *object = nullptr;                 // as named or read
    std::vector<const WideString *> attributes;         // any of them matches
    bool has_value = false;
    uint32_t value = 0;                                 // across all parts of the read
};

// 0, or the code of the first rule added that fires on this call.
int32_t CheckFaults(const FaultQuery &query);
int32_t CheckFaults(uint32_t ordinal);
void AddFaultRules(const std::vector<std::shared_ptr<FaultRule>> &rules);

// ------------------------------------------------------------ handles

struct ReadState;

struct ContextSettings {
    uint32_t flags = CONTEXT_FLAGS_CLEAR;
    WideString name_context = u"[Root]";
    WideString tree_name;
};

// What a store keeps for one context (the LDAP store's entry cache); it
// goes with the context.
struct StoreContext {
    virtual ~StoreContext() = default;
};

struct Context {
    int32_t handle = 0;
    // When and on which thread it was opened (the LDAP store's calls).
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    std::thread::id opened_on = std::this_thread::get_id();
    std::mutex mutex;
    ContextSettings settings;
    std::unordered_map<int32_t, std::shared_ptr<ReadState>> reads; // continuations
    std::mutex store_mutex; // guards store_state
    std::unique_ptr<StoreContext> store_state;
};

// One delivered attribute of a reply part.
struct ReplyEntry {
    const Attribute *attribute = nullptr;
    uint32_t first_value = 0; // index of the part's first value within the attribute
    uint32_t count = 0;
};

// One reply part; keeps the object it was read from alive.
struct ReplyPart {
    std::shared_ptr<const Object> object;
    std::vector<ReplyEntry> entries;
};

struct Buffer {
    DirBuffer handle = 0;
    uint32_t size = 0;
    std::mutex mutex;
    std::vector<WideString> request;
    uint32_t request_bytes = 0;
    std::shared_ptr<const ReplyPart> reply;
    size_t next_entry = 0;     // the entry NextReplyAttribute gives next
    bool has_current = false;  // NextReplyAttribute gave an entry
    size_t current_entry = 0;
    uint32_t value_position = 0; // within the current entry
};

struct ReadState {
    std::mutex mutex;
    std::shared_ptr<const Object> object;
    std::vector<const Attribute *> attributes; // requested, in request order
    uint32_t tree_limit = 0;
    size_t attribute_index = 0;
    uint32_t value_index = 0;
};

std::shared_ptr<Context> FindContext(DirContext handle);
// Null when the table is full.
std::shared_ptr<Context> CreateContext();
bool RemoveContext(DirContext handle);
std::shared_ptr<Buffer> FindBuffer(DirBuffer handle);
std::shared_ptr<Buffer> CreateBuffer(uint32_t size);
bool RemoveBuffer(DirBuffer handle);
int32_t NewIterationHandle();

extern std::atomic<uint32_t> g_open_contexts;
uint32_t OpenBuffers();

// The calling thread's slot (its shard of the handle tables, its line of
// the call counters), below kSpreadSlots: threads alive at the same time
// hold different ones while there are no more of them than slots.
constexpr size_t kSpreadSlots = qmcommon::kThreadSlots;
size_t SpreadSlot();

// The LDAP store's counters and switch (control.cpp), and its idle
// connections (none on the Windows build).
extern std::atomic<uint32_t> g_ldap_round_trips;
extern std::atomic<uint32_t> g_ldap_requests;
extern std::atomic<bool> g_ldap_caching;
extern std::atomic<bool> g_ldap_sharing; // entries kept across contexts
extern std::atomic<uint32_t> g_ldap_open_connections;
extern std::atomic<uint32_t> g_ldap_busy_connections;
void CloseIdleLdapConnections();

// ---------------------------------------------------------- operations

// Counts the call, loads QM_DIRECTORY when due and turns any exception
// into a code, so that nothing escapes through the C boundary.
void CountCall(uint32_t ordinal);

template <typename Body>
int32_t RunOperation(uint32_t ordinal, Body body)
{
    CountCall(ordinal);
    try {
        LoadEnvironmentOnce();
        return body();
    } catch (...) {
        return kOutOfMemory;
    }
}

// The absolute name that a caller's name stands for under the context.
WideString ResolveName(const WideString &name, const WideString &name_context);

} // namespace dirwin32

#endif
