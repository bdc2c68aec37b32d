// Loading into the server: a checked document becomes entries below its
// tree's root, written with the administrator's bind (the reading bind
// when no administrator is set).
//
// Nothing is written before the whole document is planned: every name has
// a DN, names that the server would take for one entry are refused with
// both names. Then the base is made when missing, the tree's lock is taken
// (journal.cpp: one load of a tree at a time, across processes) and the
// entries the load is about to write are read. An entry there already is
// replaced only when it is one of QMUTIL's (class qmObject) and stands for
// the same name; a placeholder is never written over an entry that is
// there; an object never joins a group of others (no entry of QMUTIL's)
// unless join_groups names it. Before the first change the journal goes
// to the server: the undo of every change, and every entry as readers saw
// it. Then:
//
//   1. On a server of several trees, the tree's qmTreeName entry (made
//      with the lock, when missing).
//   2. Below a base that the settings mark as the client's own, the first
//      load of a tree in a process deletes the entries of that tree
//      (qmObject, and qmTreeName where trees share a base) that earlier
//      loads left and this one does not write; first, so that a name the
//      server takes for an earlier entry's (é and É) is free for the new
//      entry.
//   3. The entries, parents before children, one batch per depth: new ones
//      added (with qmTreeName where trees share a base), earlier loads'
//      ones replaced (their attributes that loads write; of the object
//      classes only the loader's own are added or deleted, the server's,
//      top, nsMemberOf and the like, stay); an entry the server refuses in
//      its mapped forms is written again with all its attributes in
//      qmAttribute. An entry that the load would leave as it is, is not
//      touched.
//   4. "Group Membership" through memberOf: each object joins the groups
//      it is not in yet and leaves those it is no longer in, all in one
//      batch (the order of its groups is kept in qmAttribute).
//   5. The lock freed and the journal dropped in one modify: from then on
//      readers see the new tree.
//
// Every change is logged with what it replaced. When the server refuses a
// step (or goes away), the log is undone in reverse, batch by batch, so
// that the server holds what it held before the load; an undo that cannot
// reach the server is kept and finished before the store's next load or
// unload, and stays in the journal on the server for any other process.
// Entries that a load adds are remembered, so that DirSimUnloadAll deletes
// what the loads of this process wrote (and takes away the member values
// it added to groups of others), and nothing else.
#include <algorithm>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "ldap_internal.h"

namespace dirwin32::ldap {

namespace {

// How many connections a large batch of a load is spread over, and the
// least share of one.
constexpr size_t kLoadConnections = 4;
constexpr size_t kLeastShare = 256;

// A batch of independent requests: spread over several connections when
// it is large, each share sent in windows (RunBatch), so that the server
// works on several at once.
int32_t RunSpread(const Settings &settings, size_t server, bool admin, std::vector<Request> &requests,
                  std::string &problem)
{
    const size_t shares = std::min(kLoadConnections, (requests.size() + kLeastShare - 1) / kLeastShare);
    if (shares <= 1) return RunBatch(settings, server, admin, requests, problem);
    const size_t each = (requests.size() + shares - 1) / shares;
    std::vector<std::vector<Request>> parts(shares);
    std::vector<int32_t> codes(shares, 0);
    std::vector<std::string> problems(shares);
    for (size_t i = 0; i < shares; ++i) {
        const size_t begin = std::min(requests.size(), i * each), end = std::min(requests.size(), begin + each);
        parts[i].assign(std::make_move_iterator(requests.begin() + static_cast<ptrdiff_t>(begin)),
                        std::make_move_iterator(requests.begin() + static_cast<ptrdiff_t>(end)));
    }
    {
        std::vector<std::thread> threads;
        for (size_t i = 1; i < shares; ++i)
            threads.emplace_back([&, i] { codes[i] = RunBatch(settings, server, admin, parts[i], problems[i]); });
        codes[0] = RunBatch(settings, server, admin, parts[0], problems[0]);
        for (std::thread &thread : threads) thread.join();
    }
    int32_t code = 0;
    for (size_t i = 0, at = 0; i < shares; ++i) {
        for (Request &request : parts[i]) requests[at++] = std::move(request);
        if (codes[i] && !code) {
            code = codes[i];
            problem = problems[i];
        }
    }
    return code;
}

std::string Failure(const Request &request)
{
    std::string text = request.dn + ": " + ldap_err2string(request.result);
    if (!request.diagnostic.empty()) text += " (" + request.diagnostic + ")";
    return text;
}

// Refusals of a value or of the schema, which the generic form avoids.
bool IsValueRefusal(int result)
{
    return result == LDAP_INVALID_SYNTAX || result == LDAP_CONSTRAINT_VIOLATION ||
           result == LDAP_TYPE_OR_VALUE_EXISTS || result == LDAP_UNDEFINED_TYPE ||
           result == LDAP_OBJECT_CLASS_VIOLATION || result == LDAP_INAPPROPRIATE_MATCHING;
}

bool EqualAsciiFolded(const std::string &left, const std::string &right)
{
    return qmcommon::EqualFoldedAscii(left, right);
}

// An entry of a tree that shares its base with other trees carries the
// tree's name, in qmTreeName of the auxiliary class qmAuxObject.
void TagWithTree(EntryPlan &plan, const std::string &tree)
{
    for (auto &[type, values] : plan.attributes)
        if (type == "objectClass") values.push_back("qmAuxObject");
    plan.attributes.push_back({"qmTreeName", {tree}});
}

// The DN without its first part (the text after its first unescaped ',').
std::string ParentDn(const std::string &dn)
{
    for (size_t i = 0; i < dn.size(); ++i) {
        if (dn[i] == '\\') {
            ++i;
            continue;
        }
        if (dn[i] == ',') return dn.substr(i + 1);
    }
    return std::string();
}

bool ContainsClass(const std::vector<std::string> &classes, const std::string &name)
{
    for (const std::string &one : classes)
        if (EqualAsciiFolded(one, name)) return true;
    return false;
}

bool SameClasses(const std::vector<std::string> &left, const std::vector<std::string> &right)
{
    for (const std::string &one : left)
        if (!ContainsClass(right, one)) return false;
    for (const std::string &one : right)
        if (!ContainsClass(left, one)) return false;
    return true;
}

// The classes a load writes; an entry's other classes are the server's or
// someone else's.
bool IsOwnClass(const Settings &settings, const std::string &name)
{
    for (const char *own : {"qmObject", "qmPlaceholder", "qmAuxObject", "qmAttributes"})
        if (EqualAsciiFolded(name, own)) return true;
    return EqualAsciiFolded(name, settings.partition_class);
}

std::string NameText(const WideString &name)
{
    return "\"" + Utf8FromWide(name) + "\"";
}

// The dotted name that an entry of the server stands for.
WideString NameOfEntry(const EntryText &entry, const std::string &root)
{
    if (const std::vector<std::string> *names = entry.Values("qmName"))
        if (names->size() == 1) {
            WideString name;
            if (WideFromServerText((*names)[0], name)) return name;
        }
    WideString name;
    if (NameOfDn(entry.dn, root, name)) return name;
    return WideFromUtf8(entry.dn);
}

// A base-scope read of everything an entry holds that a load can change.
Request ReadRequest(const std::string &dn)
{
    Request request;
    request.dn = dn;
    request.attributes = {"*", "memberOf"};
    return request;
}

// The attributes of a tree's root that a load may restore: the lock and
// journal name of its load record (qmAttribute) are the record's own.
std::vector<std::pair<std::string, std::vector<std::string>>> RootSnapshot(const EntryText &entry)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto &attribute : entry.attributes)
        if (!EqualAsciiFolded(attribute.first, "memberOf") &&
            !EqualAsciiFolded(attribute.first, "qmAttribute"))
            out.push_back(attribute);
    return out;
}

