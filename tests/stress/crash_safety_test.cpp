// The search-policy cache survives a writer killed at any moment: a child
// process rewrites and deletes both scopes' entries until SIGKILL stops it,
// a hundred times in a row. Afterwards the store opens and is intact, each
// scope holds what the last finished call left or a state that the call in
// progress passes through (the order is taken away, the ceiling written,
// then the order), other keys keep their data, and the next write works. A
// store file damaged on disk gives registry codes, never a crash.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "frame/platform.h"
#include "qmtest.h"
#include "searchpolicy/searchpolicy.h"

namespace {

namespace fs = std::filesystem;

struct ScopeKeys {
    const char *key_path;
    const char *order_value;
    const char *ceiling_value;
};
const ScopeKeys kKeys[3] = {
    {nullptr, nullptr, nullptr},
    {"SOFTWARE\\Orvane\\User Search Policy", "Search Order", "Context Ceiling"},
    {"SOFTWARE\\Orvane\\Quillmast\\Search Policy", "Workstation Search Order",
     "Workstation Context Ceiling"},
};
const char *const kSentinelKey = "SOFTWARE\\Elsewhere\\Untouched";

// One call of the writer's sequence, the same in every process for a given
// number: which scope, a write or a delete, and what a write stores.
struct Operation {
    uint32_t scope;
    bool deletes;
    uint32_t order;
    std::string ceiling; // ASCII, so the same bytes in the store
};

Operation OperationNumber(uint32_t n)
{
    Operation op;
    op.scope = 1 + (n % 2);
    op.deletes = n % 11 == 5;
    // Every byte differs from one call to the next, so a torn value shows.
    op.order = (n * 0x9E3779B1u) | 0x01010101u;
    const size_t lengths[] = {0, 6, 40, 255, 256, 1, 120};
    const size_t length = lengths[n % 7];
    std::string text = "OU=N" + std::to_string(n) + ".O=Corp";
    while (text.size() < length) text.push_back(static_cast<char>('a' + (n + text.size()) % 26));
    text.resize(length);
    op.ceiling = text;
    return op;
}

// What one scope's entry holds, as a reader of the store sees it.
struct Entry {
    bool key = false;
    std::optional<uint32_t> order;
    std::optional<std::string> ceiling;
    bool operator<(const Entry &o) const
    {
        return std::tie(key, order, ceiling) < std::tie(o.key, o.order, o.ceiling);
    }
    bool operator==(const Entry &o) const
    {
        return key == o.key && order == o.order && ceiling == o.ceiling;
    }
};

std::string Describe(const Entry &e)
{
    if (!e.key) return "(no key)";
    char order[16] = "-";
    if (e.order) std::snprintf(order, sizeof order, "%08X", *e.order);
    return std::string("order ") + order + " ceiling " +
           (e.ceiling ? "\"" + e.ceiling->substr(0, 24) + "\" (" +
                            std::to_string(e.ceiling->size()) + ")"
                      : "-");
}

// The states an entry passes through while op runs over `before`.
std::set<Entry> StatesDuring(const Entry &before, const Operation &op)
{
    std::set<Entry> states{before};
    if (op.deletes) {
        states.insert(Entry{});
        return states;
    }
    // The key, then the order taken away, the new ceiling, the new order:
    // never a new order beside an old ceiling.
    Entry created = before;
    created.key = true;
    states.insert(created);
    Entry unordered = created;
    unordered.order.reset();
    states.insert(unordered);
    Entry ceiling = unordered;
    ceiling.ceiling = op.ceiling;
    states.insert(ceiling);
    Entry whole = ceiling;
    whole.order = op.order;
    states.insert(whole);
    return states;
}

Entry After(const Operation &op)
{
    return op.deletes ? Entry{} : Entry{true, op.order, op.ceiling};
}

// Reads one scope's entry through the registry functions: whole values or
// nothing, and a code that says which.
LONG ReadEntryOf(uint32_t scope, Entry *entry)
{
    *entry = Entry{};
    HKEY key;
    LONG code = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeys[scope].key_path, 0, KEY_READ, &key);
    if (code == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (code != ERROR_SUCCESS) return code;
    entry->key = true;
    LONG result = ERROR_SUCCESS;
    DWORD type = 0;
    uint8_t order[8];
    DWORD size = sizeof order;
    code = RegQueryValueExA(key, kKeys[scope].order_value, nullptr, &type, order, &size);
    if (code == ERROR_SUCCESS) {
        if (type != REG_DWORD || size != 4) result = -1;
        uint32_t value;
        std::memcpy(&value, order, 4);
        entry->order = value;
    } else if (code != ERROR_FILE_NOT_FOUND) {
        result = code;
    }
    char ceiling[300];
    size = sizeof ceiling;
    code = RegQueryValueExA(key, kKeys[scope].ceiling_value, nullptr, &type,
                            reinterpret_cast<BYTE *>(ceiling), &size);
    if (code == ERROR_SUCCESS) {
        // The text and its NUL, nothing more and nothing less.
        if (type != REG_SZ || size == 0 || ceiling[size - 1] != 0 || strlen(ceiling) != size - 1)
            result = -2;
        entry->ceiling = std::string(ceiling, size ? size - 1 : 0);
    } else if (code != ERROR_FILE_NOT_FOUND) {
        result = code;
    }
    RegCloseKey(key);
    return result;
}

std::string IntegrityOf(const std::string &path)
{
    sqlite3 *db = nullptr;
    std::string verdict = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            verdict = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        else
            verdict = sqlite3_errmsg(db);
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return verdict;
}

// The child: runs the sequence from `first` on and reports each finished
// call's number through the pipe, until it is killed.
[[noreturn]] void RunWriter(int report, uint32_t first)
{
    for (uint32_t n = first;; ++n) {
        const Operation op = OperationNumber(n);
        int32_t code;
        if (op.deletes) {
            code = QMDeleteSearchPolicy(op.scope);
            if (code == ERROR_FILE_NOT_FOUND) code = 0; // nothing was cached
        } else {
            QmString ceiling(op.ceiling.begin(), op.ceiling.end());
            code = QMWriteSearchPolicy(op.scope, op.order, ceiling.c_str());
        }
        if (code != 0) _exit(10);
        if (write(report, &n, sizeof n) != sizeof n) _exit(11);
    }
}

class CrashSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qm-crash-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        ASSERT_NE(nullptr, mkdtemp(name.data()));
        folder_ = name.data();
        store_ = folder_ + "/registry.sqlite";
        QMWin32SetAnsiCodePage(1252);
        ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    }
    void TearDown() override
    {
        EXPECT_EQ(0u, QMWin32OpenKeys());
        QMWin32SetRegistryPath(nullptr);
        QMWin32SetAnsiCodePage(0);
        std::error_code error;
        fs::remove_all(folder_, error);
    }

    void WriteSentinel()
    {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSentinelKey, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
        const std::string text(3000, 's');
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Data", 0, REG_BINARY,
                                                reinterpret_cast<const BYTE *>(text.data()),
                                                static_cast<DWORD>(text.size())));
        RegCloseKey(key);
    }
    bool SentinelIntact()
    {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSentinelKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        std::vector<BYTE> data(4000);
        DWORD size = static_cast<DWORD>(data.size()), type = 0;
        LONG code = RegQueryValueExA(key, "Data", nullptr, &type, data.data(), &size);
        RegCloseKey(key);
        data.resize(size);
        return code == ERROR_SUCCESS && type == REG_BINARY &&
               data == std::vector<BYTE>(3000, 's');
    }

    std::string folder_;
    std::string store_;
};

