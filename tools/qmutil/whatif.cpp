// What-if runs: the lookups read a private copy of the search-policy cache
// that holds the given search order and ceiling.
//
// Linux: the copy is a copy of the registry stand-in's store (SQLite's
// online backup, one read transaction, so a writer meanwhile cannot tear
// it) in a private folder, chosen with QMWin32SetRegistryPath; the store
// itself is only read. Windows: HKEY_LOCAL_MACHINE is mapped for this
// process (RegOverridePredefKey) onto a private volatile key under
// HKEY_CURRENT_USER into which the cache's keys are copied; the real keys
// are only read.
#include "whatif.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cache_registry.h"
#include "explain.h"
#if !defined(_WIN32)
#include "qmwin32.h"
#endif

namespace qmtool {

namespace {

// Each digit fills one byte of the 32-bit order, so four is the most the value can hold.
constexpr size_t kMostOrderDigits = 4;

// Returns null for a character that is no step. ParseSearchOrderDigits relies on this to refuse
// the character before it computes a shift from it.
const char *StepOfDigit(char digit)
{
    switch (digit) {
    case '0': return "the object";
    case '1': return "its groups";
    case '2': return "its containers";
    default: return nullptr;
    }
}

// Leaves out the "none" entries of SearchOrderSteps and never returns an empty text, because Line
// puts the result in the middle of a sentence.
std::string StepsText(uint32_t order)
{
    std::string text;
    for (const std::string &step : SearchOrderSteps(order)) {
        if (step == "none") continue;
        if (!text.empty()) text += ", ";
        text += step;
    }
    return text.empty() ? "no step" : text;
}

// The ceiling in the system's ANSI code page, with its NUL, as the cache
// stores it; a usage error when the cache cannot hold it.
std::vector<uint8_t> AnsiCeiling(const WideText &wide)
{
    // Room for four bytes per UTF-16 unit and for the NUL, plus four spare. The length -1 in the
    // calls below makes the conversion include the NUL, so `written` counts it too.
    std::vector<char> bytes(4 * (wide.size() + 1) + 4);
    BOOL used_default = FALSE;
    int written = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, bytes.data(),
                                      static_cast<int>(bytes.size()), nullptr, &used_default);
    // UTF-8 (65001) takes no default character and holds every character.
    if (written <= 0 && GetLastError() == ERROR_INVALID_PARAMETER) {
        // The second call does not report on default characters, so the flag is cleared for the
        // check below, which runs whichever call converted the name.
        used_default = FALSE;
        written = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, bytes.data(),
                                      static_cast<int>(bytes.size()), nullptr, nullptr);
    }
    if (written <= 0)
        throw UsageError("--ceiling cannot be converted into the ANSI code page of the cache");
    if (used_default)
        throw UsageError("--ceiling holds a character that the ANSI code page of the cache "
                         "cannot hold");
    // Both sides count the NUL; the message takes one off each. A name of five single-byte
    // characters gives `written` 6 and counts as 5 bytes.
    if (static_cast<size_t>(written) > QM_CEILING_ANSI_BYTES)
        throw UsageError("--ceiling needs " + std::to_string(written - 1) +
                         " bytes in the ANSI code page; the cache holds at most " +
                         std::to_string(QM_CEILING_ANSI_BYTES - 1));
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + written);
}

// Writes the given parts into the scope's entry of the registry that the
// calls use now (the copy).
LONG WriteEntry(uint32_t scope, const uint32_t *order, const std::vector<uint8_t> *ceiling)
{
    // A null part is not written and keeps the value that the copy already holds. Call this only
    // after MakeCopy: until then HKEY_LOCAL_MACHINE still leads to the real cache.
    const SearchPolicyKeys keys = SearchPolicyKeysOf(scope);
    HKEY key;
#if defined(_WIN32)
    // Windows refuses a lasting subkey below a volatile key, and the private key that stands in
    // for HKEY_LOCAL_MACHINE is volatile.
    const DWORD options = REG_OPTION_VOLATILE;
#else
    const DWORD options = REG_OPTION_NON_VOLATILE;
#endif
    LONG code = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keys.key_path, 0, nullptr, options,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (code != ERROR_SUCCESS) return code;
    if (order != nullptr)
        code = RegSetValueExA(key, keys.order_value, 0, REG_DWORD,
                              reinterpret_cast<const BYTE *>(order), sizeof *order);
    // The ceiling is tried only when the order was written or not wanted, so `code` keeps the
    // first failure. The key is closed in either case.
    if (code == ERROR_SUCCESS && ceiling != nullptr)
        code = RegSetValueExA(key, keys.ceiling_value, 0, REG_SZ, ceiling->data(),
                              static_cast<DWORD>(ceiling->size()));
    RegCloseKey(key);
    return code;
}