// The user attributes of an entry as the server gives them (memberOf,
// which the server keeps itself, left out).
std::vector<std::pair<std::string, std::vector<std::string>>> Snapshot(const EntryText &entry)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto &attribute : entry.attributes)
        if (!EqualAsciiFolded(attribute.first, "memberOf")) out.push_back(attribute);
    return out;
}


// A member value a load adds to a group or deletes from it.
struct GroupChange {
    std::string group, member;
    WideString member_name;
    bool join = true;
    bool foreign = false; // the group is an entry of others
    bool skip = false;    // left as it is
};

// Undoes the batches, the latest first; the batches that could not be
// undone (the server went away) stay in undo. True when all were undone.
bool Undo(const Settings &settings, size_t server, bool admin, std::vector<UndoBatch> &undo,
          std::string &problem)
{
    while (!undo.empty()) {
        UndoBatch &steps = undo.back();
        std::deque<ModList> storage;
        std::vector<Request> batch;
        // Deletes children first: a batch of deletes holds entries of one
        // depth, or deletes in order of depth from the deepest.
        auto order = [](const UndoStep &step) {
            return step.kind == UndoStep::kDelete ? std::make_pair(0, -static_cast<long>(DnDepth(step.dn)))
                                                  : std::make_pair(1, 0L);
        };
        std::stable_sort(steps.begin(), steps.end(),
                         [&](const UndoStep &a, const UndoStep &b) { return order(a) < order(b); });
        for (const UndoStep &step : steps) {
            Request &request = batch.emplace_back();
            request.dn = step.dn;
            ModList &mods = storage.emplace_back();
            switch (step.kind) {
            case UndoStep::kDelete:
                request.kind = Request::kDelete;
                break;
            case UndoStep::kReAdd:
                request.kind = Request::kAdd;
                for (const auto &[type, values] : step.before) mods.Add(LDAP_MOD_ADD, type, values);
                request.mods = mods.Get();
                break;
            case UndoStep::kRestore:
                // What the entry did not hold goes; then every attribute it
                // held, in its order, so that the server lists them as before.
                // A replaced attribute moves to the end of the entry: the
                // attributes from the first one changed on are replaced in
                // their order. member is left alone (its own steps undo
                // it; replacing it would reorder its members' memberOf).
                request.kind = Request::kModify;
                {
                    size_t first = step.before.size();
                    for (size_t i = 0; i < step.before.size() && first == step.before.size(); ++i)
                        for (const std::string &name : step.written)
                            if (EqualAsciiFolded(step.before[i].first, name)) first = i;
                    for (const std::string &name : step.written) {
                        bool held = false;
                        for (const auto &attribute : step.before)
                            held = held || EqualAsciiFolded(attribute.first, name);
                        if (!held) mods.Add(LDAP_MOD_REPLACE, name, {});
                    }
                    for (size_t i = first; i < step.before.size(); ++i)
                        if (!EqualAsciiFolded(step.before[i].first, "member"))
                            mods.Add(LDAP_MOD_REPLACE, step.before[i].first, step.before[i].second);
                }
                if (request.mods = mods.Get(); !request.mods[0]) request.kind = Request::kSearch;
                break;
            case UndoStep::kDeleteMember:
            case UndoStep::kAddMember:
                request.kind = Request::kModify;
                mods.Add(step.kind == UndoStep::kAddMember ? LDAP_MOD_ADD : LDAP_MOD_DELETE, "member",
                         {step.member});
                request.mods = mods.Get();
                break;
            }
        }
        // Deletes go one depth at a time.
        size_t begin = 0;
        while (begin < batch.size()) {
            size_t end = begin + 1;
            if (batch[begin].kind == Request::kDelete)
                while (end < batch.size() && batch[end].kind == Request::kDelete &&
                       DnDepth(batch[end].dn) == DnDepth(batch[begin].dn))
                    ++end;
            else
                while (end < batch.size() && batch[end].kind != Request::kDelete) ++end;
            std::vector<Request> part(std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(begin)),
                                      std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(end)));
            if (RunBatch(settings, server, admin, part, problem) != 0) {
                // What was undone of this batch need not be undone again:
                // steps are kept whole, and undoing one twice does no harm
                // (a delete of what is gone, a restore of what is restored).
                return false;
            }
            begin = end;
        }
        undo.pop_back();
    }
    return true;
}

class Writer {
public:
    Writer(const Settings &settings, size_t server, const std::string &root, bool adopt,
           std::vector<Written> &written, std::vector<UndoBatch> &undo, LoadRecord *record = nullptr)
        : settings_(settings), server_(server), admin_(settings.has_admin), adopt_(adopt), root_(root),
          written_(written), undo_(undo), record_(record)
    {
    }

    int32_t Run(std::vector<Request> &batch, std::string &text)
    {
        if (record_ && !RenewLoadRecord(settings_, *record_, text)) return DIRSIM_ERR_LOAD;
        if (RunSpread(settings_, server_, admin_, batch, text) != 0) return DIRSIM_ERR_LOAD;
        return 0;
    }

    void Remember(const std::string &dn)
    {
        Written entry;
        entry.server = server_;
        entry.dn = dn;
        entry.depth = DnDepth(dn);
        written_.push_back(std::move(entry));
    }

    UndoBatch &NewBatch() { return undo_.emplace_back(); }