TEST_F(CrashSafety, WriterKilledAHundredTimesLeavesWholeEntries)
{
    WriteSentinel();
    const unsigned seed = static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    Entry entries[3];
    uint32_t next = 0;          // the number of the next call of the sequence
    uint32_t finished_total = 0;
    int kills_mid_sequence = 0; // kills that found calls left unreported

    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipe_ends[2];
        ASSERT_EQ(0, pipe(pipe_ends));
        const uint32_t first = next;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipe_ends[0]);
            RunWriter(pipe_ends[1], first);
        }
        close(pipe_ends[1]);

        // Let it finish a few calls, then kill it at a moment of no relation
        // to its calls.
        const int wanted = static_cast<int>(random() % 4);
        const auto delay = std::chrono::microseconds(random() % 4000);
        int64_t last = static_cast<int64_t>(first) - 1;
        auto read_reports = [&](int timeout_ms) {
            pollfd ready{pipe_ends[0], POLLIN, 0};
            while (poll(&ready, 1, timeout_ms) > 0) {
                uint32_t n;
                ssize_t got = read(pipe_ends[0], &n, sizeof n);
                if (got != sizeof n) break;
                EXPECT_EQ(static_cast<uint32_t>(last + 1), n);
                last = n;
                timeout_ms = 0;
            }
        };
        while (last - static_cast<int64_t>(first) + 1 < wanted) {
            pollfd ready{pipe_ends[0], POLLIN, 0};
            ASSERT_EQ(1, poll(&ready, 1, 10000)) << "the writer reports nothing";
            read_reports(0);
        }
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(0, kill(child, SIGKILL));
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer stopped by itself: " << status;
        read_reports(0);
        close(pipe_ends[0]);

        // Every reported call finished; the one after may have run in part.
        for (int64_t n = first; n <= last; ++n) {
            const Operation op = OperationNumber(static_cast<uint32_t>(n));
            entries[op.scope] = After(op);
        }
        finished_total += static_cast<uint32_t>(last - first + 1);
        const uint32_t running = static_cast<uint32_t>(last + 1);
        const Operation in_progress = OperationNumber(running);

        // The first reader after the kill rolls back what the killed call
        // left half done; then the file is whole.
        EXPECT_TRUE(SentinelIntact());
        ASSERT_EQ("ok", IntegrityOf(store_));
        bool running_left_a_trace = false;
        for (uint32_t scope = 1; scope <= 2; ++scope) {
            SCOPED_TRACE("scope " + std::to_string(scope));
            Entry found;
            ASSERT_EQ(ERROR_SUCCESS, ReadEntryOf(scope, &found));
            std::set<Entry> allowed{entries[scope]};
            if (in_progress.scope == scope) allowed = StatesDuring(entries[scope], in_progress);
            std::string described;
            for (const Entry &e : allowed) described += "\n  " + Describe(e);
            ASSERT_TRUE(allowed.count(found))
                << "found " << Describe(found) << ", allowed:" << described;
            if (!(found == entries[scope])) running_left_a_trace = true;
            entries[scope] = found;

            // The library reads it too.
            uint32_t order = 0;
            QMWCHAR ceiling[QM_NAME_UNITS];
            int32_t code = QMReadSearchPolicy(scope, &order, ceiling);
            if (found.key && found.order) EXPECT_EQ(0, code);
            else EXPECT_EQ(ERROR_FILE_NOT_FOUND, code);
        }
        if (running_left_a_trace) ++kills_mid_sequence;
        next = running + 1;

        // The next write works and is read back whole; every fifth round a
        // write of the parent's own stands in the sequence's place.
        if (round % 5 == 4) {
            const uint32_t scope = 1 + static_cast<uint32_t>(round / 5) % 2;
            const uint32_t order = 0x04020104u + static_cast<uint32_t>(round);
            ASSERT_EQ(0, QMWriteSearchPolicy(scope, order, QM_TEXT("O=Corp")));
            entries[scope] = Entry{true, order, std::string("O=Corp")};
            Entry found;
            ASSERT_EQ(ERROR_SUCCESS, ReadEntryOf(scope, &found));
            EXPECT_EQ(Describe(entries[scope]), Describe(found));
        }
        EXPECT_EQ(0u, QMWin32OpenKeys());
    }
    // The kills came while the writer was busy, not only between runs.
    EXPECT_GT(finished_total, 100u);
    std::printf("crash safety: %u finished calls in 100 runs killed, %d kills left the call in"
                " progress visible\n",
                finished_total, kills_mid_sequence);
}

