// A tree's load record on its server: the lock of its loads, its
// generation and the journal of an unfinished load.
//
// Why on the server: the LDAP servers offer no transaction over several
// entries (where they do, not the same one), and a load is killed or its
// machine dies as easily as the server goes away; an undo kept in memory
// dies with it, and another process, on another machine, must be able to
// finish it. So before a load changes anything its record holds:
//
//   - the lock, taken with one atomic step: adding the record (a second add
//     fails with alreadyExists) or, once it is there, one modify that
//     deletes the value "qmutil-lock free" and adds the holder's own lock
//     value (a second such modify fails with noSuchAttribute). The value
//     names the holder (host, boot, PID namespace, PID, a nonce) and the
//     end of its lease; a holder renews the lease while it loads. A lock
//     whose lease has ended, or whose holder is a process of this machine
//     that is no more, is taken over with the same compare-and-swap modify.
//   - the journal, written below the record before the first change: the
//     undo of every change the load is about to make, and every entry it
//     may change as it was before (or that it was absent). The record
//     names the journal ("qmutil-journal NONCE PARTS") while it holds.
//
// The load ends with one modify of the record: the lock freed, the
// journal's name dropped and, when the load changed the tree, the
// generation moved on. That modify is the moment the tree goes from old to
// new. Whoever takes over a lock whose holder is gone first rolls its
// journal back (the undo steps in reverse), then drops it.
//
// Readers read the record with every round of reads (the same round trip)
// and see an unfinished load's entries as the journal says they were: the
// old tree until the load's last modify, the new one after it. A call
// that began before a load and still reads when the load has ended keeps
// the journal it saw; a generation that moved on by more than the
// journals the call saw (a whole load between two of its rounds) fails
// the call rather than give a mix.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "ldap_internal.h"

namespace dirwin32::ldap {

namespace {

using json = nlohmann::json;

constexpr char kLockPrefix[] = "qmutil-lock ";
constexpr char kFree[] = "qmutil-lock free";
constexpr char kGenerationPrefix[] = "qmutil-generation ";
constexpr char kJournalPrefix[] = "qmutil-journal ";
constexpr char kRecordPrefix[] = "qmutil load of ";
// The most bytes of journal values in one entry: well below the size of a
// request that servers take (slapd: 4 MB by default).
constexpr size_t kJournalPartBytes = 1u << 20;

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string &bytes)
{
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(kAlphabet[(bits >> count) & 0x3F]);
        }
    }
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

bool FromBase64(const std::string &text, std::string &out)
{
    out.clear();
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const char *at = std::strchr(kAlphabet, c);
        if (!at || !*at) return false;
        bits = (bits << 6) | static_cast<uint32_t>(at - kAlphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return true;
}

using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

json AttributesJson(const Attributes &attributes)
{
    json out = json::array();
    for (const auto &[type, values] : attributes) {
        json list = json::array();
        for (const std::string &value : values) list.push_back(Base64(value));
        out.push_back(json::array({type, list}));
    }
    return out;
}

bool AttributesOfJson(const json &node, Attributes &attributes)
{
    if (!node.is_array()) return false;
    for (const json &pair : node) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_array()) return false;
        auto &[type, values] = attributes.emplace_back();
        type = pair[0].get<std::string>();
        for (const json &value : pair[1]) {
            if (!value.is_string() || !FromBase64(value.get<std::string>(), values.emplace_back())) return false;
        }
    }
    return true;
}

json StepJson(const UndoStep &step)
{
    json node = json::object();
    node["k"] = static_cast<int>(step.kind);
    node["d"] = Base64(step.dn);
    if (!step.member.empty()) node["m"] = Base64(step.member);
    if (!step.written.empty()) node["w"] = step.written;
    if (!step.before.empty()) node["b"] = AttributesJson(step.before);
    return node;
}