    void Added(UndoBatch &batch, const std::string &dn)
    {
        UndoStep &step = batch.emplace_back();
        step.kind = UndoStep::kDelete;
        step.dn = dn;
        Remember(dn);
    }

    // An entry above the tree (the base, the tree's own entry), made when
    // it is missing; one that is there already is loaded into.
    int32_t EnsureEntry(const std::string &dn, ModList &mods, std::string &text)
    {
        std::vector<Request> batch(1);
        batch[0].kind = Request::kAdd;
        batch[0].dn = dn;
        batch[0].mods = mods.Get();
        if (int32_t code = Run(batch, text)) return code;
        if (batch[0].result == LDAP_ALREADY_EXISTS) return 0;
        if (batch[0].result != LDAP_SUCCESS) {
            text = Failure(batch[0]);
            return DIRSIM_ERR_LOAD;
        }
        Added(NewBatch(), dn);
        return 0;
    }

    int32_t EnsureBase(bool present, std::string &text)
    {
        const std::string &base = settings_.servers[server_].base_dn;
        if (base.empty() || present) return 0;
        std::string type, value;
        if (!FirstRdn(base, type, value)) {
            text = base + ": no usable base DN";
            return DIRSIM_ERR_LOAD;
        }
        ModList mods;
        mods.Add(LDAP_MOD_ADD, "objectClass", {"qmObject", "qmPlaceholder"});
        mods.Add(LDAP_MOD_ADD, type, {value});
        return EnsureEntry(base, mods, text);
    }

    int32_t EnsureTree(const Document &document, const Request &prior, std::string &text)
    {
        if (settings_.servers[server_].has_tree) return 0;
        if (prior.result == LDAP_SUCCESS && prior.has_entry) {
            if (!prior.entry.HasObjectClass("qmTree")) {
                text = root_ + ": the server's entry is no tree of QMUTIL's (class qmTree): not loaded into";
                return DIRSIM_ERR_LOAD;
            }
        } else {
            ModList mods;
            mods.Add(LDAP_MOD_ADD, "objectClass", {"qmTree"});
            mods.Add(LDAP_MOD_ADD, "qmTreeName", {Utf8FromWide(document.tree)});
            if (int32_t code = EnsureEntry(root_, mods, text)) return code;
        }
        if (!document.has_max_values_per_part) return 0;
        ModList mods;
        mods.Add(LDAP_MOD_REPLACE, "qmMaxValuesPerPart", {std::to_string(document.max_values_per_part)});
        std::vector<Request> batch(1);
        batch[0].kind = Request::kModify;
        batch[0].dn = root_;
        batch[0].mods = mods.Get();
        if (prior.has_entry) {
            UndoStep &step = NewBatch().emplace_back();
            step.kind = UndoStep::kRestore;
            step.dn = root_;
            step.written = {"qmMaxValuesPerPart"};
            step.before = RootSnapshot(prior.entry);
        }
        if (int32_t code = Run(batch, text)) return code;
        if (batch[0].result != LDAP_SUCCESS) {
            text = Failure(batch[0]);
            return DIRSIM_ERR_LOAD;
        }
        return 0;
    }

    void AddRequest(const EntryPlan &plan, std::deque<ModList> &storage, std::vector<Request> &batch)
    {
        ModList &mods = storage.emplace_back();
        for (const auto &[type, values] : plan.attributes) mods.Add(LDAP_MOD_ADD, type, values);
        Request &request = batch.emplace_back();
        request.kind = Request::kAdd;
        request.dn = plan.dn;
        request.mods = mods.Get();
    }

    // The attributes of an earlier load's entry that the plan changes: its
    // classes and those that loads write.
    // The classes of the entry that are the loader's own (the server's own
    // classes, top, nsMemberOf and the like, are not the load's to change).
    std::vector<std::string> OwnClasses(const EntryText &entry) const
    {
        std::vector<std::string> own;
        if (const std::vector<std::string> *classes = entry.Values("objectClass"))
            for (const std::string &name : *classes)
                if (IsOwnClass(settings_, name)) own.push_back(name);
        return own;
    }

    std::vector<std::string> Changed(const EntryPlan &plan, const EntryText &entry) const
    {
        std::vector<std::string> names = WrittenAttributes(settings_), changed;
        names.push_back("objectClass");
        for (const std::string &name : names) {
            std::vector<std::string> planned;
            for (const auto &[type, given] : plan.attributes)
                if (type == name) planned = given;
            if (name == "objectClass") {
                // qmAuxObject comes with qmTreeName, below.
                auto without = [](std::vector<std::string> classes) {
                    classes.erase(std::remove_if(classes.begin(), classes.end(),
                                                 [](const std::string &one) { return EqualAsciiFolded(one, "qmAuxObject"); }),
                                  classes.end());
                    return classes;
                };
                if (!SameClasses(without(planned), without(OwnClasses(entry)))) changed.push_back(name);
                continue;
            }
            const std::vector<std::string> *held = entry.Values(name.c_str());
            if (planned != (held ? *held : std::vector<std::string>())) changed.push_back(name);
        }
        // The tree an entry is of goes with the entry's next change: an
        // entry otherwise as the load would write it is left untouched.
        if (!changed.empty() && settings_.servers[server_].has_tree) {
            const std::vector<std::string> *held = entry.Values("qmTreeName");
            std::vector<std::string> planned;
            for (const auto &[type, given] : plan.attributes)
                if (type == "qmTreeName") planned = given;
            if (planned != (held ? *held : std::vector<std::string>())) {
                changed.push_back("qmTreeName");
                if (std::find(changed.begin(), changed.end(), "objectClass") == changed.end())
                    changed.push_back("objectClass");
            }
        }
        return changed;
    }

    // Replaces the changed attributes of an earlier load's entry; its
    // naming value and its groups' member stay. Of the classes only the
    // loader's own are added or deleted.
    void ReplaceRequest(const EntryPlan &plan, const EntryText &entry, const std::vector<std::string> &changed,
                        std::deque<ModList> &storage, std::vector<Request> &batch)
    {
        ModList &mods = storage.emplace_back();
        for (const std::string &name : changed) {
            std::vector<std::string> values;
            for (const auto &[type, given] : plan.attributes)
                if (type == name) values = given;
            if (name == "objectClass") {
                const std::vector<std::string> held = OwnClasses(entry);
                std::vector<std::string> add, drop;
                for (const std::string &one : values)
                    if (!ContainsClass(held, one)) add.push_back(one);
                for (const std::string &one : held)
                    if (!ContainsClass(values, one)) drop.push_back(one);
                if (!add.empty()) mods.Add(LDAP_MOD_ADD, name, add);
                if (!drop.empty()) mods.Add(LDAP_MOD_DELETE, name, drop);
                continue;
            }
            mods.Add(LDAP_MOD_REPLACE, name, values);
        }
        Request &request = batch.emplace_back();
        request.kind = Request::kModify;
        request.dn = plan.dn;
        request.mods = mods.Get();
    }

