// The LDAP store: objects are entries of an LDAP server, read with
// base-scope searches.
//
// Each context keeps the entries it read (a context lives for one export
// call), so that a lookup reads each object once. The first read of an
// object fetches its containers with it, and a read that has to go to the
// server takes along what the lookup is about to read next: the other
// groups of an object whose group it reads, and the targets of the
// reference classes that lookups follow. All of it goes out as one batch of
// asynchronous searches on one connection: one round trip.
//
// With caching off (DirSimLdapSetCaching(0)) every read is one search of
// the attributes it asks for, and nothing is kept.
//
// A context is one call, and the call has a deadline: call_timeout from its
// first read, or the deadline of a context that the same thread opened
// before and still holds (a discovery's context inside a lookup's), when
// that one comes sooner. Every wait for a server ends by then, and once it
// has passed the context's reads fail at once with -626.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "ldap_internal.h"

namespace dirsim::ldap {

namespace {

// How many requests a batch takes at most; fetching ahead stops there.
constexpr size_t kMaxBatch = 64;
// How many DNs one search by entryDN asks for.
constexpr size_t kMaxDnsPerSearch = 32;
// How many reference classes are remembered as followed.
constexpr size_t kMaxFollowedClasses = 8;

const WideString kGroupMembership = u"group membership";
const std::vector<WideString> kNoWantedAttributes;
const WideString kPolicy = u"dm:policy";

struct CachedEntry {
    int32_t code = 0;
    std::shared_ptr<const Object> object;
};

using Clock = std::chrono::steady_clock;

// When a call must end.
struct CallDeadline {
    Clock::time_point at;
};

// The deadlines of the calls that this thread has begun and not ended, so
// that a call inside another ends no later than that one.
thread_local std::vector<std::weak_ptr<const CallDeadline>> t_open_calls;

std::shared_ptr<const CallDeadline> BeginCall(int seconds)
{
    Clock::time_point at = Clock::now() + std::chrono::seconds(seconds);
    t_open_calls.erase(std::remove_if(t_open_calls.begin(), t_open_calls.end(),
                                      [](const std::weak_ptr<const CallDeadline> &call) {
                                          return call.expired();
                                      }),
                       t_open_calls.end());
    for (const std::weak_ptr<const CallDeadline> &open : t_open_calls)
        if (std::shared_ptr<const CallDeadline> outer = open.lock()) at = std::min(at, outer->at);
    auto call = std::make_shared<const CallDeadline>(CallDeadline{at});
    t_open_calls.push_back(call);
    return call;
}

struct LdapContext final : StoreContext {
    std::shared_ptr<const CallDeadline> call; // from the context's first read
    uint64_t generation = 0;
    WideString tree;      // folded
    std::vector<size_t> servers; // the tree's, in order
    bool tree_checked = false;
    int32_t tree_code = 0; // 0 when the tree's root entry is there, else its code
    std::unordered_map<WideString, CachedEntry> entries; // by folded name
};

class LdapStore final : public Store {
public:
    explicit LdapStore(const std::vector<std::string> &uris) : settings_(ReadSettings(uris))
    {
        if (!settings_.problem.empty())
            std::fprintf(stderr, "dirwin32: LDAP settings: %s\n", settings_.problem.c_str());
        for (const AttributeMapping &mapping : settings_.mappings)
            if (std::find(all_attributes_.begin(), all_attributes_.end(), mapping.ldap_name) ==
                all_attributes_.end())
                all_attributes_.push_back(mapping.ldap_name);
    }

    int32_t CheckUsable() override
    {
        if (settings_.problem.empty()) return 0;
        SetLastFailure("LDAP settings: " + settings_.problem);
        return DIR_ERR_NO_CONTEXT;
    }