// Damage done to the store file on disk. Offsets and lengths are measured
// from a healthy store of several pages.
struct Damage {
    std::string what;
    std::vector<uint8_t> (*make)(const std::vector<uint8_t> &healthy, size_t arg);
    size_t arg;
};

std::vector<uint8_t> Truncated(const std::vector<uint8_t> &healthy, size_t length)
{
    return std::vector<uint8_t>(healthy.begin(), healthy.begin() + std::min(length, healthy.size()));
}
std::vector<uint8_t> ZeroedPage(const std::vector<uint8_t> &healthy, size_t page)
{
    std::vector<uint8_t> out = healthy;
    for (size_t i = page * 4096; i < std::min(out.size(), (page + 1) * 4096); ++i) out[i] = 0;
    return out;
}
std::vector<uint8_t> ScribbledPage(const std::vector<uint8_t> &healthy, size_t page)
{
    std::vector<uint8_t> out = healthy;
    for (size_t i = page * 4096; i < std::min(out.size(), (page + 1) * 4096); ++i)
        out[i] = static_cast<uint8_t>(i * 131 + 7);
    return out;
}
// 16 bytes of 0xFF at an offset: page headers, cell pointers, lengths.
std::vector<uint8_t> Overwritten(const std::vector<uint8_t> &healthy, size_t offset)
{
    std::vector<uint8_t> out = healthy;
    for (size_t i = offset; i < std::min(out.size(), offset + 16); ++i) out[i] = 0xFF;
    return out;
}