    // The plan again, with every attribute in qmAttribute.
    bool Regenerate(EntryPlan &plan, std::string &text)
    {
        EntryPlan generic;
        if (!PlanObject(*plan.object, settings_, root_, generic, text, true)) return false;
        generic.object = plan.object;
        generic.name = plan.name;
        if (!tree_value.empty()) TagWithTree(generic, tree_value);
        plan = std::move(generic);
        return true;
    }

    // On a server of trees that share one base: the tree each entry is of.
    std::string tree_value;

    // The server says an entry that was not there before the load exists:
    // another name of this load took it (the server matches names more
    // loosely than the load could tell), or someone else made it since.
    // 0 when the entry is the very one of the plan (an add that reached the
    // server before the connection broke and was sent again).
    int32_t Merged(const EntryPlan &plan, UndoBatch &undo, std::string &text)
    {
        std::vector<Request> read = {ReadRequest(plan.dn)};
        std::string other = "another entry";
        if (Run(read, text) == 0 && read[0].has_entry) {
            const EntryText &entry = read[0].entry;
            const std::vector<std::string> *names = entry.Values("qmName");
            const bool same = DnKey(entry.dn) == DnKey(plan.dn) && entry.HasObjectClass("qmObject") &&
                              (plan.placeholder ? !names
                                                : names && names->size() == 1 &&
                                                      (*names)[0] == Utf8FromWide(plan.name));
            if (same) {
                Added(undo, plan.dn);
                return 0;
            }
            other = NameText(NameOfEntry(entry, root_));
        }
        text = NameText(plan.name) + " and " + other +
               " are one entry on the LDAP server (its matching rules take the names for one): the load is undone";
        return DIRSIM_ERR_LOAD;
    }

    // A server may store another spelling of a DN than the one it was
    // given (389 DS: "st=New  York" as "st=New York"), and then know the
    // entry by that one only. An added entry whose DN the server may
    // respell (a value with blanks at either end or in a run) is read back,
    // and the DN it holds is the one every later change and delete uses,
    // its children's included.
    int32_t TakeStoredDns(const std::vector<EntryPlan *> &adds, std::string &text)
    {
        std::vector<EntryPlan *> asked;
        std::vector<Request> reads;
        for (EntryPlan *plan : adds) {
            std::string type, value;
            if (!FirstRdn(plan->dn, type, value)) continue;
            if (value.find("  ") == std::string::npos && value.front() != ' ' && value.back() != ' ') continue;
            Request &read = reads.emplace_back();
            read.dn = ParentDn(plan->dn);
            read.subtree = true;
            read.filter = "(" + type + "=" + EscapeFilterValue(value) + ")";
            read.attributes = {"1.1"};
            asked.push_back(plan);
        }
        if (reads.empty()) return 0;
        if (int32_t code = Run(reads, text)) return code;
        for (size_t i = 0; i < asked.size(); ++i) {
            const std::string old = asked[i]->dn;
            std::string stored;
            for (const EntryText &entry : reads[i].found)
                if (DnDepth(entry.dn) == DnDepth(old) && MatchingKey(entry.dn) == MatchingKey(old)) stored = entry.dn;
            if (stored.empty() || stored == old) continue;
            auto respell = [&](std::string &dn) {
                if (dn.size() >= old.size() && dn.compare(dn.size() - old.size(), old.size(), old) == 0 &&
                    (dn.size() == old.size() || dn[dn.size() - old.size() - 1] == ','))
                    dn = dn.substr(0, dn.size() - old.size()) + stored;
            };
            for (Written &entry : written_) respell(entry.dn);
            for (UndoBatch &batch : undo_)
                for (UndoStep &step : batch) respell(step.dn);
            if (plans_)
                for (EntryPlan &plan : *plans_) {
                    respell(plan.dn);
                    for (std::string &group : plan.groups) respell(group);
                }
        }
        return 0;
    }

    // All the plans of the load, whose DNs follow the server's spelling.
    std::vector<EntryPlan> *plans_ = nullptr;