#if defined(_WIN32)
// The keys of both scopes' entries (qmutil.h's names) and every key above
// them, below the private key, deepest first, so that they can be removed
// in this order.
std::vector<std::string> PrivateKeys()
{
    // Each path is cut at its last backslash until nothing is left: A\B\C yields A\B\C, A\B and A.
    // Parents that both scopes share are entered once.
    std::vector<std::string> keys;
    for (uint32_t scope : {SEARCH_SCOPE_WORKSTATION, SEARCH_SCOPE_USER})
        for (std::string path = SearchPolicyKeysOf(scope).key_path; !path.empty();
             path = path.find('\\') == std::string::npos ? "" : path.substr(0, path.rfind('\\')))
            if (std::find(keys.begin(), keys.end(), path) == keys.end()) keys.push_back(path);
    // More backslashes mean a deeper key. The order matters to RemoveCopy, since RegDeleteKeyA
    // does not delete a key that still has subkeys.
    std::stable_sort(keys.begin(), keys.end(), [](const std::string &a, const std::string &b) {
        return std::count(a.begin(), a.end(), '\\') > std::count(b.begin(), b.end(), '\\');
    });
    return keys;
}

// Copies one value of the real key into the private one, as it is stored.
void CopyValue(HKEY from, HKEY to, const char *name)
{
    // The first query asks only for the size, the second fetches the data. A value that is missing
    // or cannot be read is left out of the copy without an error, and the lookup then sees it as
    // not cached.
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(from, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return;
    // The extra byte keeps data() a real buffer for a value of size zero; a null pointer would
    // make the second query fetch only the size again.
    std::vector<BYTE> data(size + 1);
    if (RegQueryValueExA(from, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return;
    RegSetValueExA(to, name, 0, type, data.data(), size);
}
#endif

} // namespace

// Digit n sets bit n of its byte, and the first digit goes into the lowest byte. For 210 the bytes
// are 4, 2 and 1, which gives 0x00010204. Unused high bytes stay zero and end the order. A
// repeated digit is accepted.
uint32_t ParseSearchOrderDigits(const std::string &digits)
{
    const std::string rule =
        "--search-order takes one to four digits, each 0 (the object), 1 (its groups) or 2 "
        "(its containers), such as 210";
    if (digits.empty()) throw UsageError(rule + "; it was given none");
    // Checked before the loop, which shifts by 8 * i: with four digits the largest shift is 24,
    // and a fifth would shift past the 32 bits.
    if (digits.size() > kMostOrderDigits)
        throw UsageError(rule + ", not " + std::to_string(digits.size()) + " digits (\"" +
                         digits + "\")");
    uint32_t order = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (StepOfDigit(digits[i]) == nullptr)
            throw UsageError(rule + ", not \"" + digits + "\"");
        order |= (1u << (digits[i] - '0')) << (8 * i);
    }
    return order;
}

// Reads the bytes from the lowest up and stops at the first one with no known step, so 0x00010204
// comes back as 210 and 0 as an empty text. A cached byte may have several bits set; then the
// first test that matches decides the digit.
std::string SearchOrderDigits(uint32_t order)
{
    std::string digits;
    for (int i = 0; i < 4; ++i) {
        const uint8_t step = static_cast<uint8_t>(order >> (8 * i));
        if (step & SEARCH_STEP_OBJECT) digits += '0';
        else if (step & SEARCH_STEP_GROUPS) digits += '1';
        else if (step & SEARCH_STEP_CONTAINERS) digits += '2';
        else break;
    }
    return digits;
}

// Only checks and stores the options, so a wrong command line is refused before any copy exists.
// Start makes the copy when the first scope is prepared.
WhatIfCache::WhatIfCache(const ParsedArguments &arguments)
{
    has_order_ = arguments.Has("--search-order");
    has_ceiling_ = arguments.Has("--ceiling");
    active_ = has_order_ || has_ceiling_;
    // Without either option the lookups use the chosen registry directly, and Start, Line and
    // Write do nothing. An active run does not call ChooseRegistry; it handles --registry itself
    // below.
    if (!active_) {
        ChooseRegistry(arguments);
        return;
    }
    if (has_order_) {
        order_digits_ = arguments.Value("--search-order");
        order_ = ParseSearchOrderDigits(order_digits_);
    }
    if (has_ceiling_) {
        ceiling_ = arguments.Value("--ceiling");
        if (ceiling_.empty()) throw UsageError("--ceiling needs a name (\"[Root]\" sets no limit)");
        const WideText wide = WideFromUtf8(ceiling_, "--ceiling");
        // QM_NAME_UNITS includes the terminating NUL, hence one less here. This limit counts
        // UTF-16 units; AnsiCeiling then applies the separate limit in bytes.
        if (wide.size() > QM_NAME_UNITS - 1)
            throw UsageError("--ceiling is at most " + std::to_string(QM_NAME_UNITS - 1) +
                             " characters (UTF-16 units), not " + std::to_string(wide.size()));
        ceiling_ansi_ = AnsiCeiling(wide);
    }
    trace_ = arguments.Has("--trace");
#if defined(_WIN32)
    if (arguments.Has("--registry"))
        throw UsageError("--registry chooses the stand-in's store; this build uses the "
                         "Windows registry");
#else
    if (arguments.Has("--registry")) {
        real_store_ = arguments.Value("--registry");
        if (real_store_.empty()) throw UsageError("--registry needs a file");
    }
#endif
}

WhatIfCache::~WhatIfCache()
{
    RemoveCopy();
}

#if defined(_WIN32)

// The steps must keep their order: make the private keys, copy the real values, and map
// HKEY_LOCAL_MACHINE last. Once it is mapped, that name no longer reaches the real keys in this
// process.
void WhatIfCache::MakeCopy()
{
    // A volatile key of this process's own; it cannot outlive the session
    // even when the process is killed before it removes it.
    private_name_ = "Software\\Orvane QMUTIL what-if " + std::to_string(GetCurrentProcessId()) +
                    "-" + std::to_string(GetTickCount());
    HKEY root;
    DWORD disposition = 0;
    LONG code = RegCreateKeyExA(HKEY_CURRENT_USER, private_name_.c_str(), 0, nullptr,
                                REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &root, &disposition);
    if (code != ERROR_SUCCESS)
        throw ToolError("what-if: cannot make a private registry key: " + ResultText(code));
    // Recorded before the steps that can still throw, so that RemoveCopy closes the key and undoes
    // the work when one of them does.
    private_key_ = root;
    copied_ = true;
    if (disposition != REG_CREATED_NEW_KEY)
        throw ToolError("what-if: the private registry key HKEY_CURRENT_USER\\" + private_name_ +
                        " exists already");
    // Both scopes' keys, each made whether or not the real one exists, so
    // that a discovery into the copy finds its key to write.
    for (const std::string &path : PrivateKeys()) {
        HKEY made;
        code = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, &made, nullptr);
        if (code != ERROR_SUCCESS)
            throw ToolError("what-if: cannot make the private registry key: " + ResultText(code));
        RegCloseKey(made);
    }
    // A scope without a real key is skipped; its private key stays empty and reads as nothing
    // cached.
    for (uint32_t scope : {SEARCH_SCOPE_USER, SEARCH_SCOPE_WORKSTATION}) {
        const SearchPolicyKeys keys = SearchPolicyKeysOf(scope);
        HKEY real;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keys.key_path, 0, KEY_READ, &real) != ERROR_SUCCESS)
            continue;
        HKEY copy;
        if (RegOpenKeyExA(root, keys.key_path, 0, KEY_ALL_ACCESS, &copy) == ERROR_SUCCESS) {
            CopyValue(real, copy, keys.order_value);
            CopyValue(real, copy, keys.ceiling_value);
            RegCloseKey(copy);
        }
        RegCloseKey(real);
    }
    code = RegOverridePredefKey(HKEY_LOCAL_MACHINE, root);
    if (code != ERROR_SUCCESS)
        throw ToolError("what-if: HKEY_LOCAL_MACHINE cannot be mapped onto a private key (" +
                        ResultText(code) + "); nothing was looked up");
}