bool StepOfJson(const json &node, UndoStep &step)
{
    if (!node.is_object() || !node.contains("k") || !node["k"].is_number_integer() || !node.contains("d"))
        return false;
    const int kind = node["k"].get<int>();
    if (kind < UndoStep::kDelete || kind > UndoStep::kAddMember) return false;
    step.kind = static_cast<UndoStep::Kind>(kind);
    if (!node["d"].is_string() || !FromBase64(node["d"].get<std::string>(), step.dn)) return false;
    if (node.contains("m") && (!node["m"].is_string() || !FromBase64(node["m"].get<std::string>(), step.member)))
        return false;
    if (node.contains("w")) {
        if (!node["w"].is_array()) return false;
        for (const json &name : node["w"]) {
            if (!name.is_string()) return false;
            step.written.push_back(name.get<std::string>());
        }
    }
    return !node.contains("b") || AttributesOfJson(node["b"], step.before);
}

std::string FirstLine(const char *path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Who holds a lock, and until when (seconds since 1970).
struct Holder {
    std::string host, boot, pid_space, nonce;
    long pid = 0;
    long long until = 0;
};

Holder Me(const std::string &nonce, int lease_seconds)
{
    Holder me;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) me.host = host;
    me.boot = FirstLine("/proc/sys/kernel/random/boot_id");
    char space[128] = {};
    if (readlink("/proc/self/ns/pid", space, sizeof space - 1) > 0) me.pid_space = space;
    me.pid = static_cast<long>(getpid());
    me.nonce = nonce;
    me.until = static_cast<long long>(std::time(nullptr)) + lease_seconds;
    return me;
}