    // One depth of entries: the new ones added, then the earlier loads'
    // ones replaced.
    int32_t WriteLevel(std::vector<EntryPlan *> &adds, std::vector<EntryPlan *> &replaces,
                       const std::unordered_map<std::string, const EntryText *> &prior, std::string &text)
    {
        if (!adds.empty()) {
            std::deque<ModList> storage;
            std::vector<Request> batch;
            for (EntryPlan *plan : adds) AddRequest(*plan, storage, batch);
            UndoBatch &undo = NewBatch();
            const int32_t code = Run(batch, text);
            for (size_t i = 0; i < adds.size(); ++i)
                if (batch[i].result == LDAP_SUCCESS) Added(undo, adds[i]->dn);
            if (code) {
                // The batch may have been applied in part before the server
                // went away: its entries are deleted if they are there.
                for (size_t i = 0; i < adds.size(); ++i)
                    if (batch[i].result != LDAP_SUCCESS) {
                        UndoStep &step = undo.emplace_back();
                        step.kind = UndoStep::kDelete;
                        step.dn = adds[i]->dn;
                    }
                return code;
            }
            for (size_t i = 0; i < adds.size(); ++i) {
                EntryPlan &plan = *adds[i];
                const int result = batch[i].result;
                if (result == LDAP_SUCCESS) continue;
                if (result == LDAP_ALREADY_EXISTS) {
                    if (int32_t merged = Merged(plan, undo_.back(), text)) return merged;
                    continue;
                }
                if (!(plan.object && IsValueRefusal(result) && Regenerate(plan, text))) {
                    text = Failure(batch[i]);
                    return DIRSIM_ERR_LOAD;
                }
                std::deque<ModList> one;
                std::vector<Request> retry;
                AddRequest(plan, one, retry);
                UndoBatch &again = NewBatch();
                UndoStep &step = again.emplace_back();
                step.kind = UndoStep::kDelete;
                step.dn = plan.dn;
                if (int32_t code = Run(retry, text)) return code;
                if (retry[0].result == LDAP_ALREADY_EXISTS) {
                    if (int32_t merged = Merged(plan, undo_.back(), text)) return merged;
                    continue;
                }
                if (retry[0].result != LDAP_SUCCESS) {
                    text = Failure(retry[0]);
                    return DIRSIM_ERR_LOAD;
                }
                Remember(plan.dn);
            }
            if (int32_t code = TakeStoredDns(adds, text)) return code;
        }
        if (replaces.empty()) return 0;
        std::deque<ModList> storage;
        std::vector<Request> batch;
        std::vector<EntryPlan *> changing;
        std::vector<std::vector<std::string>> first_changes;
        UndoBatch &undo = NewBatch();
        for (EntryPlan *plan : replaces) {
            const EntryText &entry = *prior.at(DnKey(plan->dn));
            std::vector<std::string> changed = Changed(*plan, entry);
            // An entry left as an earlier load wrote it is this load's only
            // below an owned base, on the tree's first load.
            if (!changed.empty() || adopt_) Remember(plan->dn);
            if (changed.empty()) continue;
            ReplaceRequest(*plan, entry, changed, storage, batch);
            changing.push_back(plan);
            first_changes.push_back(changed);
            UndoStep &step = undo.emplace_back();
            step.kind = UndoStep::kRestore;
            step.dn = plan->dn;
            step.written = std::move(changed);
            step.before = Snapshot(entry);
        }
        if (batch.empty()) return 0;
        if (int32_t code = Run(batch, text)) return code;
        for (size_t i = 0; i < changing.size(); ++i) {
            EntryPlan &plan = *changing[i];
            const int result = batch[i].result;
            if (result == LDAP_SUCCESS) continue;
            if (!(IsValueRefusal(result) && Regenerate(plan, text))) {
                text = Failure(batch[i]);
                return DIRSIM_ERR_LOAD;
            }
            const EntryText &entry = *prior.at(DnKey(plan.dn));
            const std::vector<std::string> changed = Changed(plan, entry);
            UndoStep &step = NewBatch().emplace_back();
            step.kind = UndoStep::kRestore;
            step.dn = plan.dn;
            step.written = changed;
            for (const std::string &name : first_changes[i])
                if (std::find(changed.begin(), changed.end(), name) == changed.end()) step.written.push_back(name);
            step.before = Snapshot(entry);
            std::deque<ModList> one;
            std::vector<Request> retry;
            ReplaceRequest(plan, entry, changed, one, retry);
            if (int32_t code = Run(retry, text)) return code;
            if (retry[0].result != LDAP_SUCCESS) {
                text = Failure(retry[0]);
                return DIRSIM_ERR_LOAD;
            }
        }
        return 0;
    }

    // The member values the load adds and deletes, all in one batch.
    int32_t SetGroups(const std::vector<GroupChange> &changes, std::string &text)
    {
        std::deque<ModList> storage;
        std::vector<Request> batch;
        std::vector<const GroupChange *> sent;
        UndoBatch &undo = NewBatch();
        for (const GroupChange &change : changes) {
            if (change.skip) continue;
            ModList &mods = storage.emplace_back();
            mods.Add(change.join ? LDAP_MOD_ADD : LDAP_MOD_DELETE, "member", {change.member});
            Request &request = batch.emplace_back();
            request.kind = Request::kModify;
            request.dn = change.group;
            request.mods = mods.Get();
            sent.push_back(&change);
            UndoStep &step = undo.emplace_back();
            step.kind = change.join ? UndoStep::kDeleteMember : UndoStep::kAddMember;
            step.dn = change.group;
            step.member = change.member;
        }
        if (batch.empty()) return 0;
        if (int32_t code = Run(batch, text)) return code;
        for (size_t i = 0; i < batch.size(); ++i) {
            const Request &request = batch[i];
            if (request.result != LDAP_SUCCESS && request.result != LDAP_TYPE_OR_VALUE_EXISTS &&
                request.result != LDAP_NO_SUCH_ATTRIBUTE) {
                text = Failure(request);
                return DIRSIM_ERR_LOAD;
            }
            // A value added to a group of others goes with the unload.
            if (request.result == LDAP_SUCCESS && sent[i]->join && sent[i]->foreign) {
                Written entry;
                entry.server = server_;
                entry.dn = sent[i]->group;
                entry.depth = DnDepth(sent[i]->group);
                entry.member = sent[i]->member;
                written_.push_back(std::move(entry));
            }
        }
        return 0;
    }

    // Below an owned base: the entries of earlier loads of the tree that
    // this load does not write (found before the journal), children first.
    int32_t DeleteStale(const std::vector<const EntryText *> &stale, std::string &text)
    {
        for (size_t begin = 0; begin < stale.size();) {
            size_t end = begin;
            const size_t depth = DnDepth(stale[begin]->dn);
            std::vector<Request> batch;
            std::vector<const EntryText *> level;
            while (end < stale.size() && DnDepth(stale[end]->dn) == depth) {
                Request &request = batch.emplace_back();
                request.kind = Request::kDelete;
                request.dn = stale[end]->dn;
                level.push_back(stale[end++]);
            }
            UndoBatch &undo = NewBatch();
            const int32_t code = Run(batch, text);
            for (size_t i = 0; i < level.size(); ++i)
                if (code || batch[i].result == LDAP_SUCCESS) {
                    // Put back unless it is there still (an undo of a
                    // delete that did not happen is refused as a no-op).
                    UndoStep &step = undo.emplace_back();
                    step.kind = UndoStep::kReAdd;
                    step.dn = level[i]->dn;
                    step.before = Snapshot(*level[i]);
                }
            if (code) return code;
            begin = end;
        }
        return 0;
    }

private:
    const Settings &settings_;
    size_t server_;
    bool admin_;
    bool adopt_; // the tree's first load below an owned base
    std::string root_;
    std::vector<Written> &written_;
    std::vector<UndoBatch> &undo_;
    LoadRecord *record_;
};

// Whether join_groups lets loads add members to a group of others.
bool MayJoin(const Settings &settings, const std::string &group)
{
    for (const std::string &allowed : settings.join_groups)
        if (DnWithin(group, allowed)) return true;
    return false;
}

// Each object joins the groups it is not in and leaves those it is no
// longer in (an object of this load that was there before).
std::vector<GroupChange> GroupChanges(const std::vector<EntryPlan> &plans,
                                      const std::unordered_map<std::string, const EntryText *> &prior)
{
    std::vector<GroupChange> changes;
    for (const EntryPlan &plan : plans) {
        if (!plan.object) continue;
        std::unordered_set<std::string> had;
        auto found = prior.find(DnKey(plan.dn));
        const std::vector<std::string> *groups =
            found != prior.end() ? found->second->Values("memberOf") : nullptr;
        if (groups)
            for (const std::string &group : *groups) had.insert(DnKey(group));
        std::unordered_set<std::string> wanted;
        for (const std::string &group : plan.groups) {
            wanted.insert(DnKey(group));
            if (!had.count(DnKey(group))) changes.push_back({group, plan.dn, plan.name, true});
        }
        if (groups)
            for (const std::string &group : *groups)
                if (!wanted.count(DnKey(group))) changes.push_back({group, plan.dn, plan.name, false});
    }
    return changes;
}

