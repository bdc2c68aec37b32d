// The LDAP store: objects are entries of an LDAP server.
//
// Each context keeps the entries it read (a context lives for one export
// call), so that a lookup reads each object once. A round trip is one
// search by entryDN, (|(entryDN=dn1)(entryDN=dn2)...), for every name it
// needs (or (|(distinguishedName=...)) on AD, or base reads all outstanding
// together where neither finds entries: the server's dialect, dialect.h):
// the server's cost grows with the requests, hardly with the entries. The first read of a context takes the object's containers along
// (a lookup's walk climbs them), and every read that has to go to the
// server takes along what the context is about to read next. What that is
// the store learns from the reads it serves: a read of a name that an entry
// read before holds as a value (a directory name, or a policy reference's
// target of one class) makes the store follow that attribute (and class)
// from then on, in every entry read, in this context and, as a guess,
// in the later contexts of the same tree.
//
// Entries are kept across contexts only where the server maintains the
// contextCSN of its database (the syncprov overlay): each context's first
// search (always sent: the object and its containers) starts at the
// database's suffix and brings back its contextCSN with the entries, and
// for the context's later reads what earlier contexts read of that server
// and tree is used while the contextCSN is the one they read it under. Any write on
// the server changes it, and the kept entries go. An entry is kept under a
// contextCSN only when its read came after a round that brought back that
// contextCSN (the context's first round, or, for the entries of the first
// round itself, the round before it on that server and tree) and no later
// round brought back another: a write whose answer came before a read is
// in the entry, or has changed the contextCSN. AD's highestCommittedUSN,
// read from the root DSE first in each context's first round, is used the
// same way. Without a change indicator nothing is kept across contexts.
//
// With caching off (DirSimLdapSetCaching(0)) every read is one search of
// the attributes it asks for, and nothing is kept; DirSimLdapSetCaching(2)
// keeps nothing across contexts.
//
// A context is one call, and the call has a deadline: call_timeout from its
// first read, or the deadline of a context that the same thread opened
// before and still holds (a discovery's context inside a lookup's), when
// that one comes sooner. A context whose first read comes after that of a
// context the thread opened inside it (a lookup's, after its discovery's)
// has the inner one's deadline too: the export's call began with it.
// Every wait for a server ends by then, and once it has passed the
// context's reads fail at once with -626.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "dialect.h"
#include "ldap_internal.h"