void WhatIfCache::RemoveCopy()
{
    // Makes a second call harmless, and a call when no copy was made.
    if (!copied_) return;
    copied_ = false;
    // The mapping goes first, so that HKEY_LOCAL_MACHINE no longer leads to the keys deleted next.
    // Those are reached through the private handle, and the private key itself is deleted by name
    // once it is empty.
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    HKEY root = static_cast<HKEY>(private_key_);
    for (const std::string &path : PrivateKeys()) RegDeleteKeyA(root, path.c_str());
    RegCloseKey(root);
    private_key_ = nullptr;
    RegDeleteKeyA(HKEY_CURRENT_USER, private_name_.c_str());
}

#else

PrivateRegistryStore::PrivateRegistryStore(const std::string &purpose, const std::string *copy_of,
                                           const std::string *back_to)
    : purpose_(purpose), back_to_none_(back_to == nullptr), back_to_(back_to ? *back_to : "")
{
    const char *temporary = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored in favour of /tmp.
    std::string pattern = std::string(temporary && *temporary == '/' ? temporary : "/tmp") +
                          "/qmutil-" + purpose + "-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with its
    // NUL. The folder it makes is open to this user only.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (mkdtemp(name.data()) == nullptr)
        throw ToolError(purpose + ": cannot make a private folder for a registry store (" + pattern + ")");
    folder_ = name.data();
    path_ = folder_ + "/registry.sqlite";
    if (copy_of != nullptr) {
        const int32_t code = QMWin32CopyRegistry(copy_of->empty() ? nullptr : copy_of->c_str(), path_.c_str());
        // No store yet: the copy starts empty.
        if (code != 0 && code != ERROR_FILE_NOT_FOUND) {
            RemoveFolder();
            throw ToolError(purpose + ": the registry store " +
                            (copy_of->empty() ? std::string("of the stand-in") : *copy_of) +
                            " cannot be copied: " + ResultText(code));
        }
    }
    if (QMWin32SetRegistryPath(path_.c_str()) != 0) {
        SwitchBack();
        RemoveFolder();
        throw ToolError(purpose + ": the private registry store cannot be opened");
    }
}