// Every attribute a replace may write, for the journal's undo of it.
std::vector<std::string> AllWritten(const Settings &settings, size_t server)
{
    std::vector<std::string> names = WrittenAttributes(settings);
    names.push_back("objectClass");
    if (settings.servers[server].has_tree) names.push_back("qmTreeName");
    return names;
}

// The undo of every change the load is about to make, batch by batch in
// the order they are made; undoing a step whose change was never made
// does no harm (deleting what is not there, putting back what is).
std::vector<UndoBatch> PlannedUndo(const Settings &settings, size_t server, const Document &document,
                                   const std::string &root, const Request &root_read,
                                   const std::vector<EntryPlan> &plans, const std::vector<EntryPlan *> &adds,
                                   const std::vector<EntryPlan *> &replaces,
                                   const std::unordered_map<std::string, const EntryText *> &prior,
                                   const std::vector<GroupChange> &changes,
                                   const std::vector<const EntryText *> &stale)
{
    std::vector<UndoBatch> undo;
    if (!settings.servers[server].has_tree && !root_read.has_entry) {
        UndoStep &step = undo.emplace_back().emplace_back();
        step.kind = UndoStep::kDelete;
        step.dn = root;
    } else if (root_read.has_entry && document.has_max_values_per_part) {
        UndoStep &step = undo.emplace_back().emplace_back();
        step.kind = UndoStep::kRestore;
        step.dn = root;
        step.written = {"qmMaxValuesPerPart"};
        step.before = RootSnapshot(root_read.entry);
    }
    for (size_t begin = 0; begin < stale.size();) {
        size_t end = begin;
        UndoBatch level;
        while (end < stale.size() && DnDepth(stale[end]->dn) == DnDepth(stale[begin]->dn)) {
            UndoStep &step = level.emplace_back();
            step.kind = UndoStep::kReAdd;
            step.dn = stale[end]->dn;
            step.before = Snapshot(*stale[end++]);
        }
        undo.push_back(std::move(level));
        begin = end;
    }
    const std::vector<std::string> written = AllWritten(settings, server);
    for (size_t begin = 0; begin < plans.size();) {
        size_t end = begin;
        UndoBatch added, replaced;
        while (end < plans.size() && plans[end].depth == plans[begin].depth) {
            const EntryPlan *plan = &plans[end++];
            if (std::find(adds.begin(), adds.end(), plan) != adds.end()) {
                UndoStep &step = added.emplace_back();
                step.kind = UndoStep::kDelete;
                step.dn = plan->dn;
            } else if (std::find(replaces.begin(), replaces.end(), plan) != replaces.end()) {
                UndoStep &step = replaced.emplace_back();
                step.kind = UndoStep::kRestore;
                step.dn = plan->dn;
                step.written = written;
                step.before = Snapshot(*prior.at(DnKey(plan->dn)));
            }
        }
        if (!added.empty()) undo.push_back(std::move(added));
        if (!replaced.empty()) undo.push_back(std::move(replaced));
        begin = end;
    }
    UndoBatch groups;
    for (const GroupChange &change : changes) {
        if (change.skip) continue;
        UndoStep &step = groups.emplace_back();
        step.kind = change.join ? UndoStep::kDeleteMember : UndoStep::kAddMember;
        step.dn = change.group;
        step.member = change.member;
    }
    if (!groups.empty()) undo.push_back(std::move(groups));
    return undo;
}

} // namespace