namespace dirwin32::ldap {

namespace {

// How many names a round asks for at most; fetching ahead stops there.
constexpr size_t kMaxBatch = 128;
// How many DNs one search by entryDN asks for.
constexpr size_t kMaxDnsPerSearch = 64;
// How many followed references the store remembers for later contexts.
constexpr size_t kMaxLearned = 16;
// How many entries one tree of one server keeps across contexts; beyond
// that they are dropped and kept afresh.
constexpr size_t kMaxShared = 200000;

const std::vector<WideString> kNoWantedAttributes;

// A reference that reads follow: the values of an attribute of directory
// names (class empty), or the targets of one class (or of none) in an
// attribute of policy references. Folded.
struct Followed {
    WideString attribute;
    WideString class_name;
    bool has_class = false;
    bool operator==(const Followed &other) const
    {
        return attribute == other.attribute && class_name == other.class_name && has_class == other.has_class;
    }
};

struct CachedEntry {
    int32_t code = 0;
    std::shared_ptr<const Object> object;
    // Where memberOf lists nested groups and the entry's own groups were
    // not asked for with it: the entry as read. Its object holds no groups
    // until a read that wants them asks the server.
    std::shared_ptr<const EntryText> without_groups;
};

void SetDirectGroups(EntryText &entry, const std::string &member_of, const Request &groups);

using Clock = std::chrono::steady_clock;

// When a call must end.
struct CallDeadline {
    Clock::time_point at;
};

// The deadlines of the calls that this thread has begun and not ended, so
// that a call inside another ends no later than that one.
thread_local std::vector<std::weak_ptr<const CallDeadline>> t_open_calls;

// The latest calls this thread began, ended or not: when each began and
// its deadline, for a context opened before them that reads only now.
struct BegunCall {
    Clock::time_point began;
    Clock::time_point at;
};
constexpr size_t kMaxBegunCalls = 16;
thread_local std::vector<BegunCall> t_begun_calls;

// opened: when the context was opened, on this thread (else nothing that
// this thread began is inside it).
std::shared_ptr<const CallDeadline> BeginCall(int seconds, Clock::time_point opened, bool opened_here)
{
    const Clock::time_point now = Clock::now();
    Clock::time_point at = now + std::chrono::seconds(seconds);
    t_open_calls.erase(std::remove_if(t_open_calls.begin(), t_open_calls.end(),
                                      [](const std::weak_ptr<const CallDeadline> &call) {
                                          return call.expired();
                                      }),
                       t_open_calls.end());
    for (const std::weak_ptr<const CallDeadline> &open : t_open_calls)
        if (std::shared_ptr<const CallDeadline> outer = open.lock()) at = std::min(at, outer->at);
    if (opened_here)
        for (const BegunCall &inner : t_begun_calls)
            if (inner.began >= opened) at = std::min(at, inner.at);
    if (t_begun_calls.size() == kMaxBegunCalls) t_begun_calls.erase(t_begun_calls.begin());
    t_begun_calls.push_back({now, at});
    auto call = std::make_shared<const CallDeadline>(CallDeadline{at});
    t_open_calls.push_back(call);
    return call;
}

struct LdapContext final : StoreContext {
    std::shared_ptr<const CallDeadline> call; // from the context's first read
    uint64_t generation = 0;
    WideString tree;      // folded
    bool has_tree = false;
    std::string root;     // the tree's root DN
    uint32_t tree_limit = 0;
    std::vector<size_t> servers; // the tree's, in order
    bool tree_checked = false;
    int32_t tree_code = 0; // 0 when the tree's root entry is there, else its code
    std::unordered_map<WideString, CachedEntry> entries; // by folded name
    bool started = false;         // a round has been answered
    std::vector<Followed> followed; // what this context's reads followed
    // The contextCSN the first round brought back (empty: none) and the
    // server that answered it.
    std::string csn;
    size_t csn_server = 0;
    // The tree's load record, read with every round: entries that an
    // unfinished load changes read as they were before it.
    std::string record_dn;
    LoadView load;
};

// What the contexts read of one tree on one server, for the contexts after
// them; under LdapStore::shared_mutex_.
struct SharedTree {
    std::string csn;      // what the entries were read under; empty: none kept
    std::string observed; // what the last round brought back
    std::unordered_map<WideString, CachedEntry> entries;
};

class LdapStore final : public Store {
public:
    explicit LdapStore(const std::vector<std::string> &uris) : settings_(ReadSettings(uris))
    {
        if (!settings_.problem.empty())
            std::fprintf(stderr, "dirwin32: LDAP settings: %s\n", settings_.problem.c_str());
        for (const AttributeMapping &mapping : settings_.mappings) {
            if (std::find(all_attributes_.begin(), all_attributes_.end(), mapping.ldap_name) ==
                all_attributes_.end())
                all_attributes_.push_back(mapping.ldap_name);
            if (IsMemberOfMapping(mapping)) member_of_ = mapping.ldap_name;
        }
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
    int32_t Run(const LdapContext &state, std::vector<Request> &batch, size_t *answered = nullptr);
    uint32_t TreeLimit(const WideString &tree);
    int32_t CodeOfAnswer(const Request &request, const WideString &name, const std::string &root, int32_t tree_code,
                         std::shared_ptr<const Object> &object) const;
    Request SearchFor(const std::string &dn, const std::vector<WideString> *wanted) const;
    Request SearchByDn(const std::string &base, const char *attribute, const std::vector<std::string> &dns) const;
    Request GroupsOf(const std::string &root, const std::string &dn) const;
    int32_t CodeOfFound(const Request &search, const std::vector<std::string> &found_keys,
                        const std::string &key, const WideString &name, const std::string &root,
                        std::shared_ptr<const Object> &object) const;
    int32_t CheckTree(LdapContext &state, const std::string &root);
    int32_t CodeBefore(const LdapContext &state, const std::string &root, const std::string &key,
                       const WideString &name, std::shared_ptr<const Object> &object) const;
    int32_t FollowRanges(const LdapContext &state, EntryText &entry);
    int32_t FindCached(LdapContext &state, const std::string &root, const WideString &name,
                       const std::vector<WideString> *wanted, std::shared_ptr<const Object> &object);
    bool WantsGroups(const std::vector<WideString> *wanted) const;
    int32_t ReadGroups(LdapContext &state, const std::string &root, CachedEntry &entry,
                       std::shared_ptr<const Object> &object);
    int32_t FindOnce(LdapContext &state, const std::string &root, const WideString &name,
                     const std::vector<WideString> *wanted, std::shared_ptr<const Object> &object,
                     int attempt = 0);
    int32_t ReadRound(LdapContext &state, const std::string &root, const std::vector<WideString> &names,
                      bool groups_of_first, bool &again);
    void AddAhead(LdapContext &state, const WideString &name, std::vector<WideString> &batch);
    void Learn(const WideString &tree, const Followed &followed);
    static std::string SuffixOf(const Dialect &dialect, const std::string &root);
    static std::string SharedKey(size_t server, const std::string &root);

    Settings settings_;
    // What a read that serves every later read of the entry asks for: the
    // naming and class attributes and the mapped ones, never "*" (a
    // group's member list would come along).
    std::vector<std::string> all_attributes_ = {"objectClass", "qmName", "qmAttribute"};
    std::string member_of_ = "memberOf"; // the LDAP attribute of "Group Membership"
    std::atomic<uint64_t> generation_{1};
    std::mutex load_mutex_;
    std::vector<Written> written_; // under load_mutex_
    std::unordered_set<WideString> loaded_trees_; // folded names, under load_mutex_
    std::vector<std::vector<UndoBatch>> pending_;  // by server: undo the server was gone for, under load_mutex_
    bool FinishPending(std::string &problem);
    std::vector<char> recovered_; // by server: loads that gone holders left were rolled back, under load_mutex_
    std::vector<char> touched_;   // by server: this process loaded there, under load_mutex_
    long owner_pid_ = 0;          // the process whose loads the above are, under load_mutex_
    void ForgetInheritedLoads();
    bool Recover(size_t server, std::string &problem);
    std::mutex limits_mutex_;
    std::unordered_map<WideString, uint32_t> limits_; // by folded tree name
    std::mutex followed_mutex_;
    std::unordered_map<WideString, std::vector<Followed>> learned_; // by folded tree, the latest last
    std::mutex shared_mutex_;
    std::unordered_map<std::string, SharedTree> shared_; // by SharedKey
    std::unordered_map<WideString, size_t> preferred_;    // by folded tree: the server that answered last
    void ForgetShared();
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
int32_t LdapStore::Run(const LdapContext &state, std::vector<Request> &batch, size_t *answered)
{
    std::string problem;
    const int32_t code = RunCallBatch(settings_, state.servers, state.call->at, batch, problem, answered);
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

// The object that one base read gives for the name, or the code of its
// absence: -601 when the tree's root is there, else -632. Whether it is
// there comes from a base read of the root (tree_code: 0 there, -632 not,
// -1 not known yet); a matchedDN within the root tells it too, but not
// every server sends one (AD often does not).
int32_t LdapStore::CodeOfAnswer(const Request &request, const WideString &name, const std::string &root,
                                int32_t tree_code, std::shared_ptr<const Object> &object) const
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
    if (request.result == LDAP_NO_SUCH_OBJECT) {
        if (tree_code == 0 || (!request.matched_dn.empty() && DnWithin(request.matched_dn, root)))
            return DIR_ERR_NO_SUCH_OBJECT;
        return tree_code < 0 ? -1 : DIRSIM_ERR_UNKNOWN_TREE;
    }
    if (request.result == LDAP_INVALID_DN_SYNTAX) return DIR_ERR_NO_SUCH_OBJECT;
    return CodeOfLdapResult(request.result, false);
}

// Whether the tree's root entry is there: a base read of the root.
int32_t LdapStore::CheckTree(LdapContext &state, const std::string &root)
{
    if (state.tree_checked) return state.tree_code;
    std::vector<Request> batch = {SearchFor(root, &kNoWantedAttributes)};
    if (int32_t code = Run(state, batch)) return code;
    const Request &answer = batch[0];
    int32_t code = 0;
    if (answer.result == LDAP_NO_SUCH_OBJECT || (answer.result == LDAP_SUCCESS && !answer.has_entry))
        code = DIRSIM_ERR_UNKNOWN_TREE;
    else if (answer.result != LDAP_SUCCESS)
        return CodeOfLdapResult(answer.result, false);
    state.tree_checked = true;
    state.tree_code = code;
    return code;
}

void LdapStore::Learn(const WideString &tree, const Followed &followed)
{
    std::lock_guard<std::mutex> lock(followed_mutex_);
    std::vector<Followed> &learned = learned_[tree];
    auto found = std::find(learned.begin(), learned.end(), followed);
    if (found != learned.end()) learned.erase(found);
    learned.push_back(followed);
    if (learned.size() > kMaxLearned) learned.erase(learned.begin());
}

// The reference of one value: its target's name, and what a read of that
// target follows; false for a value that names nothing.
bool ReferenceOf(const Attribute &attribute, const Value &value, WideString &target, Followed &followed)
{
    if (value.error) return false;
    if (attribute.syntax == DIR_SYNTAX_DIRECTORY_NAME) {
        target = value.text;
        followed = {attribute.folded, WideString(), false};
    } else if (attribute.syntax == DIR_SYNTAX_POLICY_REFERENCE && value.has_target) {
        target = value.target;
        followed = {attribute.folded, value.has_class ? Fold(value.class_name) : WideString(), value.has_class};
    } else {
        return false;
    }
    return !target.empty();
}

// What a read of `name` takes along. The reference that led to the name
// (an entry read before holds it as a value) is followed from now on; then
// every followed reference, this context's and those of the contexts
// before, in every entry read so far, gives the names not read yet.
void LdapStore::AddAhead(LdapContext &state, const WideString &name, std::vector<WideString> &batch)
{
    WideString target;
    Followed followed;
    for (const auto &[key, cached] : state.entries) {
        if (!cached.object) continue;
        for (const Attribute &attribute : cached.object->attributes) {
            if (attribute.syntax != DIR_SYNTAX_DIRECTORY_NAME && attribute.syntax != DIR_SYNTAX_POLICY_REFERENCE)
                continue;
            for (const Value &value : attribute.values) {
                const WideString &named =
                    attribute.syntax == DIR_SYNTAX_DIRECTORY_NAME ? value.text : value.target;
                if (!EqualFolded(named, name) || !ReferenceOf(attribute, value, target, followed) ||
                    std::find(state.followed.begin(), state.followed.end(), followed) != state.followed.end())
                    continue;
                state.followed.push_back(followed);
                Learn(state.tree, followed);
            }
        }
    }
    std::vector<Followed> follows = state.followed;
    {
        std::lock_guard<std::mutex> lock(followed_mutex_);
        for (const Followed &learned : learned_[state.tree])
            if (std::find(follows.begin(), follows.end(), learned) == follows.end()) follows.push_back(learned);
    }
    if (follows.empty()) return;
    std::unordered_set<WideString> taken;
    for (const WideString &each : batch) taken.insert(Fold(each));
    for (const auto &[key, cached] : state.entries) {
        if (!cached.object) continue;
        for (const Attribute &attribute : cached.object->attributes) {
            if (attribute.syntax != DIR_SYNTAX_DIRECTORY_NAME && attribute.syntax != DIR_SYNTAX_POLICY_REFERENCE)
                continue;
            bool any = false;
            for (const Followed &each : follows) any = any || each.attribute == attribute.folded;
            if (!any) continue;
            for (const Value &value : attribute.values) {
                if (batch.size() >= kMaxBatch) return;
                if (value.error) continue;
                const bool reference = attribute.syntax == DIR_SYNTAX_POLICY_REFERENCE;
                if (reference && !value.has_target) continue;
                const WideString &named = reference ? value.target : value.text;
                if (named.empty() || named.size() > kMaxNameUnits) continue;
                bool wanted = false;
                for (const Followed &each : follows)
                    wanted = wanted || (each.attribute == attribute.folded &&
                                        (!reference ? !each.has_class
                                                    : each.has_class == value.has_class &&
                                                          (!value.has_class || EqualFolded(value.class_name, each.class_name))));
                if (!wanted) continue;
                WideString key_of = Fold(named);
                if (state.entries.count(key_of) || !taken.insert(key_of).second) continue;
                batch.push_back(named);
            }
        }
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

// One search below base for the entries of several DNs at once:
// (|(entryDN=dn1)(entryDN=dn2)...) (or distinguishedName), each DN escaped
// for the filter.
Request LdapStore::SearchByDn(const std::string &base, const char *attribute,
                              const std::vector<std::string> &dns) const
{
    Request request;
    request.kind = Request::kSearch;
    request.dn = base;
    request.subtree = true;
    request.attributes = all_attributes_;
    request.filter = DnFilter(attribute, dns);
    return request;
}

// The groups of the tree whose member holds dn: its direct groups where
// memberOf also lists nested ones.
Request LdapStore::GroupsOf(const std::string &root, const std::string &dn) const
{
    Request request;
    request.kind = Request::kSearch;
    request.dn = root;
    request.subtree = true;
    request.attributes = {"1.1"};
    request.filter = "(member=" + EscapeFilterValue(dn) + ")";
    return request;
}

std::string LdapStore::SharedKey(size_t server, const std::string &root)
{
    return std::to_string(server) + "\n" + DnKey(root);
}

// The naming context of the server's root DSE that holds the tree's root
// (the nearest); empty when none is known.
std::string LdapStore::SuffixOf(const Dialect &dialect, const std::string &root)
{
    std::string best;
    for (const std::string &context : dialect.naming_contexts)
        if (!context.empty() && DnWithin(root, context) && DnDepth(context) > DnDepth(best)) best = context;
    return best;
}

void LdapStore::ForgetShared()
{
    std::lock_guard<std::mutex> lock(shared_mutex_);
    shared_.clear();
}

// The contextCSN values of an entry as one text (several servers' CSNs
// sorted); empty when it has none.
std::string CsnOf(const EntryText &entry)
{
    const std::vector<std::string> *values = entry.Values("contextCSN");
    if (!values || values->empty()) return std::string();
    std::vector<std::string> sorted = *values;
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (const std::string &value : sorted) out += value + ";";
    return out;
}

bool LdapStore::WantsGroups(const std::vector<WideString> *wanted) const
{
    if (!wanted) return true;
    for (const WideString &each : *wanted)
        if (const AttributeMapping *mapping = FindMapping(settings_.mappings, Fold(each)))
            if (IsMemberOfMapping(*mapping)) return true;
    return false;
}

// The direct groups of an entry read without them: one search of the
// groups whose member holds it.
int32_t LdapStore::ReadGroups(LdapContext &state, const std::string &root, CachedEntry &entry,
                              std::shared_ptr<const Object> &object)
{
    std::vector<Request> batch = {GroupsOf(root, entry.without_groups->dn)};
    if (int32_t code = Run(state, batch)) return code;
    if (batch[0].result != LDAP_SUCCESS) {
        SetLastFailure("the search for the groups of " + entry.without_groups->dn + " failed: " +
                       ldap_err2string(batch[0].result));
        return CodeOfLdapResult(batch[0].result, false);
    }
    EntryText text = *entry.without_groups;
    SetDirectGroups(text, member_of_, batch[0]);
    std::shared_ptr<Object> made = ObjectOfEntry(text, settings_, root);
    if (!made) return DIR_ERR_NO_SUCH_OBJECT;
    entry.object = made;
    entry.without_groups.reset();
    object = std::move(made);
    return 0;
}

int32_t LdapStore::FindCached(LdapContext &state, const std::string &root, const WideString &name,
                              const std::vector<WideString> *wanted, std::shared_ptr<const Object> &object)
{
    const WideString key = Fold(name);
    const bool wants_groups = WantsGroups(wanted);
    auto cached = state.entries.find(key);
    if (cached != state.entries.end()) {
        if (cached->second.code == 0 && cached->second.without_groups && wants_groups)
            return ReadGroups(state, root, cached->second, object);
        object = cached->second.object;
        return cached->second.code;
    }
    // What earlier contexts read, while the contextCSN of this context's
    // first round is the one they read it under. The first round itself
    // always goes to the server: it brings back the contextCSN, and its
    // entries cost the server little more than the search does.
    if (state.started && !state.csn.empty()) {
        std::lock_guard<std::mutex> lock(shared_mutex_);
        auto tree = shared_.find(SharedKey(state.csn_server, root));
        if (tree != shared_.end() && tree->second.csn == state.csn) {
            auto kept = tree->second.entries.find(key);
            if (kept != tree->second.entries.end()) {
                CachedEntry &taken = state.entries[key] = kept->second;
                if (taken.code == 0 && taken.without_groups && wants_groups)
                    return ReadGroups(state, root, taken, object);
                object = taken.object;
                return taken.code;
            }
        }
    }
    // The name; on the context's first read, the containers above it (the
    // object of a lookup, whose containers its walk climbs); and what the
    // context reads next.
    std::vector<WideString> names = {name};
    if (!state.started)
        for (WideString above = ParentOfName(name); !above.empty(); above = ParentOfName(above))
            names.push_back(above);
    AddAhead(state, name, names);
    int32_t code = 0;
    // Once more when the server turned out to know no entryDN.
    for (int round = 0; round < 3; ++round) {
        bool again = false;
        code = ReadRound(state, root, names, wants_groups, again);
        if (code != 0) return code;
        if (!again || state.entries.count(key)) break;
    }
    auto answer = state.entries.find(key);
    if (answer == state.entries.end()) return code != 0 ? code : DIRSIM_ERR_SERVER;
    if (answer->second.code == 0 && answer->second.without_groups && wants_groups)
        return ReadGroups(state, root, answer->second, object);
    object = answer->second.object;
    return answer->second.code;
}

// An attribute the server sent in part, as AD sends long lists
// ("memberOf;range=0-1499"): its name, and where the next range begins;
// false for a whole attribute or the last range ("...;range=1500-*").
bool NextRange(const std::string &sent, std::string &name, std::string &next)
{
    const std::string lower = qmcommon::FoldedAscii(sent);
    const size_t at = lower.find(";range=");
    if (at == std::string::npos) return false;
    name = sent.substr(0, at);
    const size_t dash = lower.find('-', at);
    if (dash == std::string::npos) return false;
    const std::string end = lower.substr(dash + 1);
    if (end == "*" || end.empty() || end.size() > 9 || end.find_first_not_of("0123456789") != std::string::npos)
        return false;
    next = std::to_string(std::stoul(end) + 1);
    return true;
}

// The values of attributes sent in ranges, read whole: each next range in
// a base read of the entry (a round trip each, as the server allows no
// more at once), then kept under the attribute's own name. A server that
// keeps sending ranges is followed so far only.
int32_t LdapStore::FollowRanges(const LdapContext &state, EntryText &entry)
{
    constexpr int kMaxRanges = 10000;
    for (auto &attribute : entry.attributes) {
        std::string name, next;
        const bool ranged = qmcommon::FoldedAscii(attribute.first).find(";range=") != std::string::npos;
        if (!ranged) continue;
        bool more = NextRange(attribute.first, name, next);
        if (name.empty()) name = attribute.first.substr(0, qmcommon::FoldedAscii(attribute.first).find(";range="));
        for (int range = 0; more; ++range) {
            if (range == kMaxRanges) {
                SetLastFailure(entry.dn + ": the server sent " + name + " in more than " +
                               std::to_string(kMaxRanges) + " ranges");
                return DIRSIM_ERR_SERVER;
            }
            std::vector<Request> batch = {SearchFor(entry.dn, &kNoWantedAttributes)};
            batch[0].attributes = {name + ";range=" + next + "-*"};
            if (int32_t code = Run(state, batch)) return code;
            more = false;
            if (batch[0].result != LDAP_SUCCESS || !batch[0].has_entry) break;
            for (auto &part : batch[0].entry.attributes) {
                std::string part_name, part_next;
                const bool part_more = NextRange(part.first, part_name, part_next);
                const std::string lower = qmcommon::FoldedAscii(part.first);
                if (lower.find(";range=") == std::string::npos ||
                    !qmcommon::EqualFoldedAscii(part.first.substr(0, lower.find(";range=")), name))
                    continue;
                attribute.second.insert(attribute.second.end(), part.second.begin(), part.second.end());
                more = part_more;
                next = part_next;
            }
        }
        attribute.first = name;
    }
    return 0;
}

// Where memberOf lists nested groups too: the entry's groups are those
// whose member holds it, in the order the server found them.
void SetDirectGroups(EntryText &entry, const std::string &member_of, const Request &groups)
{
    std::vector<std::string> dns;
    for (const EntryText &group : groups.found) dns.push_back(group.dn);
    entry.attributes.erase(std::remove_if(entry.attributes.begin(), entry.attributes.end(),
                                          [&](const auto &attribute) {
                                              return qmcommon::EqualFoldedAscii(attribute.first, member_of);
                                          }),
                           entry.attributes.end());
    if (!dns.empty()) entry.attributes.emplace_back(member_of, std::move(dns));
}

// AD's change indicator from a root DSE answer; empty when it has none.
std::string UsnOf(const Request &root_dse)
{
    if (root_dse.result != LDAP_SUCCESS || !root_dse.has_entry) return std::string();
    const std::vector<std::string> *values = root_dse.entry.Values("highestCommittedUSN");
    if (!values || values->size() != 1 || (*values)[0].empty()) return std::string();
    return "usn:" + (*values)[0];
}

// One round trip for the names the context has not read. again: some
// names are still missing and another round may find them.
//
// The round is made for the server's dialect (dialect.h). While it is not
// known (the process's first round on that server and connection set),
// the names are read by base reads, which every server answers alike, and
// the same round asks the root DSE, a base read of the tree's root and the
// probes whose answers choose the plan of the rounds after it.
int32_t LdapStore::ReadRound(LdapContext &state, const std::string &root, const std::vector<WideString> &names,
                             bool groups_of_first, bool &again)
{
    constexpr size_t kNone = static_cast<size_t>(-1);
    again = false;
    struct Asked {
        WideString name;
        WideString folded;
        std::string key;
        std::string dn;
        size_t request = 0;
        size_t groups = kNone;
    };
    std::vector<Asked> asked;
    for (const WideString &each : names) {
        Asked one;
        one.name = each;
        one.folded = Fold(each);
        if (state.entries.count(one.folded)) continue;
        if (!DnOfName(each, root, settings_.naming_attributes, one.dn)) {
            CachedEntry none;
            none.code = DIR_ERR_NO_SUCH_OBJECT;
            state.entries[one.folded] = none;
            continue;
        }
        one.key = DnKey(one.dn);
        asked.push_back(std::move(one));
    }
    const bool first = !state.started;
    const bool sharing = !state.servers.empty() && g_ldap_sharing.load();
    // After the first round: what earlier contexts read is not asked again
    // while it holds.
    if (!first && !state.csn.empty() && !asked.empty()) {
        std::lock_guard<std::mutex> lock(shared_mutex_);
        auto tree = shared_.find(SharedKey(state.csn_server, root));
        if (tree != shared_.end() && tree->second.csn == state.csn)
            for (size_t i = 0; i < asked.size();) {
                auto kept = tree->second.entries.find(asked[i].folded);
                if (kept == tree->second.entries.end()) {
                    ++i;
                    continue;
                }
                state.entries[asked[i].folded] = kept->second;
                asked.erase(asked.begin() + static_cast<ptrdiff_t>(i));
            }
    }
    if (asked.empty() && !first) return 0;

    // The server the round goes to first: the one that answered the tree
    // last, and what is known of it.
    size_t guess = state.servers.empty() ? 0 : state.servers[0];
    if (first && sharing) {
        std::lock_guard<std::mutex> lock(shared_mutex_);
        auto preferred = preferred_.find(state.tree);
        if (preferred != preferred_.end() &&
            std::find(state.servers.begin(), state.servers.end(), preferred->second) != state.servers.end())
            guess = preferred->second;
    }
    Dialect dialect;
    const bool known = KnownDialect(settings_, guess, dialect);
    if (!known) dialect = ForcedDialect(settings_);
    const bool discover = !known || dialect.plan == ReadPlan::kUnknown;
    const ReadPlan plan = discover && !dialect.plan_forced ? ReadPlan::kBase : dialect.plan;
    const bool by_dn = plan == ReadPlan::kEntryDn || plan == ReadPlan::kDistinguishedName;
    const char *dn_attribute = plan == ReadPlan::kDistinguishedName ? "distinguishedName" : "entryDN";
    // Direct groups by a member search where memberOf may list nested
    // ones: for the name asked for, when its reader wants them (the names
    // read ahead get theirs when a read wants them).
    const bool ask_groups = groups_of_first && !names.empty() && (!known || !dialect.direct_member_of);
    const WideString first_name = names.empty() ? WideString() : Fold(names[0]);

    // The contextCSN of the suffix (entryDN searches start there) or AD's
    // highestCommittedUSN (the root DSE, asked first in the round) tells
    // whether what earlier contexts kept still holds.
    std::string suffix, prior;
    if (first && sharing) {
        std::lock_guard<std::mutex> lock(shared_mutex_);
        if (!discover && plan == ReadPlan::kEntryDn && dialect.change == ChangeIndicator::kContextCsn)
            suffix = SuffixOf(dialect, root);
        auto tree = shared_.find(SharedKey(guess, root));
        if (tree != shared_.end()) prior = tree->second.observed;
    }

    std::vector<Request> batch;
    size_t root_dse = kNone, root_read = kNone, probes = kNone, first_search = kNone;
    if (discover) {
        root_dse = batch.size();
        batch.push_back(RootDseRequest());
    } else if (first && sharing && dialect.change == ChangeIndicator::kHighestCommittedUsn) {
        Request request;
        request.kind = Request::kSearch;
        request.dn = "";
        request.attributes = {"highestCommittedUSN"};
        root_dse = batch.size();
        batch.push_back(std::move(request));
    }
    // Whether the tree is there: a base read of its root (with the entryDN
    // or distinguishedName plan, the root among the first search's DNs).
    if (discover || (!by_dn && !state.tree_checked)) {
        root_read = batch.size();
        batch.push_back(SearchFor(root, &kNoWantedAttributes));
    }
    if (discover && !dialect.plan_forced) {
        probes = batch.size();
        for (Request &probe : PlanProbes(root)) batch.push_back(std::move(probe));
    }
    const bool from_suffix = first && !suffix.empty();
    bool record_in_search = false;
    if (by_dn) {
        std::vector<std::string> together;
        std::string base = from_suffix ? suffix : root;
        if (from_suffix) together.push_back(suffix);
        if (first && (!from_suffix || !SameDn(suffix, root))) together.push_back(root);
        // The tree's load record, within the root: in the same search, when
        // there is one to send (what earlier calls read needs none: it holds
        // for the change indicator of this call's first round, record
        // included).
        record_in_search = DnWithin(state.record_dn, base) && (from_suffix || !asked.empty());
        if (record_in_search &&
            std::none_of(together.begin(), together.end(), [&](const std::string &dn) { return SameDn(dn, state.record_dn); }))
            together.push_back(state.record_dn);
        first_search = batch.size();
        for (Asked &one : asked) {
            if (together.size() == kMaxDnsPerSearch) {
                batch.push_back(SearchByDn(base, dn_attribute, together));
                together.clear();
                base = root;
            }
            one.request = batch.size();
            together.push_back(one.dn);
        }
        if (!together.empty()) batch.push_back(SearchByDn(base, dn_attribute, together));
        if (first_search == batch.size()) first_search = kNone;
        if (from_suffix && first_search != kNone) batch[first_search].attributes.push_back("contextCSN");
    } else {
        for (Asked &one : asked) {
            one.request = batch.size();
            batch.push_back(SearchFor(one.dn, nullptr));
        }
    }
    if (ask_groups)
        for (Asked &one : asked)
            if (one.folded == first_name) {
                one.groups = batch.size();
                batch.push_back(GroupsOf(root, one.dn));
            }
    if (batch.empty()) return 0;
    const size_t record_read = record_in_search ? first_search : batch.size();
    if (!record_in_search) batch.push_back(LoadRecordRead(state.record_dn));
    size_t answered = guess;
    if (int32_t code = Run(state, batch, &answered)) return code;
    state.started = true;

    if (discover) {
        Dialect found = DialectOfRootDse(batch[root_dse], settings_);
        if (probes != kNone) {
            const ReadPlan probed = PlanOfProbes({batch[probes], batch[probes + 1]}, batch[root_read]);
            if (probed != ReadPlan::kUnknown) found.plan = probed;
        }
        if (answered == guess) KeepDialect(settings_, answered, found);
        dialect = found;
    }
    if (by_dn && first_search != kNone) {
        const int result = batch[first_search].result;
        if (result == LDAP_UNDEFINED_TYPE || result == LDAP_INAPPROPRIATE_MATCHING ||
            result == LDAP_UNWILLING_TO_PERFORM || result == LDAP_PROTOCOL_ERROR) {
            // The server refuses the plan's filter: base reads from now on.
            dialect.plan = ReadPlan::kBase;
            KeepDialect(settings_, answered, dialect);
            state.started = false;
            again = true;
            return 0;
        }
    }
    {
        std::string problem;
        Request record = batch[record_read];
        if (record_in_search) {
            // The record among the entries the search found.
            record.has_entry = false;
            if (record.result == LDAP_SUCCESS)
                for (const EntryText &entry : record.found)
                    if (SameDn(entry.dn, state.record_dn)) {
                        record.has_entry = true;
                        record.entry = entry;
                    }
            record.found.clear();
        }
        bool retry = false;
        if (int32_t code = UpdateLoadView(settings_, state.servers, state.call->at, state.record_dn,
                                          record, state.load, problem, retry)) {
            // Nothing of this round is used yet: read once more when that
            // can tell (on the call's first round, whatever the record
            // said: the call has seen nothing yet).
            if (retry || first) {
                if (first) {
                    state.load = LoadView();
                    state.started = false;
                }
                again = true;
                return 0;
            }
            SetLastFailure(problem);
            return code;
        }
    }
    // The keys of the DNs that the searches by DN found, each made once.
    std::vector<std::vector<std::string>> found_keys(batch.size());
    for (size_t r = 0; r < batch.size(); ++r)
        if (batch[r].subtree)
            for (const EntryText &entry : batch[r].found) found_keys[r].push_back(DnKey(entry.dn));

    // Whether the tree is there.
    bool root_missing = false;
    if (root_read != kNone) {
        const Request &answer = batch[root_read];
        if (answer.result == LDAP_SUCCESS || answer.result == LDAP_NO_SUCH_OBJECT) {
            root_missing = !(answer.result == LDAP_SUCCESS && answer.has_entry);
            state.tree_checked = true;
            state.tree_code = root_missing ? DIRSIM_ERR_UNKNOWN_TREE : 0;
        }
    }
    std::string csn;
    if (by_dn && first && first_search != kNone &&
        (batch[first_search].result == LDAP_SUCCESS || batch[first_search].result == LDAP_NO_SUCH_OBJECT)) {
        const std::string suffix_key = DnKey(suffix), root_key = DnKey(root);
        const Request &search = batch[first_search];
        root_missing = true;
        for (size_t i = 0; i < search.found.size(); ++i) {
            if (from_suffix && found_keys[first_search][i] == suffix_key) csn = CsnOf(search.found[i]);
            if (found_keys[first_search][i] == root_key) root_missing = false;
        }
        state.tree_checked = true;
        state.tree_code = root_missing ? DIRSIM_ERR_UNKNOWN_TREE : 0;
    }
    if (root_dse != kNone && dialect.change == ChangeIndicator::kHighestCommittedUsn) csn = UsnOf(batch[root_dse]);

    // What the first round tells of the kept entries.
    bool keep_round = false;
    if (first && sharing) {
        std::lock_guard<std::mutex> lock(shared_mutex_);
        preferred_[state.tree] = answered;
        if (!csn.empty() && !root_missing) {
            SharedTree &tree = shared_[SharedKey(answered, root)];
            if (tree.csn != csn) {
                tree.entries.clear();
                tree.csn = csn;
            }
            keep_round = answered == guess && prior == csn;
            tree.observed = csn;
            state.csn = csn;
            state.csn_server = answered;
        }
    }

    const int32_t tree_code = state.tree_checked ? state.tree_code : -1;
    std::vector<std::pair<WideString, CachedEntry>> keeping;
    for (const Asked &one : asked) {
        Request &answer = batch[one.request];
        CachedEntry entry;
        if (int32_t before = CodeBefore(state, root, one.key, one.name, entry.object); before != 1) {
            // As it was before an unfinished load: for this call only.
            entry.code = before;
            state.entries[one.folded] = std::move(entry);
            continue;
        }
        if (root_missing) {
            entry.code = DIRSIM_ERR_UNKNOWN_TREE;
            state.entries[one.folded] = std::move(entry);
            continue;
        }
        if (answer.subtree && answer.result != LDAP_SUCCESS && answer.result != LDAP_NO_SUCH_OBJECT) continue;
        bool whole = true;
        if (!answer.subtree && answer.has_entry) whole = FollowRanges(state, answer.entry) == 0;
        if (answer.subtree)
            for (size_t i = 0; i < answer.found.size(); ++i)
                if (found_keys[one.request][i] == one.key) whole = whole && FollowRanges(state, answer.found[i]) == 0;
        // An entry whose values could not all be read is no answer.
        if (!whole) continue;
        if (!dialect.direct_member_of) {
            EntryText *text = !answer.subtree && answer.has_entry ? &answer.entry : nullptr;
            if (answer.subtree)
                for (size_t i = 0; i < answer.found.size(); ++i)
                    if (found_keys[one.request][i] == one.key) text = &answer.found[i];
            if (one.groups != kNone) {
                const Request &groups = batch[one.groups];
                // Without its groups the entry is no answer.
                if (groups.result != LDAP_SUCCESS) continue;
                if (text) SetDirectGroups(*text, member_of_, groups);
            } else if (text) {
                entry.without_groups = std::make_shared<const EntryText>(*text);
                SetDirectGroups(*text, member_of_, Request());
            }
        }
        entry.code = answer.subtree
                         ? CodeOfFound(answer, found_keys[one.request], one.key, one.name, root, entry.object)
                         : CodeOfAnswer(answer, one.name, root, tree_code, entry.object);
        // A failure of the server is no answer about the name: not kept.
        if (entry.code == 0 || entry.code == DIR_ERR_NO_SUCH_OBJECT || entry.code == DIRSIM_ERR_UNKNOWN_TREE) {
            if (entry.code != DIRSIM_ERR_UNKNOWN_TREE) keeping.emplace_back(one.folded, entry);
            state.entries[one.folded] = std::move(entry);
        }
    }
    // Kept for later contexts: see the top of this file.
    if (!keeping.empty() && !state.csn.empty() && answered == state.csn_server && (!first || keep_round)) {
        std::lock_guard<std::mutex> lock(shared_mutex_);
        auto tree = shared_.find(SharedKey(answered, root));
        if (tree != shared_.end() && tree->second.csn == state.csn) {
            if (tree->second.entries.size() + keeping.size() > kMaxShared) tree->second.entries.clear();
            for (auto &[folded, entry] : keeping) tree->second.entries[folded] = std::move(entry);
        }
    }
    return 0;
}

// The answer for a name whose entry an unfinished load changes: the entry
// as it was before the load (1: no such entry, the server's answer holds).
int32_t LdapStore::CodeBefore(const LdapContext &state, const std::string &root, const std::string &key,
                              const WideString &name, std::shared_ptr<const Object> &object) const
{
    object = nullptr;
    if (state.load.before.empty()) return 1;
    auto tree = state.load.before.find(DnKey(root));
    if (tree != state.load.before.end() && !tree->second) return DIRSIM_ERR_UNKNOWN_TREE;
    auto found = state.load.before.find(key);
    if (found == state.load.before.end()) return 1;
    if (!found->second) return DIR_ERR_NO_SUCH_OBJECT;
    std::shared_ptr<Object> made = ObjectOfEntry(*found->second, settings_, root);
    if (!made || !EqualFolded(made->name, name)) return DIR_ERR_NO_SUCH_OBJECT;
    object = std::move(made);
    return 0;
}

int32_t LdapStore::FindOnce(LdapContext &state, const std::string &root, const WideString &name,
                            const std::vector<WideString> *wanted,
                            std::shared_ptr<const Object> &object, int attempt)
{
    constexpr size_t kNone = static_cast<size_t>(-1);
    std::string dn;
    if (!DnOfName(name, root, settings_.naming_attributes, dn)) return DIR_ERR_NO_SUCH_OBJECT;
    const size_t server = state.servers.empty() ? 0 : state.servers[0];
    Dialect dialect;
    const bool known = KnownDialect(settings_, server, dialect);
    // The entry and the tree's load record, in one round.
    std::vector<Request> batch = {SearchFor(dn, wanted), LoadRecordRead(state.record_dn)};
    constexpr size_t kRecord = 1;
    size_t root_dse = kNone, groups = kNone;
    if (!known) {
        root_dse = batch.size();
        batch.push_back(RootDseRequest());
    }
    bool wants_groups = !wanted;
    if (wanted)
        for (const WideString &each : *wanted)
            if (const AttributeMapping *mapping = FindMapping(settings_.mappings, Fold(each)))
                wants_groups = wants_groups || IsMemberOfMapping(*mapping);
    if (wants_groups && (!known || !dialect.direct_member_of)) {
        groups = batch.size();
        batch.push_back(GroupsOf(root, dn));
    }
    size_t answered = server;
    if (int32_t code = Run(state, batch, &answered)) return code;
    if (!known) {
        dialect = DialectOfRootDse(batch[root_dse], settings_);
        if (answered == server) KeepDialect(settings_, answered, dialect);
    }
    std::string problem;
    bool retry = false;
    if (int32_t code = UpdateLoadView(settings_, state.servers, state.call->at, state.record_dn, batch[kRecord],
                                      state.load, problem, retry)) {
        // Nothing of this read is used yet: once more when that can tell.
        if ((retry || state.entries.empty()) && attempt < 3) {
            if (state.entries.empty()) state.load = LoadView();
            return FindOnce(state, root, name, wanted, object, attempt + 1);
        }
        SetLastFailure(problem);
        return code;
    }
    if (int32_t code = CodeBefore(state, root, DnKey(dn), name, object); code != 1) return code;
    if (batch[0].has_entry)
        if (int32_t code = FollowRanges(state, batch[0].entry)) return code;
    if (groups != kNone && !dialect.direct_member_of) {
        if (batch[groups].result != LDAP_SUCCESS) return CodeOfLdapResult(batch[groups].result, false);
        if (batch[0].has_entry) SetDirectGroups(batch[0].entry, member_of_, batch[groups]);
    }
    const int32_t code = CodeOfAnswer(batch[0], name, root, state.tree_checked ? state.tree_code : -1, object);
    if (code != -1) return code;
    // noSuchObject without a matchedDN: the tree's root decides.
    const int32_t tree = CheckTree(state, root);
    return tree == 0 ? DIR_ERR_NO_SUCH_OBJECT : tree;
}

int32_t LdapStore::Find(Context &context, const WideString &tree, const WideString &name,
                        const std::vector<WideString> *wanted, Found &found)
{
    if (!settings_.problem.empty()) return DIR_ERR_NO_CONTEXT;
    std::lock_guard<std::mutex> lock(context.store_mutex);
    if (!context.store_state) {
        auto made = std::make_unique<LdapContext>();
        made->call = BeginCall(settings_.call_timeout_seconds, context.opened,
                               context.opened_on == std::this_thread::get_id());
        context.store_state = std::move(made);
    }
    LdapContext &state = static_cast<LdapContext &>(*context.store_state);
    const uint64_t generation = generation_.load();
    if (state.generation != generation || !state.has_tree || !EqualFolded(state.tree, tree)) {
        const int server = ServerFor(tree);
        if (server < 0) return DIRSIM_ERR_UNKNOWN_TREE;
        std::shared_ptr<const CallDeadline> call = std::move(state.call);
        state = LdapContext();
        state.call = std::move(call);
        state.generation = generation;
        state.tree = Fold(tree);
        state.has_tree = true;
        state.root = TreeRootDn(settings_.servers[server], tree);
        state.tree_limit = TreeLimit(tree);
        state.servers = ServersFor(tree);
        state.record_dn = LoadRecordDn(settings_.servers[server], tree);
    }
    if (Clock::now() >= state.call->at) {
        SetLastFailure("the call's time-out (" + std::to_string(settings_.call_timeout_seconds) +
                     " s) has passed");
        return DIRSIM_ERR_TIMEOUT;
    }
    const bool caching = g_ldap_caching.load();
    if (caching) {
        // Read before in this context: no DN to make.
        auto hit = state.entries.find(Fold(name));
        if (hit != state.entries.end() && hit->second.code == 0 &&
            !(hit->second.without_groups && WantsGroups(wanted))) {
            found.object = hit->second.object;
            found.tree_limit = state.tree_limit;
            return 0;
        }
    }
    const std::string &root = state.root;
    std::string dn;
    const bool named = name.size() <= kMaxNameUnits && DnOfName(name, root, settings_.naming_attributes, dn);
    std::shared_ptr<const Object> object;
    int32_t code = 0;
    if (!named) {
        // Nothing can have this name; the tree decides between -601 and -632.
        code = CheckTree(state, root);
        return code == 0 ? DIR_ERR_NO_SUCH_OBJECT : code;
    }
    if (caching)
        code = FindCached(state, root, name, wanted, object);
    else
        code = FindOnce(state, root, name, wanted, object);
    if (code != 0) return code;
    found.object = std::move(object);
    found.tree_limit = state.tree_limit;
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
    ForgetInheritedLoads();
    std::string problem;
    if (!FinishPending(problem)) {
        text = document.source + ": an earlier load could not be undone yet (" + problem + "): nothing was written";
        ForgetShared();
        generation_.fetch_add(1);
        return DIRSIM_ERR_LOAD;
    }
    touched_.resize(settings_.servers.size(), 0);
    touched_[static_cast<size_t>(server)] = 1;
    if (!Recover(static_cast<size_t>(server), problem)) {
        text = document.source + ": an unfinished load of an earlier process could not be rolled back (" + problem +
               "): nothing was written";
        ForgetShared();
        generation_.fetch_add(1);
        return DIRSIM_ERR_LOAD;
    }
    // The first load of a tree makes it afresh (below a base of the
    // client's own), as in the file store.
    const WideString tree_key = Fold(document.tree);
    const bool first = !loaded_trees_.count(tree_key);
    bool lock_left = false;
    const int32_t code = WriteDocument(settings_, static_cast<size_t>(server), document, first, written_,
                                       pending_[static_cast<size_t>(server)], text, &lock_left);
    if (code == 0) loaded_trees_.insert(tree_key);
    // A load the server left may have kept the tree's lock: looked at
    // again before the next load.
    if (lock_left) recovered_[static_cast<size_t>(server)] = 0;
    if (code == 0 && document.has_max_values_per_part) {
        std::lock_guard<std::mutex> limits(limits_mutex_);
        limits_[Fold(document.tree)] = document.max_values_per_part;
    }
    // What contexts read before is stale now, whatever the load did.
    ForgetShared();
    generation_.fetch_add(1);
    if (code != 0) text = document.source + ": " + text;
    return code;
}

// A child made by fork() is a process of its own: the loads of its parent
// are not its loads to unload, finish or count as its trees' first.
void LdapStore::ForgetInheritedLoads()
{
    const long pid = static_cast<long>(getpid());
    if (owner_pid_ == pid) return;
    if (owner_pid_ != 0) {
        written_.clear();
        loaded_trees_.clear();
        pending_.clear();
        recovered_.clear();
        touched_.clear();
    }
    owner_pid_ = pid;
}

// Once per server and process, before its first load: what loads of
// processes that are gone left unfinished is rolled back.
bool LdapStore::Recover(size_t server, std::string &problem)
{
    recovered_.resize(settings_.servers.size(), 0);
    if (recovered_[server]) return true;
    if (!RecoverAbandonedLoads(settings_, server, problem)) return false;
    recovered_[server] = 1;
    return true;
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
    ForgetInheritedLoads();
    std::string problem;
    if (!FinishPending(problem))
        std::fprintf(stderr, "dirwin32: an earlier load could not be undone yet: %s\n", problem.c_str());
    // A load of this process that the server left may have kept its
    // tree's lock: freed (and its journal rolled back) now.
    recovered_.resize(settings_.servers.size(), 0);
    for (size_t server = 0; server < settings_.servers.size(); ++server) {
        if (server >= touched_.size() || !touched_[server] || recovered_[server]) continue;
        if (!Recover(server, problem))
            std::fprintf(stderr, "dirwin32: an unfinished load could not be rolled back: %s\n", problem.c_str());
    }
    DeleteWritten(settings_, written_);
    loaded_trees_.clear();
    {
        std::lock_guard<std::mutex> limits(limits_mutex_);
        limits_.clear();
    }
    ForgetShared();
    generation_.fetch_add(1);
}

} // namespace

} // namespace dirwin32::ldap

namespace dirwin32 {

std::unique_ptr<Store> MakeLdapStore(const std::vector<std::string> &uris)
{
    return std::make_unique<ldap::LdapStore>(uris);
}

} // namespace dirwin32