    int32_t Find(Context &context, const WideString &tree, const WideString &name,
                 const std::vector<WideString> *wanted, Found &found) override;
    int32_t Load(const Document &document, std::string &text) override;
    void UnloadAll() override;

private:
    int ServerFor(const WideString &tree) const;
    std::vector<size_t> ServersFor(const WideString &tree) const;
    int32_t Run(const LdapContext &state, std::vector<Request> &batch);
    uint32_t TreeLimit(const WideString &tree);
    int32_t CodeOfAnswer(const Request &request, const WideString &name, const std::string &root,
                         std::shared_ptr<const Object> &object) const;
    Request SearchFor(const std::string &dn, const std::vector<WideString> *wanted) const;
    Request SearchByDn(const std::string &root, const std::vector<std::string> &dns) const;
    int32_t CodeOfFound(const Request &search, const std::vector<std::string> &found_keys,
                        const std::string &key, const WideString &name, const std::string &root,
                        std::shared_ptr<const Object> &object) const;
    int32_t CheckTree(LdapContext &state, const std::string &root);
    int32_t FindCached(LdapContext &state, const std::string &root, const WideString &name,
                       std::shared_ptr<const Object> &object);
    int32_t FindOnce(const LdapContext &state, const std::string &root, const WideString &name,
                     const std::vector<WideString> *wanted, std::shared_ptr<const Object> &object);
    void AddAhead(const LdapContext &state, const WideString &name, std::vector<WideString> &batch);
    void Follow(const WideString &folded_class);