PrivateRegistryStore::~PrivateRegistryStore()
{
    SwitchBack();
    RemoveFolder();
}

void PrivateRegistryStore::SwitchBack() const
{
    // With no store to go back to, the calls go to a path that can never be
    // made: nothing afterwards reads or writes a cache.
    QMWin32SetRegistryPath(back_to_none_ ? "/dev/null/no-registry.sqlite"
                           : back_to_.empty() ? nullptr : back_to_.c_str());
}

void PrivateRegistryStore::RemoveFolder() const
{
    // The suffixes are those of SQLite's side files. Failures of unlink are ignored because a file
    // may not exist; rmdir succeeds only on an empty folder, so it shows whether something was
    // left. It is reported, not thrown, since the destructor calls this.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) unlink((path_ + suffix).c_str());
    if (rmdir(folder_.c_str()) != 0)
        PrintError("qmutil: %s: cannot remove the private folder %s\n", purpose_.c_str(),
                     folder_.c_str());
}

void WhatIfCache::MakeCopy()
{
    // With back_to null, registry calls made after the copy is gone reach no store, not even the
    // real one. If the constructor throws, copied_ stays unset.
    copy_ = std::make_unique<PrivateRegistryStore>("what-if", &real_store_, nullptr);
    copied_ = true;
}

void WhatIfCache::RemoveCopy()
{
    copy_.reset();
    copied_ = false;
}

#endif