int32_t WriteDocument(const Settings &settings, size_t server, const Document &document,
                      bool clear_first, std::vector<Written> &written, std::vector<UndoBatch> &pending,
                      std::string &text, bool *lock_left)
{
    const Server &where = settings.servers[server];
    const std::string root = TreeRootDn(where, document.tree);
    std::vector<EntryPlan> plans;
    if (!PlanDocument(document, settings, root, plans, text)) return DIRSIM_ERR_LOAD;
    // Trees that share one base (servers of one tree each, at the same
    // base) tell their entries apart by qmTreeName.
    const std::string tree_value = where.has_tree ? Utf8FromWide(document.tree) : std::string();
    if (!tree_value.empty())
        for (EntryPlan &plan : plans) TagWithTree(plan, tree_value);
    const bool adopt = clear_first && where.owned;

    // The base first: the tree's load record is kept below it.
    std::vector<UndoBatch> base_undo;
    std::vector<Written> base_added;
    auto drop_base = [&] {
        std::string problem;
        if (!Undo(settings, server, settings.has_admin, base_undo, problem))
            pending.insert(pending.end(), std::make_move_iterator(base_undo.begin()),
                           std::make_move_iterator(base_undo.end()));
    };
    if (!where.base_dn.empty()) {
        std::vector<Request> base_read = {ReadRequest(where.base_dn)};
        if (RunSpread(settings, server, settings.has_admin, base_read, text) != 0) return DIRSIM_ERR_LOAD;
        if (base_read[0].result != LDAP_SUCCESS && base_read[0].result != LDAP_NO_SUCH_OBJECT) {
            text = Failure(base_read[0]);
            return DIRSIM_ERR_LOAD;
        }
        Writer base_writer(settings, server, root, false, base_added, base_undo);
        if (int32_t code = base_writer.EnsureBase(base_read[0].has_entry, text)) {
            drop_base();
            return code;
        }
    }
    // One load of a tree at a time, across processes.
    LoadRecord record;
    if (int32_t code = TakeLoadRecord(settings, server, document.tree, record, text)) {
        drop_base();
        return code;
    }
    auto refuse = [&](int32_t code) {
        std::string problem;
        if (!ReleaseLoadRecord(settings, record, false, problem) && lock_left) *lock_left = true;
        drop_base();
        return code;
    };

    // What the server holds now where the load writes.
    std::vector<Request> reads;
    reads.push_back(ReadRequest(root));
    const size_t first_plan = reads.size();
    for (const EntryPlan &plan : plans) reads.push_back(ReadRequest(plan.dn));
    if (RunSpread(settings, server, settings.has_admin, reads, text) != 0) return refuse(DIRSIM_ERR_LOAD);
    for (const Request &read : reads)
        if (read.result != LDAP_SUCCESS && read.result != LDAP_NO_SUCH_OBJECT) {
            text = Failure(read);
            return refuse(DIRSIM_ERR_LOAD);
        }
    const Request &root_read = reads[0];
    if (root_read.has_entry && !where.has_tree && !root_read.entry.HasObjectClass("qmTree")) {
        text = root + ": the server's entry is no tree of QMUTIL's (class qmTree): not loaded into";
        return refuse(DIRSIM_ERR_LOAD);
    }
    std::unordered_map<std::string, const EntryText *> prior;
    std::vector<EntryPlan *> adds, replaces;
    std::vector<std::string> adopted;
    std::unordered_set<std::string> planned;
    for (const EntryPlan &plan : plans) planned.insert(DnKey(plan.dn));
    // An entry of an earlier load of this tree (what the first load below
    // an owned base deletes when it does not write it).
    auto earlier = [&](const EntryText &entry) {
        if (!adopt || !entry.HasObjectClass("qmObject") || planned.count(DnKey(entry.dn))) return false;
        if (tree_value.empty()) return true;
        const std::vector<std::string> *trees = entry.Values("qmTreeName");
        return trees && trees->size() == 1 && EqualAsciiFolded((*trees)[0], tree_value);
    };
    for (size_t i = 0; i < plans.size(); ++i) {
        EntryPlan &plan = plans[i];
        const Request &read = reads[first_plan + i];
        if (!read.has_entry) {
            adds.push_back(&plan);
            continue;
        }
        const EntryText &entry = read.entry;
        if (DnKey(entry.dn) != DnKey(plan.dn) && earlier(entry)) {
            // The server takes the name for an earlier load's entry that this
            // load does not write (a rename in case beyond A-Z, É for é): that
            // one goes with the stale entries, before the new one is added.
            adds.push_back(&plan);
            continue;
        }
        if (DnKey(entry.dn) != DnKey(plan.dn)) {
            text = NameText(plan.name) + " and the server's entry " + NameText(NameOfEntry(entry, root)) + " (" +
                   entry.dn + ") would be one entry (the server's matching rules take the names for one): " +
                   "nothing was written";
            return refuse(DIRSIM_ERR_LOAD);
        }
        prior.emplace(DnKey(plan.dn), &entry);
        if (plan.placeholder) {
            // Whatever stands there serves as the container; below an owned
            // base, an earlier load's entry is this load's now.
            if (adopt && entry.HasObjectClass("qmObject")) adopted.push_back(plan.dn);
            continue;
        }
        if (!entry.HasObjectClass("qmObject")) {
            text = NameText(plan.name) + ": the server's entry " + entry.dn +
                   " is no object of QMUTIL's (class qmObject) and is not replaced: nothing was written";
            return refuse(DIRSIM_ERR_LOAD);
        }
        replaces.push_back(&plan);
    }

    // The groups an object joins or leaves. A group of others (no entry of
    // QMUTIL's) is changed only where join_groups allows.
    std::vector<GroupChange> changes = GroupChanges(plans, prior);
    std::vector<Request> group_reads;
    for (const GroupChange &change : changes)
        if (!prior.count(DnKey(change.group))) group_reads.push_back(ReadRequest(change.group));
    if (!group_reads.empty() && RunSpread(settings, server, settings.has_admin, group_reads, text) != 0)
        return refuse(DIRSIM_ERR_LOAD);
    std::unordered_map<std::string, const EntryText *> groups = prior;
    for (const Request &read : group_reads)
        if (read.has_entry) groups.emplace(DnKey(read.dn), &read.entry);
    for (GroupChange &change : changes) {
        auto group = groups.find(DnKey(change.group));
        if (group == groups.end() || group->second->HasObjectClass("qmObject")) continue;
        change.foreign = true;
        if (MayJoin(settings, change.group)) continue;
        if (!change.join) {
            // Someone else's group that holds the object: not the load's to change.
            change.skip = true;
            continue;
        }
        text = NameText(change.member_name) + " joins the group " + change.group +
               ", an entry of the directory's own (not written by QMUTIL), which a load does not change: "
               "name it (or a base holding it) in join_groups of the LDAP settings to let loads add members "
               "there; nothing was written";
        return refuse(DIRSIM_ERR_LOAD);
    }

    // Below an owned base, on the tree's first load: the entries of earlier
    // loads of this tree that this load does not write.
    Request stale_search;
    std::vector<const EntryText *> stale;
    if (adopt) {
        std::vector<Request> search(1);
        search[0].dn = root;
        search[0].subtree = true;
        search[0].filter = tree_value.empty()
                               ? std::string("(objectClass=qmObject)")
                               : "(&(objectClass=qmObject)(qmTreeName=" + EscapeFilterValue(tree_value) + "))";
        search[0].attributes = {"*", "memberOf"};
        if (RunSpread(settings, server, settings.has_admin, search, text) != 0) return refuse(DIRSIM_ERR_LOAD);
        if (search[0].result != LDAP_SUCCESS && search[0].result != LDAP_NO_SUCH_OBJECT) {
            text = Failure(search[0]);
            return refuse(DIRSIM_ERR_LOAD);
        }
        stale_search = std::move(search[0]);
        std::unordered_set<std::string> kept;
        for (const EntryPlan &plan : plans) kept.insert(DnKey(plan.dn));
        for (const EntryText &entry : stale_search.found)
            if (!SameDn(entry.dn, root) && !kept.count(DnKey(entry.dn))) stale.push_back(&entry);
        std::stable_sort(stale.begin(), stale.end(), [](const EntryText *a, const EntryText *b) {
            return DnDepth(a->dn) > DnDepth(b->dn);
        });
    }

    // The stale entries go first (a renamed entry makes way for its new
    // name): an object does not leave a stale group, which goes anyway.
    std::unordered_set<std::string> stale_keys;
    for (const EntryText *entry : stale) stale_keys.insert(DnKey(entry->dn));
    for (GroupChange &change : changes)
        if (!change.join && stale_keys.count(DnKey(change.group))) change.skip = true;

    // The journal, before the first change: how to undo each one, and what
    // readers see of each entry while the load is unfinished.
    {
        const std::vector<UndoBatch> planned =
            PlannedUndo(settings, server, document, root, root_read, plans, adds, replaces, prior, changes, stale);
        std::vector<std::pair<std::string, std::optional<EntryText>>> before;
        std::unordered_set<std::string> listed;
        auto list = [&](const std::string &dn, const EntryText *entry) {
            if (!listed.insert(DnKey(dn)).second) return;
            std::optional<EntryText> kept;
            if (entry) kept = *entry;
            before.emplace_back(dn, std::move(kept));
        };
        // A root that this load made as the tree's record was not there.
        const bool root_made = record.created && SameDn(record.dn, root);
        list(root, root_read.has_entry && !root_made ? &root_read.entry : nullptr);
        for (size_t i = 0; i < plans.size(); ++i)
            list(plans[i].dn, reads[first_plan + i].has_entry ? &reads[first_plan + i].entry : nullptr);
        for (const EntryText *entry : stale) list(entry->dn, entry);
        if (int32_t code = WriteJournal(settings, record, planned, before, text)) return refuse(code);
    }

    std::vector<UndoBatch> undo;
    std::vector<Written> added;
    Writer writer(settings, server, root, adopt, added, undo, &record);
    writer.tree_value = tree_value;
    writer.plans_ = &plans;
    int32_t code = writer.EnsureTree(document, root_read, text);
    if (!code) code = writer.DeleteStale(stale, text);
    for (size_t begin = 0; !code && begin < plans.size();) {
        size_t end = begin;
        std::vector<EntryPlan *> level_adds, level_replaces;
        while (end < plans.size() && plans[end].depth == plans[begin].depth) {
            EntryPlan *plan = &plans[end++];
            if (std::find(adds.begin(), adds.end(), plan) != adds.end()) level_adds.push_back(plan);
            else if (std::find(replaces.begin(), replaces.end(), plan) != replaces.end())
                level_replaces.push_back(plan);
        }
        code = writer.WriteLevel(level_adds, level_replaces, prior, text);
        begin = end;
    }
    if (!code) code = writer.SetGroups(changes, text);
    if (!code) {
        // The moment the tree is the new one.
        std::string problem;
        if (!ReleaseLoadRecord(settings, record, true, problem)) {
            text = "the load's last step, freeing the tree's lock, failed (" + problem + ")";
            code = DIRSIM_ERR_LOAD;
        }
    }
    if (!code) {
        for (const std::string &dn : adopted) writer.Remember(dn);
        written.insert(written.end(), base_added.begin(), base_added.end());
        written.insert(written.end(), added.begin(), added.end());
        if (record.created) {
            Written entry;
            entry.server = server;
            entry.dn = record.dn;
            entry.depth = DnDepth(record.dn);
            entry.record = true;
            entry.tree = document.tree;
            written.push_back(std::move(entry));
        }
        return 0;
    }
    std::string problem;
    if (!Undo(settings, server, settings.has_admin, undo, problem)) {
        // The journal stays named on the record: the next load of any
        // process rolls it back, this one's included.
        text += "; the server could not be reached to undo the load (" + problem +
                "): it is undone before the next load or unload";
        if (lock_left) *lock_left = true;
        pending.insert(pending.end(), std::make_move_iterator(base_undo.begin()),
                       std::make_move_iterator(base_undo.end()));
        pending.insert(pending.end(), std::make_move_iterator(undo.begin()), std::make_move_iterator(undo.end()));
    } else {
        if (!ReleaseLoadRecord(settings, record, false, problem) && lock_left) *lock_left = true;
        drop_base();
        text += "; the load was undone";
    }
    return code;
}