bool IsRegistryCode(int32_t code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_BADDB:
    case ERROR_CANTREAD:
    case ERROR_CANTWRITE:
    case ERROR_REGISTRY_CORRUPT:
    case ERROR_REGISTRY_IO_FAILED:
    case ERROR_KEY_DELETED:
        return true;
    default:
        return false;
    }
}

std::vector<uint8_t> FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

TEST_F(CrashSafety, DamagedStoreFilesGiveRegistryCodes)
{
    // A healthy store: both scopes cached, and enough other keys to fill
    // several pages.
    ASSERT_EQ(0, QMWriteSearchPolicy(1, 0x00040102u, QM_TEXT("OU=East.O=Corp")));
    ASSERT_EQ(0, QMWriteSearchPolicy(2, 0x00020104u, QM_TEXT("O=Corp")));
    for (int i = 0; i < 200; ++i) {
        HKEY key;
        std::string path = "SOFTWARE\\Filler\\Key" + std::to_string(i);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
        std::string value(150, static_cast<char>('a' + i % 26));
        RegSetValueExA(key, "Data", 0, REG_BINARY, reinterpret_cast<const BYTE *>(value.data()),
                       static_cast<DWORD>(value.size()));
        RegCloseKey(key);
    }
    ASSERT_EQ(0, QMWin32SetRegistryPath(nullptr)); // let go of the file
    const std::vector<uint8_t> healthy = FileBytes(store_);
    ASSERT_GE(healthy.size(), 4u * 4096);
    const size_t pages = healthy.size() / 4096;

    std::vector<Damage> damages;
    for (size_t length : {size_t(1), size_t(15), size_t(16), size_t(99), size_t(100), size_t(101),
                          size_t(4095), size_t(4096), size_t(4097), size_t(8192),
                          healthy.size() / 2, healthy.size() - 4096, healthy.size() - 1})
        damages.push_back({"truncated to " + std::to_string(length), Truncated, length});
    for (size_t page = 0; page < pages; ++page) {
        damages.push_back({"page " + std::to_string(page) + " zeroed", ZeroedPage, page});
        damages.push_back({"page " + std::to_string(page) + " scribbled", ScribbledPage, page});
    }
    for (size_t offset : {size_t(0), size_t(16), size_t(18), size_t(24), size_t(28), size_t(32),
                          size_t(40), size_t(44), size_t(52), size_t(56), size_t(92), size_t(96),
                          size_t(100), size_t(105), size_t(108)})
        damages.push_back({"16 bytes at " + std::to_string(offset), Overwritten, offset});
    for (size_t page = 1; page < pages; ++page)
        for (size_t at : {size_t(0), size_t(3), size_t(8), size_t(4000)})
            damages.push_back({"16 bytes at page " + std::to_string(page) + "+" + std::to_string(at),
                               Overwritten, page * 4096 + at});

    int refused = 0;
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.what);
        const std::string path = folder_ + "/damaged.sqlite";
        std::remove((path + "-journal").c_str());
        WriteFileBytes(path, damage.make(healthy, damage.arg));
        QMWin32SetRegistryPath(path.c_str());

        bool any_refused = false;
        for (uint32_t scope = 1; scope <= 2; ++scope) {
            uint32_t order = 0;
            QMWCHAR ceiling[QM_NAME_UNITS + 8];
            for (QMWCHAR &unit : ceiling) unit = 0x5A5A;
            int32_t code = QMReadSearchPolicy(scope, &order, ceiling);
            EXPECT_TRUE(code == 0 || IsRegistryCode(code)) << "read " << code;
            if (code == 0) {
                EXPECT_LE(qm_wcslen(ceiling), QM_MAX_NAME_LENGTH);
                EXPECT_EQ(0x5A5A, ceiling[QM_NAME_UNITS]);
            } else if (code != ERROR_FILE_NOT_FOUND) {
                any_refused = true;
            }
            code = QMWriteSearchPolicy(scope, 0x00010204u, QM_TEXT("OU=Written.O=Corp"));
            EXPECT_TRUE(code == 0 || IsRegistryCode(code)) << "write " << code;
            if (code != 0) any_refused = true;
            code = QMDeleteSearchPolicy(scope);
            EXPECT_TRUE(code == 0 || IsRegistryCode(code)) << "delete " << code;
        }
        EXPECT_EQ(0u, QMWin32OpenKeys());
        if (any_refused) ++refused;
    }
    // A store cut short or with a broken header is refused, not taken for an
    // empty one.
    EXPECT_GT(refused, static_cast<int>(damages.size() / 4));
    std::printf("damaged stores: %zu kinds of damage, %d refused by some call\n", damages.size(),
                refused);

    // The healthy store, untouched by any of it, still answers.
    ASSERT_EQ(0, QMWin32SetRegistryPath(store_.c_str()));
    uint32_t order = 0;
    QMWCHAR ceiling[QM_NAME_UNITS];
    EXPECT_EQ(0, QMReadSearchPolicy(1, &order, ceiling));
    EXPECT_EQ(0x00040102u, order);
}