// Call this for a scope before its lookups run. The first call makes the copy and later ones share
// it, so a run over both scopes keeps both prepared entries.
void WhatIfCache::Start(const std::string &tree, uint32_t scope, const std::string &object)
{
    if (!active_) return;
    if (!copied_) MakeCopy();

    Prepared prepared;
    prepared.scope = scope;
    prepared.order_from = prepared.ceiling_from = "cache";
    CachedSearchPolicy cached = LookupReading(ReadStoredEntry(scope));
    // Discovery is needed only when the cache is unusable and a part is missing. With both options
    // given, WriteEntry supplies the whole entry.
    if (cached.code != 0 && !(has_order_ && has_ceiling_)) {
        // Nothing usable cached: the lookup would discover the search
        // policy first, so the part not given is the discovered one.
        const WideText wide_tree = WideFromUtf8(tree, "the tree name");
        const WideText wide_object = WideFromUtf8(object, "OBJECT");
        {
            // The block limits the capture to the discovery, so the trace of the later lookups is
            // not caught by it.
            TraceCapture quiet(trace_);
            QMCacheSearchPolicy(wide_tree.c_str(), scope, wide_object.c_str());
        }
        prepared.order_from = prepared.ceiling_from = "discovered";
    }
    // Written after the discovery, which fills in the entry and would otherwise replace the given
    // parts. With only --search-order, the ceiling stays as cached or discovered.
    const LONG code = WriteEntry(scope, has_order_ ? &order_ : nullptr,
                                 has_ceiling_ ? &ceiling_ansi_ : nullptr);
    if (code != ERROR_SUCCESS)
        throw ToolError("what-if: the copy of the cache cannot be written: " + ResultText(code));
    // Read back from the copy so that Line and Write report what the lookups will find. It also
    // catches a discovery that left no usable entry, as the result of that call is not looked at.
    cached = LookupReading(ReadStoredEntry(scope));
    if (cached.code != 0)
        throw ToolError("what-if: the copy of the cache cannot be read: " + ResultText(cached.code));
    if (has_order_) prepared.order_from = "option";
    if (has_ceiling_) prepared.ceiling_from = "option";
    prepared.order = cached.order;
    prepared.ceiling = cached.ceiling;
    prepared_.push_back(prepared);
}

std::string WhatIfCache::Line() const
{
    if (!active_) return "";
    // No scope has been prepared yet, so there is no order or ceiling to name.
    if (prepared_.empty()) return "what-if: a private copy of the cache; the cache itself is not written";
    std::string line = "what-if:";
    for (const Prepared &prepared : prepared_) {
        auto from = [](const std::string &source) {
            return source == "option" ? std::string("given")
                                      : source == "cache" ? std::string("as cached")
                                                          : std::string("as discovered");
        };
        // Folded only for the comparison, so that "[Root]" in any case counts as no limit. The
        // text shows the ceiling as it is stored.
        std::string folded = prepared.ceiling;
        for (char &c : folded)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool no_limit = folded.empty() || folded == "[root]";
        // The line ends in a colon only before the first scope, and in a closing bracket after
        // each one, which selects the blank or the semicolon. A scope may read "(21, given) and no
        // ceiling (as cached)".
        line += std::string(line.back() == ':' ? " " : "; ") + ScopeName(prepared.scope) +
                " scope searched with the order " + StepsText(prepared.order) + " (" +
                SearchOrderDigits(prepared.order) + ", " + from(prepared.order_from) +
                ") and " + (no_limit ? std::string("no ceiling") : "the ceiling " + prepared.ceiling) +
                " (" + from(prepared.ceiling_from) + ")";
    }
    line += ", from a private copy of the cache; the cache itself is not written";
    return line;
}

void WhatIfCache::Write(Json &json) const
{
    if (!active_) return;
    Json &what_if = json["what_if"] = {{"what_if", true}, {"cache_written", false}};
    // An option that was not given is written as null, so a reader can tell it from a given value
    // and the member is there in every what-if run.
    what_if["search_order_option"] = has_order_ ? Json(order_digits_) : Json();
    what_if["ceiling_option"] = has_ceiling_ ? Json(ceiling_) : Json();
    // Taken after the other members are in place: an ordered_json object keeps its members in a
    // vector, so adding one to what_if later could leave this reference dangling.
    Json &scopes = what_if["scopes"] = Json::array();
    // One element for each Start call, in call order. Unlike StepsText, the steps here keep their
    // "none" entries.
    for (const Prepared &prepared : prepared_)
        scopes.push_back({{"scope", ScopeName(prepared.scope)},
                          {"search_order", {{"digits", SearchOrderDigits(prepared.order)},
                                            {"steps", SearchOrderSteps(prepared.order)},
                                            {"from", prepared.order_from}}},
                          {"ceiling", {{"name", prepared.ceiling}, {"from", prepared.ceiling_from}}}});
}

} // namespace qmtool