std::string LockValue(const Holder &holder)
{
    json node = {{"host", holder.host}, {"boot", holder.boot}, {"pidns", holder.pid_space},
                 {"pid", holder.pid},   {"nonce", holder.nonce}, {"until", holder.until}};
    return kLockPrefix + node.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ParseLock(const std::string &value, Holder &holder)
{
    if (value.rfind(kLockPrefix, 0) != 0 || value == kFree) return false;
    const json node = json::parse(value.substr(sizeof kLockPrefix - 1), nullptr, false);
    if (!node.is_object()) return false;
    holder.host = node.value("host", std::string());
    holder.boot = node.value("boot", std::string());
    holder.pid_space = node.value("pidns", std::string());
    holder.nonce = node.value("nonce", std::string());
    holder.pid = node.value("pid", 0L);
    holder.until = node.value("until", 0LL);
    return true;
}

std::string HolderText(const Holder &holder)
{
    return "process " + std::to_string(holder.pid) + " on " + (holder.host.empty() ? "?" : holder.host);
}

// A holder that can no longer finish: its lease has ended, or it was a
// process of this machine (same boot, same PID namespace) that is gone.
// A process of this store whose own load could not free the record is
// gone too: loads of one process follow one another.
bool Gone(const Holder &holder)
{
    if (holder.until < static_cast<long long>(std::time(nullptr))) return true;
    const Holder me = Me(std::string(), 0);
    if (holder.host != me.host || holder.boot != me.boot || holder.pid_space != me.pid_space || me.boot.empty())
        return false;
    if (holder.pid == me.pid) return true;
    return holder.pid > 0 && holder.pid <= INT_MAX && kill(static_cast<pid_t>(holder.pid), 0) != 0 &&
           errno == ESRCH;
}

std::string NewNonce()
{
    std::random_device device;
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device() ^
                              static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

// The record as the server holds it.
struct RecordState {
    bool present = false;
    bool classes_ok = false; // it has the class that holds qmAttribute
    bool tree_class = false; // it is a tree's entry of QMUTIL's
    std::vector<std::string> values; // qmAttribute
    std::string lock;
    uint64_t generation = 0;
    std::string journal; // "NONCE PARTS"; empty: none
};

void ParseRecord(const EntryText &entry, RecordState &state)
{
    state.present = true;
    state.classes_ok = entry.HasObjectClass("qmAttributes");
    state.tree_class = entry.HasObjectClass("qmTree");
    if (const std::vector<std::string> *values = entry.Values("qmAttribute")) state.values = *values;
    for (const std::string &value : state.values) {
        if (value.rfind(kLockPrefix, 0) == 0) state.lock = value;
        else if (value.rfind(kGenerationPrefix, 0) == 0)
            state.generation = std::strtoull(value.c_str() + sizeof kGenerationPrefix - 1, nullptr, 10);
        else if (value.rfind(kJournalPrefix, 0) == 0) state.journal = value.substr(sizeof kJournalPrefix - 1);
    }
}

std::string GenerationValue(uint64_t generation)
{
    return kGenerationPrefix + std::to_string(generation);
}

std::string JournalDn(const std::string &record_dn, const std::string &nonce, size_t part)
{
    return "qmName=" + EscapeDnValue("journal " + nonce + " " + std::to_string(part)) + "," + record_dn;
}

int32_t RunOne(const Settings &settings, size_t server, Request &request, std::string &problem)
{
    std::vector<Request> batch(1);
    batch[0] = std::move(request);
    const int32_t code = RunBatch(settings, server, settings.has_admin, batch, problem);
    request = std::move(batch[0]);
    return code;
}

int32_t ReadRecord(const Settings &settings, size_t server, const std::string &dn, RecordState &state,
                   std::string &problem)
{
    state = RecordState();
    Request read = LoadRecordRead(dn);
    if (int32_t code = RunOne(settings, server, read, problem)) return code;
    if (read.result == LDAP_NO_SUCH_OBJECT) return 0;
    if (read.result != LDAP_SUCCESS) {
        problem = dn + ": " + ldap_err2string(read.result);
        return DIRSIM_ERR_LOAD;
    }
    if (read.has_entry) ParseRecord(read.entry, state);
    return 0;
}

// A modify of the record that holds only while `expected` is its lock
// value: deletes it, then makes the changes. The LDAP result, or -1 when
// the server could not be reached.
int SwapRecord(const Settings &settings, size_t server, const std::string &dn, const std::string &expected,
               const std::vector<std::pair<int, std::vector<std::string>>> &changes, std::string &problem)
{
    ModList mods;
    mods.Add(LDAP_MOD_DELETE, "qmAttribute", {expected});
    for (const auto &[operation, values] : changes) mods.Add(operation, "qmAttribute", values);
    Request request;
    request.kind = Request::kModify;
    request.dn = dn;
    request.mods = mods.Get();
    if (RunOne(settings, server, request, problem) != 0) return -1;
    return request.result;
}

// The journal of a load (all its parts): undo batches and the entries
// before; false when a part is missing or does not read.
bool ReadJournal(const Settings &settings, const std::vector<size_t> &servers,
                 std::chrono::steady_clock::time_point deadline, bool call, const std::string &record_dn,
                 const std::string &journal, std::vector<UndoBatch> *undo,
                 std::unordered_map<std::string, std::optional<EntryText>> *before, std::string &problem)
{
    const size_t blank = journal.find(' ');
    if (blank == std::string::npos) return false;
    const std::string nonce = journal.substr(0, blank);
    const size_t parts = std::strtoul(journal.c_str() + blank + 1, nullptr, 10);
    if (parts == 0 || parts > 100000) return false;
    std::vector<Request> reads;
    for (size_t part = 0; part < parts; ++part) reads.push_back(LoadRecordRead(JournalDn(record_dn, nonce, part)));
    const int32_t code = call ? RunCallBatch(settings, servers, deadline, reads, problem)
                              : RunBatch(settings, servers[0], settings.has_admin, reads, problem);
    if (code != 0) return false;
    std::vector<std::pair<size_t, UndoBatch>> batches;
    for (const Request &read : reads) {
        if (read.result != LDAP_SUCCESS || !read.has_entry) {
            problem = read.dn + ": the journal is missing";
            return false;
        }
        const std::vector<std::string> *values = read.entry.Values("qmAttribute");
        if (!values) continue;
        for (const std::string &value : *values) {
            const json node = json::parse(value, nullptr, false);
            if (!node.is_object()) {
                problem = read.dn + ": a journal value does not read";
                return false;
            }
            if (node.contains("s") && undo) {
                const size_t batch = node.value("b", static_cast<size_t>(0));
                UndoStep step;
                if (!StepOfJson(node["s"], step)) {
                    problem = read.dn + ": a journal step does not read";
                    return false;
                }
                if (undo->size() <= batch) undo->resize(batch + 1);
                (*undo)[batch].push_back(std::move(step));
            } else if (node.contains("v") && before) {
                std::string dn;
                if (!node["v"].is_string() || !FromBase64(node["v"].get<std::string>(), dn)) return false;
                std::optional<EntryText> entry;
                if (node.contains("e")) {
                    entry.emplace();
                    entry->dn = dn;
                    if (!AttributesOfJson(node["e"], entry->attributes)) return false;
                }
                before->emplace(DnKey(dn), std::move(entry));
            }
        }
    }
    return true;
}

// Rolls back the journal a gone holder left, then drops it; the record's
// lock is this load's (lock). False when the server could not be reached.
bool RollBack(const Settings &settings, size_t server, const std::string &record_dn, const RecordState &state,
              const std::string &lock, std::string &problem)
{
    if (!state.journal.empty()) {
        std::vector<UndoBatch> undo;
        if (!ReadJournal(settings, {server}, {}, false, record_dn, state.journal, &undo, nullptr, problem)) {
            // A journal that cannot be read cannot be undone: the record
            // keeps naming it, and the load is refused.
            problem = "the journal of an unfinished load of the tree cannot be read (" + problem +
                      "): roll it back by hand and remove " + record_dn;
            return false;
        }
        // An entry the killed load was to add is deleted only when it is
        // one of QMUTIL's: it may never have been added, and someone else's
        // entry may stand there now.
        std::vector<Request> reads;
        for (const UndoBatch &batch : undo)
            for (const UndoStep &step : batch)
                if (step.kind == UndoStep::kDelete) reads.push_back(LoadRecordRead(step.dn));
        for (Request &read : reads) read.attributes = {"objectClass"};
        if (RunBatch(settings, server, settings.has_admin, reads, problem) != 0) return false;
        std::unordered_set<std::string> ours;
        for (const Request &read : reads)
            if (read.has_entry && (read.entry.HasObjectClass("qmObject") || read.entry.HasObjectClass("qmTree")))
                ours.insert(DnKey(read.dn));
        for (UndoBatch &batch : undo)
            batch.erase(std::remove_if(batch.begin(), batch.end(),
                                       [&](const UndoStep &step) {
                                           return step.kind == UndoStep::kDelete && !ours.count(DnKey(step.dn));
                                       }),
                        batch.end());
        if (!UndoPending(settings, server, undo, problem)) return false;
        const int result = SwapRecord(settings, server, record_dn, lock,
                                      {{LDAP_MOD_ADD, {lock}}, {LDAP_MOD_DELETE, {kJournalPrefix + state.journal}}},
                                      problem);
        if (result < 0) return false;
        if (result != LDAP_SUCCESS) {
            problem = record_dn + ": the lock was lost while rolling back (" + ldap_err2string(result) + ")";
            return false;
        }
    }
    return true;
}

// Deletes journals below the record that it does not name (left by a
// load killed after its last modify).
void DropOrphanJournals(const Settings &settings, size_t server, const std::string &record_dn,
                        const std::string &named)
{
    // The record may be the tree's root: only its journals, right below it.
    Request search;
    search.dn = record_dn;
    search.subtree = true;
    search.filter = "(&(objectClass=qmTree)(qmName=journal *))";
    search.attributes = {"qmName"};
    std::string problem;
    if (RunOne(settings, server, search, problem) != 0 || search.result != LDAP_SUCCESS) return;
    const std::string keep = named.empty() ? std::string() : named.substr(0, named.find(' '));
    std::vector<Request> deletes;
    for (const EntryText &entry : search.found) {
        if (DnDepth(entry.dn) != DnDepth(record_dn) + 1) continue;
        const std::vector<std::string> *names = entry.Values("qmName");
        if (!keep.empty() && names && names->size() == 1 && (*names)[0].rfind("journal " + keep + " ", 0) == 0)
            continue;
        Request &request = deletes.emplace_back();
        request.kind = Request::kDelete;
        request.dn = entry.dn;
    }
    if (!deletes.empty()) RunBatch(settings, server, settings.has_admin, deletes, problem);
}

// Takes the record over from a gone holder: the compare-and-swap of its
// lock value, the roll-back of its journal. 1 when taken, 0 when another
// process was faster, -1 on a failure (problem).
int TakeOver(const Settings &settings, size_t server, const std::string &dn, const RecordState &state,
             const std::string &lock, std::string &problem)
{
    const int result = SwapRecord(settings, server, dn, state.lock, {{LDAP_MOD_ADD, {lock}}}, problem);
    if (result < 0) return -1;
    if (result == LDAP_NO_SUCH_ATTRIBUTE || result == LDAP_NO_SUCH_OBJECT) return 0;
    if (result != LDAP_SUCCESS) {
        problem = dn + ": " + ldap_err2string(result);
        return -1;
    }
    if (!RollBack(settings, server, dn, state, lock, problem)) return -1;
    DropOrphanJournals(settings, server, dn, std::string());
    return 1;
}

} // namespace

std::string LoadRecordDn(const Server &server, const WideString &tree)
{
    // Below a shared base the tree's own root entry is the record; a
    // server of one tree holds it right below its base (the tree's root,
    // which may be an entry of others). Either way the record lies within
    // the tree's root, so that a round of reads takes it along.
    if (!server.has_tree) return TreeRootDn(server, tree);
    return "qmName=" + EscapeDnValue(kRecordPrefix + Utf8FromWide(Fold(tree))) +
           (server.base_dn.empty() ? "" : ",") + server.base_dn;
}

Request LoadRecordRead(const std::string &record_dn)
{
    Request request;
    request.dn = record_dn;
    request.attributes = {"objectClass", "qmName", "qmAttribute"};
    return request;
}

int32_t TakeLoadRecord(const Settings &settings, size_t server, const WideString &tree, LoadRecord &record,
                       std::string &text)
{
    record = LoadRecord();
    record.server = server;
    record.tree = tree;
    record.dn = LoadRecordDn(settings.servers[server], tree);
    record.nonce = NewNonce();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(settings.load_wait_seconds);
    std::string problem;
    Holder last;
    for (int attempt = 0;; ++attempt) {
        const std::string lock = LockValue(Me(record.nonce, settings.load_lease_seconds));
        record.renew_at = std::chrono::steady_clock::now() + std::chrono::seconds(settings.load_lease_seconds) / 2;
        // A record that is not there yet: made, holding the lock.
        const bool own_entry = settings.servers[server].has_tree;
        ModList add;
        add.Add(LDAP_MOD_ADD, "objectClass", {"qmTree", "qmAttributes"});
        if (own_entry) add.Add(LDAP_MOD_ADD, "qmName", {kRecordPrefix + Utf8FromWide(Fold(tree))});
        add.Add(LDAP_MOD_ADD, "qmTreeName", {Utf8FromWide(tree)});
        add.Add(LDAP_MOD_ADD, "qmAttribute", {lock, GenerationValue(0)});
        Request request;
        request.kind = Request::kAdd;
        request.dn = record.dn;
        request.mods = add.Get();
        if (RunOne(settings, server, request, problem) != 0) {
            text = "the tree's load record " + record.dn + " cannot be reached (" + problem + ")";
            return DIRSIM_ERR_LOAD;
        }
        RecordState state;
        if (request.result == LDAP_SUCCESS || request.result == LDAP_ALREADY_EXISTS) {
            if (request.result == LDAP_ALREADY_EXISTS) {
                // A tree's root made before trees had records holds no
                // lock yet: it gets a free one first (two processes doing
                // so at once do no harm: the value is there once).
                RecordState now;
                if (ReadRecord(settings, server, record.dn, now, problem) != 0) {
                    text = "the tree's load record " + record.dn + " cannot be read (" + problem + ")";
                    return DIRSIM_ERR_LOAD;
                }
                if (now.present && !now.tree_class) {
                    text = record.dn + ": the server's entry is no tree of QMUTIL's (class qmTree): not loaded into";
                    return DIRSIM_ERR_LOAD;
                }
                if (now.present && now.lock.empty()) {
                    if (!now.classes_ok) {
                        ModList mods;
                        mods.Add(LDAP_MOD_ADD, "objectClass", {"qmAttributes"});
                        Request request;
                        request.kind = Request::kModify;
                        request.dn = record.dn;
                        request.mods = mods.Get();
                        RunOne(settings, server, request, problem);
                    }
                    ModList mods;
                    mods.Add(LDAP_MOD_ADD, "qmAttribute", {kFree, GenerationValue(0)});
                    Request request;
                    request.kind = Request::kModify;
                    request.dn = record.dn;
                    request.mods = mods.Get();
                    RunOne(settings, server, request, problem);
                }
                // There: the compare-and-swap from free to this load.
                const int swapped = SwapRecord(settings, server, record.dn, kFree, {{LDAP_MOD_ADD, {lock}}}, problem);
                if (swapped < 0) {
                    text = "the tree's load record " + record.dn + " cannot be reached (" + problem + ")";
                    return DIRSIM_ERR_LOAD;
                }
            }
            // What holds now (an answer lost with a broken connection and
            // the request sent again is found out here too).
            if (ReadRecord(settings, server, record.dn, state, problem) != 0) {
                text = "the tree's load record " + record.dn + " cannot be read (" + problem + ")";
                return DIRSIM_ERR_LOAD;
            }
            if (state.present && state.lock == lock) {
                record.lock = lock;
                record.generation = state.generation;
                record.created = request.result == LDAP_SUCCESS;
                if (!state.journal.empty()) {
                    // Named by the record and under this load's lock: left
                    // by a holder that was taken over but not finished.
                    if (!RollBack(settings, server, record.dn, state, lock, problem)) {
                        text = problem;
                        return DIRSIM_ERR_LOAD;
                    }
                }
                DropOrphanJournals(settings, server, record.dn, std::string());
                return 0;
            }
        } else if (request.result == LDAP_NO_SUCH_OBJECT) {
            text = record.dn + ": the base below which the tree's load record is kept is missing";
            return DIRSIM_ERR_LOAD;
        } else {
            text = record.dn + ": the tree's load record cannot be made (" + ldap_err2string(request.result) +
                   (request.diagnostic.empty() ? "" : ": " + request.diagnostic) + ")";
            return DIRSIM_ERR_LOAD;
        }
        // Held by another load.
        Holder holder;
        if (state.present && ParseLock(state.lock, holder) && Gone(holder)) {
            const int taken = TakeOver(settings, server, record.dn, state, lock, problem);
            if (taken < 0) {
                text = "an unfinished load of the tree (" + HolderText(holder) + ") cannot be rolled back: " + problem;
                return DIRSIM_ERR_LOAD;
            }
            if (taken > 0) {
                record.lock = lock;
                record.generation = state.generation;
                return 0;
            }
            continue;
        }
        if (state.present && !ParseLock(state.lock, holder) && state.lock != kFree) {
            text = record.dn + ": the tree's load record holds no lock that reads (\"" + state.lock +
                   "\"): remove the entry by hand once no load of the tree runs";
            return DIRSIM_ERR_LOAD;
        }
        if (state.present) last = holder;
        if (std::chrono::steady_clock::now() >= give_up) {
            text = "the tree \"" + Utf8FromWide(tree) + "\" is being loaded by another " + HolderText(last) +
                   " (its lock " + record.dn + " holds for " +
                   std::to_string(std::max(0LL, last.until - static_cast<long long>(std::time(nullptr)))) +
                   " s more): waited " + std::to_string(settings.load_wait_seconds) +
                   " s, nothing was written; load again when it is done";
            return DIRSIM_ERR_LOAD;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 25 * std::min(attempt, 8)));
    }
}