// A journal left behind by a killed writer that is itself damaged: the
// store is still read and written, or refused with a registry code.
TEST_F(CrashSafety, DamagedJournalBesideTheStore)
{
    ASSERT_EQ(0, QMWriteSearchPolicy(2, 0x00020104u, QM_TEXT("O=Corp")));
    ASSERT_EQ(0, QMWin32SetRegistryPath(nullptr));
    const std::vector<uint8_t> healthy = FileBytes(store_);
    std::vector<std::vector<uint8_t>> journals;
    journals.push_back(std::vector<uint8_t>(512, 0xFF));
    journals.push_back(std::vector<uint8_t>(healthy.begin(), healthy.end()));
    // A journal header that claims pages it does not hold.
    std::vector<uint8_t> header = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    header.resize(28, 0);
    header[11] = 5;    // page count
    header[19] = 1;    // initial size
    header[22] = 0x02; // sector size 512
    header[26] = 0x10; // page size 4096
    header.resize(512 + 4 + 4096 + 4, 0x33);
    journals.push_back(header);
    for (size_t j = 0; j < journals.size(); ++j) {
        SCOPED_TRACE("journal " + std::to_string(j));
        WriteFileBytes(store_, healthy);
        WriteFileBytes(store_ + "-journal", journals[j]);
        QMWin32SetRegistryPath(store_.c_str());
        uint32_t order = 0;
        QMWCHAR ceiling[QM_NAME_UNITS];
        int32_t code = QMReadSearchPolicy(2, &order, ceiling);
        EXPECT_TRUE(code == 0 || IsRegistryCode(code)) << code;
        code = QMWriteSearchPolicy(2, 0x00000001u, QM_TEXT(""));
        EXPECT_TRUE(code == 0 || IsRegistryCode(code)) << code;
        EXPECT_EQ(0u, QMWin32OpenKeys());
        QMWin32SetRegistryPath(nullptr);
        std::remove((store_ + "-journal").c_str());
    }
    QMWin32SetRegistryPath(store_.c_str());
}

} // namespace