bool UndoPending(const Settings &settings, size_t server, std::vector<UndoBatch> &pending, std::string &problem)
{
    return Undo(settings, server, settings.has_admin, pending, problem);
}

// Deletes entries children first, one batch per server and depth; the
// number deleted. Gone already, or holding entries of others: not ours to
// delete now, and no fault. Member values added to groups of others go
// first; a tree's load record goes once this process holds its lock.
size_t DeleteEntries(const Settings &settings, std::vector<Written> &entries)
{
    std::vector<Request> members;
    std::vector<size_t> member_servers;
    std::deque<ModList> storage;
    for (const Written &entry : entries) {
        if (entry.member.empty()) continue;
        ModList &mods = storage.emplace_back();
        mods.Add(LDAP_MOD_DELETE, "member", {entry.member});
        Request &request = members.emplace_back();
        request.kind = Request::kModify;
        request.dn = entry.dn;
        request.mods = mods.Get();
        member_servers.push_back(entry.server);
    }
    for (size_t i = 0; i < members.size(); ++i) {
        std::vector<Request> one(1);
        one[0] = std::move(members[i]);
        std::string problem;
        RunBatch(settings, member_servers[i], settings.has_admin, one, problem);
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Written &entry) { return !entry.member.empty(); }),
                  entries.end());
    std::stable_sort(entries.begin(), entries.end(), [](const Written &a, const Written &b) {
        return a.depth != b.depth ? a.depth > b.depth : a.server < b.server;
    });
    std::unordered_set<std::string> seen;
    size_t deleted = 0;
    for (size_t begin = 0; begin < entries.size();) {
        size_t end = begin;
        std::vector<Request> batch;
        std::deque<LoadRecord> records; // the locks taken, by request
        std::vector<LoadRecord *> locked;
        while (end < entries.size() && entries[end].depth == entries[begin].depth &&
               entries[end].server == entries[begin].server) {
            const std::string key = std::to_string(entries[end].server) + "|" + DnKey(entries[end].dn);
            if (entries[end].record) {
                // Another process may be loading the tree now: its lock
                // first, then the record.
                LoadRecord &record = records.emplace_back();
                std::string text;
                if (seen.insert(key).second &&
                    TakeLoadRecord(settings, entries[end].server, entries[end].tree, record, text) == 0) {
                    Request &request = batch.emplace_back();
                    request.kind = Request::kDelete;
                    request.dn = entries[end].dn;
                    locked.push_back(&record);
                }
            } else if (seen.insert(key).second) {
                Request &request = batch.emplace_back();
                request.kind = Request::kDelete;
                request.dn = entries[end].dn;
                locked.push_back(nullptr);
            }
            ++end;
        }
        std::string problem;
        const bool answered = RunBatch(settings, entries[begin].server, settings.has_admin, batch, problem) == 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            const bool gone = answered && batch[i].result == LDAP_SUCCESS;
            deleted += gone ? 1 : 0;
            // A record that stays (entries of others below the tree's root)
            // is freed again.
            if (!gone && locked[i]) ReleaseLoadRecord(settings, *locked[i], false, problem);
        }
        begin = end;
    }
    return deleted;
}

void DeleteWritten(const Settings &settings, std::vector<Written> &written)
{
    DeleteEntries(settings, written);
    written.clear();
}

} // namespace dirwin32::ldap