int32_t WriteJournal(const Settings &settings, LoadRecord &record, const std::vector<UndoBatch> &undo,
                     const std::vector<std::pair<std::string, std::optional<EntryText>>> &before,
                     std::string &text)
{
    std::vector<std::vector<std::string>> parts(1);
    size_t bytes = 0;
    auto put = [&](std::string value) {
        if (bytes + value.size() > kJournalPartBytes && !parts.back().empty()) {
            parts.emplace_back();
            bytes = 0;
        }
        bytes += value.size();
        parts.back().push_back(std::move(value));
    };
    size_t sequence = 0;
    for (size_t b = 0; b < undo.size(); ++b)
        for (const UndoStep &step : undo[b])
            put(json({{"n", sequence++}, {"b", b}, {"s", StepJson(step)}}).dump());
    for (const auto &[dn, entry] : before) {
        json node = {{"n", sequence++}, {"v", Base64(dn)}};
        if (entry) node["e"] = AttributesJson(entry->attributes);
        put(node.dump());
    }
    std::vector<Request> adds(parts.size());
    std::deque<ModList> storage;
    for (size_t part = 0; part < parts.size(); ++part) {
        ModList &mods = storage.emplace_back();
        const std::string name = "journal " + record.nonce + " " + std::to_string(part);
        mods.Add(LDAP_MOD_ADD, "objectClass", {"qmTree", "qmAttributes"});
        mods.Add(LDAP_MOD_ADD, "qmName", {name});
        mods.Add(LDAP_MOD_ADD, "qmTreeName", {Utf8FromWide(record.tree)});
        if (!parts[part].empty()) mods.Add(LDAP_MOD_ADD, "qmAttribute", parts[part]);
        adds[part].kind = Request::kAdd;
        adds[part].dn = JournalDn(record.dn, record.nonce, part);
        adds[part].mods = mods.Get();
    }
    std::string problem;
    if (RunBatch(settings, record.server, settings.has_admin, adds, problem) != 0) {
        text = "the load's journal cannot be written (" + problem + "): nothing was written";
        return DIRSIM_ERR_LOAD;
    }
    for (const Request &add : adds)
        if (add.result != LDAP_SUCCESS && add.result != LDAP_ALREADY_EXISTS) {
            text = add.dn + ": the load's journal cannot be written (" + ldap_err2string(add.result) +
                   (add.diagnostic.empty() ? "" : ": " + add.diagnostic) + "): nothing was written";
            return DIRSIM_ERR_LOAD;
        }
    // Named by the record: from here on readers and roll-backs use it.
    const std::string lock = LockValue(Me(record.nonce, settings.load_lease_seconds));
    const int result = SwapRecord(settings, record.server, record.dn, record.lock,
                                  {{LDAP_MOD_ADD, {lock, kJournalPrefix + record.nonce + " " + std::to_string(parts.size())}}},
                                  problem);
    if (result == LDAP_SUCCESS) {
        record.lock = lock;
        record.journal = true;
        record.renew_at = std::chrono::steady_clock::now() + std::chrono::seconds(settings.load_lease_seconds) / 2;
        return 0;
    }
    text = result < 0 ? "the load's journal cannot be named on its record (" + problem + "): nothing was written"
                      : record.dn + ": the lock was lost before the load began (" +
                            std::string(ldap_err2string(result)) + "): nothing was written";
    DropOrphanJournals(settings, record.server, record.dn, std::string());
    return DIRSIM_ERR_LOAD;
}