    Settings settings_;
    std::vector<std::string> all_attributes_ = {"*"};
    std::atomic<uint64_t> generation_{1};
    std::atomic<bool> entry_dn_{true}; // the server finds entries by entryDN
    std::mutex load_mutex_;
    std::vector<Written> written_; // under load_mutex_
    std::unordered_set<WideString> loaded_trees_; // folded names, under load_mutex_
    std::vector<std::vector<UndoBatch>> pending_;  // by server: undo the server was gone for, under load_mutex_
    bool FinishPending(std::string &problem);
    std::mutex limits_mutex_;
    std::unordered_map<WideString, uint32_t> limits_; // by folded tree name
    std::mutex followed_mutex_;
    std::vector<WideString> followed_classes_; // folded, the latest last
};

int LdapStore::ServerFor(const WideString &tree) const
{
    if (tree.empty()) return -1;
    for (size_t i = 0; i < settings_.servers.size(); ++i)
        if (settings_.servers[i].has_tree && EqualFolded(settings_.servers[i].tree, tree))
            return static_cast<int>(i);
    for (size_t i = 0; i < settings_.servers.size(); ++i)
        if (!settings_.servers[i].has_tree) return static_cast<int>(i);
    return -1;
}

// Every server of the tree, in the settings' order.
std::vector<size_t> LdapStore::ServersFor(const WideString &tree) const
{
    std::vector<size_t> servers;
    const int first = ServerFor(tree);
    if (first < 0) return servers;
    const Server &chosen = settings_.servers[static_cast<size_t>(first)];
    for (size_t i = 0; i < settings_.servers.size(); ++i)
        if (settings_.servers[i].has_tree == chosen.has_tree &&
            (!chosen.has_tree || EqualFolded(settings_.servers[i].tree, chosen.tree)))
            servers.push_back(i);
    return servers;
}

// One batch of the context's call; the reason of a failure becomes the
// thread's last error.
int32_t LdapStore::Run(const LdapContext &state, std::vector<Request> &batch)
{
    std::string problem;
    const int32_t code = RunCallBatch(settings_, state.servers, state.call->at, batch, problem);
    if (code != 0) SetLastFailure(problem);
    return code;
}

uint32_t LdapStore::TreeLimit(const WideString &tree)
{
    std::lock_guard<std::mutex> lock(limits_mutex_);
    auto found = limits_.find(Fold(tree));
    return found == limits_.end() ? 0 : found->second;
}

Request LdapStore::SearchFor(const std::string &dn, const std::vector<WideString> *wanted) const
{
    Request request;
    request.kind = Request::kSearch;
    request.dn = dn;
    if (!wanted) {
        request.attributes = all_attributes_;
        return request;
    }
    request.attributes = {"objectClass", "qmName", "qmAttribute"};
    for (const WideString &name : *wanted)
        if (const AttributeMapping *mapping = FindMapping(settings_.mappings, Fold(name)))
            if (std::find(request.attributes.begin(), request.attributes.end(), mapping->ldap_name) ==
                request.attributes.end())
                request.attributes.push_back(mapping->ldap_name);
    return request;
}

// The object that one answer gives for the name, or the code of its
// absence: -601 when the tree's root is there, else -632.
int32_t LdapStore::CodeOfAnswer(const Request &request, const WideString &name,
                                const std::string &root, std::shared_ptr<const Object> &object) const
{
    object = nullptr;
    if (request.result == LDAP_SUCCESS && request.has_entry) {
        std::shared_ptr<Object> made = ObjectOfEntry(request.entry, settings_, root);
        // The server matches names more loosely than the directory does
        // (blanks, letters beyond A-Z): an entry whose stored name is not
        // this name without regard to A-Z case is not its object.
        if (!made || !EqualFolded(made->name, name)) return DIR_ERR_NO_SUCH_OBJECT;
        object = std::move(made);
        return 0;
    }
    if (request.result == LDAP_SUCCESS) return DIR_ERR_NO_SUCH_OBJECT;
    if (request.result == LDAP_NO_SUCH_OBJECT)
        return !request.matched_dn.empty() && DnWithin(request.matched_dn, root)
                   ? DIR_ERR_NO_SUCH_OBJECT
                   : DIRSIM_ERR_UNKNOWN_TREE;
    if (request.result == LDAP_INVALID_DN_SYNTAX) return DIR_ERR_NO_SUCH_OBJECT;
    return CodeOfLdapResult(request.result, false);
}

// Whether the tree's root entry is there, for names that no DN stands for.
int32_t LdapStore::CheckTree(LdapContext &state, const std::string &root)
{
    if (state.tree_checked) return state.tree_code;
    std::vector<Request> batch = {SearchFor(root, &kNoWantedAttributes)};
    if (int32_t code = Run(state, batch)) return code;
    const Request &answer = batch[0];
    int32_t code = 0;
    if (answer.result == LDAP_NO_SUCH_OBJECT)
        code = DIRSIM_ERR_UNKNOWN_TREE;
    else if (answer.result != LDAP_SUCCESS)
        code = CodeOfLdapResult(answer.result, false);
    state.tree_checked = true;
    state.tree_code = code;
    return code;
}

void LdapStore::Follow(const WideString &folded_class)
{
    std::lock_guard<std::mutex> lock(followed_mutex_);
    auto found = std::find(followed_classes_.begin(), followed_classes_.end(), folded_class);
    if (found != followed_classes_.end()) followed_classes_.erase(found);
    followed_classes_.push_back(folded_class);
    if (followed_classes_.size() > kMaxFollowedClasses) followed_classes_.erase(followed_classes_.begin());
}

// What a read of `name` takes along: the other groups of an object that
// lists it as a group, and the targets of the classes followed, from the
// entries read so far.
void LdapStore::AddAhead(const LdapContext &state, const WideString &name,
                         std::vector<WideString> &batch)
{
    const WideString folded = Fold(name);
    auto wanted = [&](const WideString &candidate) {
        if (batch.size() >= kMaxBatch || candidate.empty() || candidate.size() > kMaxNameUnits) return;
        const WideString key = Fold(candidate);
        if (state.entries.count(key)) return;
        for (const WideString &taken : batch)
            if (Fold(taken) == key) return;
        batch.push_back(candidate);
    };
    std::vector<WideString> classes;
    for (const auto &[key, cached] : state.entries) {
        if (!cached.object) continue;
        if (const Attribute *groups = cached.object->Find(kGroupMembership)) {
            bool listed = false;
            for (const Value &value : groups->values) listed = listed || Fold(value.text) == folded;
            if (listed)
                for (const Value &value : groups->values) wanted(value.text);
        }
        if (const Attribute *references = cached.object->Find(kPolicy))
            for (const Value &value : references->values)
                if (value.has_target && value.has_class && Fold(value.target) == folded &&
                    std::find(classes.begin(), classes.end(), Fold(value.class_name)) == classes.end())
                    classes.push_back(Fold(value.class_name));
    }
    for (const WideString &followed : classes) Follow(followed);
    {
        std::lock_guard<std::mutex> lock(followed_mutex_);
        for (const WideString &followed : followed_classes_)
            if (std::find(classes.begin(), classes.end(), followed) == classes.end())
                classes.push_back(followed);
    }
    if (classes.empty()) return;
    for (const auto &[key, cached] : state.entries) {
        if (!cached.object) continue;
        if (const Attribute *references = cached.object->Find(kPolicy))
            for (const Value &value : references->values)
                if (value.has_target && value.has_class &&
                    std::find(classes.begin(), classes.end(), Fold(value.class_name)) != classes.end())
                    wanted(value.target);
    }
}

// The answer for one name of a search by entryDN: its entry among those
// found, else none (-601), or the code of the search.
int32_t LdapStore::CodeOfFound(const Request &search, const std::vector<std::string> &found_keys,
                               const std::string &key, const WideString &name, const std::string &root,
                               std::shared_ptr<const Object> &object) const
{
    object = nullptr;
    if (search.result == LDAP_NO_SUCH_OBJECT) return DIRSIM_ERR_UNKNOWN_TREE; // no tree root
    if (search.result != LDAP_SUCCESS) return CodeOfLdapResult(search.result, false);
    for (size_t i = 0; i < search.found.size(); ++i) {
        const EntryText &entry = search.found[i];
        if (found_keys[i] != key) continue;
        std::shared_ptr<Object> made = ObjectOfEntry(entry, settings_, root);
        if (!made || !EqualFolded(made->name, name)) return DIR_ERR_NO_SUCH_OBJECT;
        object = std::move(made);
        return 0;
    }
    return DIR_ERR_NO_SUCH_OBJECT;
}

// One search below the tree's root for the entries of several DNs at once:
// (|(entryDN=dn1)(entryDN=dn2)...), each DN escaped for the filter.
Request LdapStore::SearchByDn(const std::string &root, const std::vector<std::string> &dns) const
{
    Request request;
    request.kind = Request::kSearch;
    request.dn = root;
    request.subtree = true;
    request.attributes = all_attributes_;
    request.filter = dns.size() > 1 ? "(|" : "";
    for (const std::string &dn : dns) request.filter += "(entryDN=" + EscapeFilterValue(dn) + ")";
    if (dns.size() > 1) request.filter += ")";
    return request;
}

int32_t LdapStore::FindCached(LdapContext &state, const std::string &root, const WideString &name,
                              std::shared_ptr<const Object> &object)
{
    const WideString key = Fold(name);
    auto cached = state.entries.find(key);
    if (cached != state.entries.end()) {
        object = cached->second.object;
        return cached->second.code;
    }
    // The name; on the context's first read, the containers above it (the
    // object of a lookup, whose containers its walk climbs); and what the
    // lookup reads next.
    std::vector<WideString> names = {name};
    if (state.entries.empty())
        for (WideString above = ParentOfName(name); !above.empty(); above = ParentOfName(above))
            names.push_back(above);
    AddAhead(state, name, names);

    // The name itself by a base-scope search; the others together by
    // entryDN where the server knows it, else one base-scope search each.
    struct Asked {
        WideString name;
        std::string key;
        size_t request;
    };
    std::vector<Asked> asked;
    std::vector<Request> batch;
    std::vector<std::string> together;
    const bool by_dn = entry_dn_.load();
    for (size_t i = 0; i < names.size(); ++i) {
        std::string dn;
        if (!DnOfName(names[i], root, settings_.naming_attributes, dn)) {
            CachedEntry none;
            none.code = DIR_ERR_NO_SUCH_OBJECT;
            state.entries[Fold(names[i])] = none;
            continue;
        }
        if (i == 0 || !by_dn) {
            asked.push_back({names[i], std::string(), batch.size()});
            batch.push_back(SearchFor(dn, nullptr));
            continue;
        }
        if (together.size() == kMaxDnsPerSearch) {
            batch.push_back(SearchByDn(root, together));
            together.clear();
        }
        asked.push_back({names[i], DnKey(dn), batch.size()});
        together.push_back(dn);
    }
    if (!together.empty()) batch.push_back(SearchByDn(root, together));
    if (int32_t code = Run(state, batch)) return code;
    // The keys of the DNs that the searches by entryDN found, each made once.
    std::vector<std::vector<std::string>> found_keys(batch.size());
    for (size_t r = 0; r < batch.size(); ++r)
        for (const EntryText &entry : batch[r].found) found_keys[r].push_back(DnKey(entry.dn));
    int32_t first_code = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
        const Request &answer = batch[asked[i].request];
        if (answer.subtree && answer.result != LDAP_SUCCESS && answer.result != LDAP_NO_SUCH_OBJECT) {
            // No entryDN here (or the search was refused): read such names
            // one by one from now on.
            if (answer.result == LDAP_UNDEFINED_TYPE || answer.result == LDAP_INAPPROPRIATE_MATCHING ||
                answer.result == LDAP_UNWILLING_TO_PERFORM || answer.result == LDAP_PROTOCOL_ERROR)
                entry_dn_.store(false);
            continue;
        }
        CachedEntry entry;
        entry.code = answer.subtree ? CodeOfFound(answer, found_keys[asked[i].request], asked[i].key,
                                                  asked[i].name, root, entry.object)
                                    : CodeOfAnswer(answer, asked[i].name, root, entry.object);
        if (i == 0) first_code = entry.code;
        // A failure of the server is no answer about the name: not kept.
        if (entry.code == 0 || entry.code == DIR_ERR_NO_SUCH_OBJECT ||
            entry.code == DIRSIM_ERR_UNKNOWN_TREE)
            state.entries[Fold(asked[i].name)] = std::move(entry);
    }
    auto answer = state.entries.find(key);
    if (answer == state.entries.end()) return first_code;
    object = answer->second.object;
    return answer->second.code;
}

int32_t LdapStore::FindOnce(const LdapContext &state, const std::string &root, const WideString &name,
                            const std::vector<WideString> *wanted,
                            std::shared_ptr<const Object> &object)
{
    std::string dn;
    if (!DnOfName(name, root, settings_.naming_attributes, dn)) return DIR_ERR_NO_SUCH_OBJECT;
    std::vector<Request> batch = {SearchFor(dn, wanted)};
    if (int32_t code = Run(state, batch)) return code;
    return CodeOfAnswer(batch[0], name, root, object);
}

int32_t LdapStore::Find(Context &context, const WideString &tree, const WideString &name,
                        const std::vector<WideString> *wanted, Found &found)
{
    if (!settings_.problem.empty()) return DIR_ERR_NO_CONTEXT;
    const int server = ServerFor(tree);
    if (server < 0) return DIRSIM_ERR_UNKNOWN_TREE;
    const std::string root = TreeRootDn(settings_.servers[server], tree);
    std::string dn;
    const bool named = name.size() <= kMaxNameUnits &&
                       DnOfName(name, root, settings_.naming_attributes, dn);

    std::lock_guard<std::mutex> lock(context.store_mutex);
    if (!context.store_state) {
        auto made = std::make_unique<LdapContext>();
        made->call = BeginCall(settings_.call_timeout_seconds);
        context.store_state = std::move(made);
    }
    LdapContext &state = static_cast<LdapContext &>(*context.store_state);
    const uint64_t generation = generation_.load();
    if (state.generation != generation || state.tree != Fold(tree)) {
        std::shared_ptr<const CallDeadline> call = std::move(state.call);
        state = LdapContext();
        state.call = std::move(call);
        state.generation = generation;
        state.tree = Fold(tree);
        state.servers = ServersFor(tree);
    }
    if (Clock::now() >= state.call->at) {
        SetLastFailure("the call's time-out (" + std::to_string(settings_.call_timeout_seconds) +
                     " s) has passed");
        return DIRSIM_ERR_TIMEOUT;
    }
    std::shared_ptr<const Object> object;
    int32_t code = 0;
    if (!named) {
        // Nothing can have this name; the tree decides between -601 and -632.
        code = CheckTree(state, root);
        return code == 0 ? DIR_ERR_NO_SUCH_OBJECT : code;
    }
    if (g_ldap_caching.load())
        code = FindCached(state, root, name, object);
    else
        code = FindOnce(state, root, name, wanted, object);
    if (code != 0) return code;
    found.object = std::move(object);
    found.tree_limit = TreeLimit(tree);
    return 0;
}

int32_t LdapStore::Load(const Document &document, std::string &text)
{
    if (!settings_.problem.empty()) {
        text = document.source + ": LDAP settings: " + settings_.problem;
        return DIRSIM_ERR_LOAD;
    }
    const int server = ServerFor(document.tree);
    if (server < 0) {
        text = document.source + ": no LDAP server serves the tree \"" + Utf8FromWide(document.tree) + "\"";
        return DIRSIM_ERR_LOAD;
    }
    std::lock_guard<std::mutex> lock(load_mutex_);
    std::string problem;
    if (!FinishPending(problem)) {
        text = document.source + ": an earlier load could not be undone yet (" + problem + "): nothing was written";
        generation_.fetch_add(1);
        return DIRSIM_ERR_LOAD;
    }
    // The first load of a tree makes it afresh (below a base of the
    // client's own), as in the file store.
    const WideString tree_key = Fold(document.tree);
    const bool first = !loaded_trees_.count(tree_key);
    const int32_t code = WriteDocument(settings_, static_cast<size_t>(server), document, first, written_,
                                       pending_[static_cast<size_t>(server)], text);
    if (code == 0) loaded_trees_.insert(tree_key);
    if (code == 0 && document.has_max_values_per_part) {
        std::lock_guard<std::mutex> limits(limits_mutex_);
        limits_[Fold(document.tree)] = document.max_values_per_part;
    }
    // What contexts read before is stale now, whatever the load did.
    generation_.fetch_add(1);
    if (code != 0) text = document.source + ": " + text;
    return code;
}

bool LdapStore::FinishPending(std::string &problem)
{
    pending_.resize(settings_.servers.size());
    for (size_t server = 0; server < pending_.size(); ++server)
        if (!UndoPending(settings_, server, pending_[server], problem)) return false;
    return true;
}

void LdapStore::UnloadAll()
{
    if (!settings_.problem.empty()) return;
    std::lock_guard<std::mutex> lock(load_mutex_);
    std::string problem;
    if (!FinishPending(problem))
        std::fprintf(stderr, "dirwin32: an earlier load could not be undone yet: %s\n", problem.c_str());
    DeleteWritten(settings_, written_);
    loaded_trees_.clear();
    {
        std::lock_guard<std::mutex> limits(limits_mutex_);
        limits_.clear();
    }
    generation_.fetch_add(1);
}

} // namespace

} // namespace dirsim::ldap

namespace dirsim {

std::unique_ptr<Store> MakeLdapStore(const std::vector<std::string> &uris)
{
    return std::make_unique<ldap::LdapStore>(uris);
}

} // namespace dirsim