bool RenewLoadRecord(const Settings &settings, LoadRecord &record, std::string &problem)
{
    if (record.lock.empty() || std::chrono::steady_clock::now() < record.renew_at) return true;
    const std::string lock = LockValue(Me(record.nonce, settings.load_lease_seconds));
    const int result = SwapRecord(settings, record.server, record.dn, record.lock, {{LDAP_MOD_ADD, {lock}}}, problem);
    if (result < 0) return true; // the load's own request finds the server gone
    if (result != LDAP_SUCCESS) {
        problem = record.dn + ": the tree's lock was taken over (its lease of " +
                  std::to_string(settings.load_lease_seconds) + " s had ended)";
        record.lock.clear();
        return false;
    }
    record.lock = lock;
    record.renew_at = std::chrono::steady_clock::now() + std::chrono::seconds(settings.load_lease_seconds) / 2;
    return true;
}

bool ReleaseLoadRecord(const Settings &settings, LoadRecord &record, bool changed, std::string &problem)
{
    if (record.lock.empty()) return true;
    Request request;
    ModList mods;
    if (record.created && !changed) {
        // Made by this load, which changed nothing: gone again, as if the
        // load had never been (its journal first).
        if (record.journal) DropOrphanJournals(settings, record.server, record.dn, std::string());
        request.kind = Request::kDelete;
    } else {
        // The values in one order, so that a load that changed nothing
        // leaves the record as it found it.
        mods.Add(LDAP_MOD_DELETE, "qmAttribute", {record.lock});
        mods.Add(LDAP_MOD_REPLACE, "qmAttribute", {kFree, GenerationValue(record.generation + (changed ? 1 : 0))});
        request.kind = Request::kModify;
        request.mods = mods.Get();
    }
    request.dn = record.dn;
    if (RunOne(settings, record.server, request, problem) != 0) return false;
    if (request.result != LDAP_SUCCESS && !(request.kind == Request::kModify && request.result == LDAP_NO_SUCH_ATTRIBUTE)) {
        problem = record.dn + ": " + ldap_err2string(request.result);
        return false;
    }
    if (request.kind == Request::kModify && request.result == LDAP_NO_SUCH_ATTRIBUTE) {
        problem = record.dn + ": the tree's lock was taken over before the load ended";
        record.lock.clear();
        return false;
    }
    if (record.journal && request.kind == Request::kModify)
        DropOrphanJournals(settings, record.server, record.dn, std::string());
    record.lock.clear();
    record.journal = false;
    return true;
}

bool RecoverAbandonedLoads(const Settings &settings, size_t server, std::string &problem)
{
    const Server &where = settings.servers[server];
    if (where.base_dn.empty()) return true;
    Request search;
    search.dn = where.base_dn;
    search.subtree = true;
    search.filter = "(&(objectClass=qmTree)(objectClass=qmAttributes))";
    search.attributes = {"objectClass", "qmName", "qmTreeName", "qmAttribute"};
    if (RunOne(settings, server, search, problem) != 0) return false;
    if (search.result == LDAP_NO_SUCH_OBJECT) return true;
    if (search.result != LDAP_SUCCESS) {
        problem = where.base_dn + ": " + ldap_err2string(search.result);
        return false;
    }
    bool all = true;
    for (const EntryText &entry : search.found) {
        if (DnDepth(entry.dn) != DnDepth(where.base_dn) + 1) continue;
        RecordState state;
        ParseRecord(entry, state);
        Holder holder;
        if (state.lock == kFree || !ParseLock(state.lock, holder) || !Gone(holder)) continue;
        const std::string lock = LockValue(Me(NewNonce(), settings.load_lease_seconds));
        const int taken = TakeOver(settings, server, entry.dn, state, lock, problem);
        if (taken < 0) {
            all = false;
            continue;
        }
        if (taken == 0) continue;
        // A record that no load ever finished with was made by the load
        // rolled back: it goes too (the tree was not there before).
        LoadRecord record;
        record.server = server;
        record.dn = entry.dn;
        record.lock = lock;
        record.generation = state.generation;
        record.created = state.generation == 0;
        if (!ReleaseLoadRecord(settings, record, false, problem)) all = false;
    }
    return all;
}

int32_t UpdateLoadView(const Settings &settings, const std::vector<size_t> &servers,
                       std::chrono::steady_clock::time_point deadline, const std::string &record_dn,
                       const Request &answer, LoadView &view, std::string &problem, bool &again)
{
    again = false;
    if (answer.result != LDAP_SUCCESS && answer.result != LDAP_NO_SUCH_OBJECT) return 0;
    RecordState state;
    if (answer.has_entry) ParseRecord(answer.entry, state);
    if (!view.seen) {
        view.seen = true;
        view.generation = state.generation;
    }
    if (!state.journal.empty()) {
        const std::string nonce = state.journal.substr(0, state.journal.find(' '));
        if (std::find(view.journals.begin(), view.journals.end(), nonce) == view.journals.end()) {
            std::unordered_map<std::string, std::optional<EntryText>> before;
            if (!ReadJournal(settings, servers, deadline, true, record_dn, state.journal, nullptr, &before, problem)) {
                // The load ended after the record was read: the round, asked
                // again, reads the tree as it is now.
                problem = "a load of the tree ended while the call read it (" + problem + "): ask again";
                again = true;
                return DIRSIM_ERR_SERVER;
            }
            // An entry two loads change reads as the earlier one found it.
            for (auto &[key, entry] : before) view.before.emplace(key, std::move(entry));
            view.journals.push_back(nonce);
        }
    }
    if (state.present && state.generation > view.generation + view.journals.size()) {
        problem = "the tree was loaded anew while the call read it: ask again";
        return DIRSIM_ERR_SERVER;
    }
    return 0;
}

} // namespace dirwin32::ldap
