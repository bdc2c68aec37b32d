// Loading into the server: a checked document becomes entries below its
// tree's root, written with the administrator's bind (the reading bind
// when no administrator is set).
//
//   1. The base entry and, on a server of several trees, the tree's
//      qmTreeName entry, made when missing.
//   2. The entries, parents before children, one batch per depth: an entry
//      that is there already is replaced (its object classes and every
//      attribute the loader writes); one the server refuses in its mapped
//      forms is written again with all its attributes in qmAttribute.
//      Containers and groups that the document names but does not hold get
//      placeholder entries (qmPlaceholder).
//   3. "Group Membership" through memberOf: the object leaves the groups of
//      its earlier load, then joins its groups one round at a time in the
//      order of its values, so that memberOf lists them in that order.
//
// Every entry written is remembered, so that DirSimUnloadAll deletes what
// the loads of this process wrote, and nothing else.
#include <algorithm>
#include <deque>
#include <unordered_set>

#include "ldap_internal.h"

namespace dirsim::ldap {

namespace {

// The modifications of one add or modify request, owning their storage.
class ModList {
public:
    void Add(int operation, const std::string &type, const std::vector<std::string> &values)
    {
        types_.push_back(type);
        std::vector<struct berval *> &list = lists_.emplace_back();
        for (const std::string &value : values) {
            const std::string &kept = values_.emplace_back(value);
            struct berval &berval = bervals_.emplace_back();
            berval.bv_len = kept.size();
            berval.bv_val = const_cast<char *>(kept.data());
            list.push_back(&berval);
        }
        list.push_back(nullptr);
        LDAPMod &mod = mods_.emplace_back();
        mod.mod_op = operation | LDAP_MOD_BVALUES;
        mod.mod_type = const_cast<char *>(types_.back().c_str());
        mod.mod_bvalues = list.data();
    }
    LDAPMod **Get()
    {
        pointers_.clear();
        for (LDAPMod &mod : mods_) pointers_.push_back(&mod);
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::deque<std::string> types_;
    std::deque<std::string> values_;
    std::deque<struct berval> bervals_;
    std::deque<std::vector<struct berval *>> lists_;
    std::deque<LDAPMod> mods_;
    std::vector<LDAPMod *> pointers_;
};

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

class Writer {
public:
    Writer(const Settings &settings, size_t server, std::vector<Written> &written)
        : settings_(settings), server_(server), admin_(settings.has_admin), written_(written)
    {
    }

    int32_t Run(std::vector<Request> &batch, std::string &text)
    {
        if (int32_t code = RunBatch(settings_, server_, admin_, batch, text)) {
            (void)code;
            return DIRSIM_ERR_LOAD;
        }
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

    // An entry above the tree (the base, the tree's own entry), made when
    // it is missing; one that is there already is loaded into from now on.
    int32_t EnsureEntry(const std::string &dn, ModList &mods, std::string &text)
    {
        std::vector<Request> batch(1);
        batch[0].kind = Request::kAdd;
        batch[0].dn = dn;
        batch[0].mods = mods.Get();
        if (int32_t code = Run(batch, text)) return code;
        if (batch[0].result != LDAP_SUCCESS && batch[0].result != LDAP_ALREADY_EXISTS) {
            text = Failure(batch[0]);
            return DIRSIM_ERR_LOAD;
        }
        Remember(dn);
        return 0;
    }

    int32_t EnsureBase(std::string &text)
    {
        const std::string &base = settings_.servers[server_].base_dn;
        if (base.empty()) return 0;
        std::vector<Request> batch(1);
        batch[0].dn = base;
        batch[0].attributes = {"1.1"};
        if (int32_t code = Run(batch, text)) return code;
        if (batch[0].result == LDAP_SUCCESS) return 0;
        if (batch[0].result != LDAP_NO_SUCH_OBJECT) {
            text = Failure(batch[0]);
            return DIRSIM_ERR_LOAD;
        }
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

    int32_t EnsureTree(const Document &document, const std::string &root, std::string &text)
    {
        if (settings_.servers[server_].has_tree) return 0;
        ModList mods;
        mods.Add(LDAP_MOD_ADD, "objectClass", {"qmTree"});
        mods.Add(LDAP_MOD_ADD, "qmTreeName", {Utf8FromWide(document.tree)});
        return EnsureEntry(root, mods, text);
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

    // Replaces an entry of an earlier load: its classes and every attribute
    // that loads write; its naming value and its groups' member stay.
    void ReplaceRequest(const EntryPlan &plan, std::deque<ModList> &storage,
                        std::vector<Request> &batch)
    {
        ModList &mods = storage.emplace_back();
        for (const std::string &name : WrittenAttributes(settings_)) {
            std::vector<std::string> values;
            for (const auto &[type, given] : plan.attributes)
                if (type == name) values = given;
            mods.Add(LDAP_MOD_REPLACE, name, values);
        }
        for (const auto &[type, given] : plan.attributes)
            if (type == "objectClass") mods.Add(LDAP_MOD_REPLACE, type, given);
        Request &request = batch.emplace_back();
        request.kind = Request::kModify;
        request.dn = plan.dn;
        request.mods = mods.Get();
    }

    // One depth of entries: adds, then replaces of those that were there.
    int32_t WriteLevel(std::vector<EntryPlan *> &level, const std::string &root,
                       std::vector<EntryPlan *> &replaced, std::string &text)
    {
        std::deque<ModList> storage;
        std::vector<Request> batch;
        for (EntryPlan *plan : level) AddRequest(*plan, storage, batch);
        if (int32_t code = Run(batch, text)) return code;
        std::vector<EntryPlan *> again;
        for (size_t i = 0; i < level.size(); ++i) {
            EntryPlan &plan = *level[i];
            const int result = batch[i].result;
            if (result == LDAP_SUCCESS) {
                Remember(plan.dn);
            } else if (result == LDAP_ALREADY_EXISTS) {
                if (plan.object) again.push_back(&plan);
            } else if (plan.object && IsValueRefusal(result) && Regenerate(plan, root, text)) {
                if (int32_t code = WriteOne(plan, text)) return code;
            } else {
                text = Failure(batch[i]);
                return DIRSIM_ERR_LOAD;
            }
        }
        if (again.empty()) return 0;
        storage.clear();
        batch.clear();
        for (EntryPlan *plan : again) ReplaceRequest(*plan, storage, batch);
        if (int32_t code = Run(batch, text)) return code;
        for (size_t i = 0; i < again.size(); ++i) {
            EntryPlan &plan = *again[i];
            const int result = batch[i].result;
            if (result != LDAP_SUCCESS) {
                if (!(IsValueRefusal(result) && Regenerate(plan, root, text))) {
                    text = Failure(batch[i]);
                    return DIRSIM_ERR_LOAD;
                }
                std::deque<ModList> one;
                std::vector<Request> retry;
                ReplaceRequest(plan, one, retry);
                if (int32_t code = Run(retry, text)) return code;
                if (retry[0].result != LDAP_SUCCESS) {
                    text = Failure(retry[0]);
                    return DIRSIM_ERR_LOAD;
                }
            }
            Remember(plan.dn);
            replaced.push_back(&plan);
        }
        return 0;
    }

    // The plan again, with every attribute in qmAttribute.
    bool Regenerate(EntryPlan &plan, const std::string &root, std::string &text)
    {
        EntryPlan generic;
        if (!PlanObject(*plan.object, settings_, root, generic, text, true)) return false;
        generic.object = plan.object;
        plan = std::move(generic);
        return true;
    }

    // A regenerated entry that was not there: added on its own.
    int32_t WriteOne(EntryPlan &plan, std::string &text)
    {
        std::deque<ModList> storage;
        std::vector<Request> batch;
        AddRequest(plan, storage, batch);
        if (int32_t code = Run(batch, text)) return code;
        if (batch[0].result != LDAP_SUCCESS) {
            text = Failure(batch[0]);
            return DIRSIM_ERR_LOAD;
        }
        Remember(plan.dn);
        return 0;
    }

    // The replaced objects leave the groups of their earlier load.
    int32_t LeaveGroups(const std::vector<EntryPlan *> &replaced, std::string &text)
    {
        if (replaced.empty()) return 0;
        std::vector<Request> searches;
        for (EntryPlan *plan : replaced) {
            Request &request = searches.emplace_back();
            request.dn = plan->dn;
            request.attributes = {"memberOf"};
        }
        if (int32_t code = Run(searches, text)) return code;
        std::deque<ModList> storage;
        std::vector<Request> batch;
        for (size_t i = 0; i < replaced.size(); ++i) {
            const std::vector<std::string> *groups = searches[i].entry.Values("memberOf");
            if (!groups) continue;
            for (const std::string &group : *groups) {
                ModList &mods = storage.emplace_back();
                mods.Add(LDAP_MOD_DELETE, "member", {replaced[i]->dn});
                Request &request = batch.emplace_back();
                request.kind = Request::kModify;
                request.dn = group;
                request.mods = mods.Get();
            }
        }
        if (int32_t code = Run(batch, text)) return code;
        for (const Request &request : batch)
            if (request.result != LDAP_SUCCESS && request.result != LDAP_NO_SUCH_ATTRIBUTE &&
                request.result != LDAP_NO_SUCH_OBJECT) {
                text = Failure(request);
                return DIRSIM_ERR_LOAD;
            }
        return 0;
    }

    // Round k adds each object to its k-th group.
    int32_t JoinGroups(const std::vector<EntryPlan> &plans, std::string &text)
    {
        size_t rounds = 0;
        for (const EntryPlan &plan : plans) rounds = std::max(rounds, plan.groups.size());
        for (size_t round = 0; round < rounds; ++round) {
            std::deque<ModList> storage;
            std::vector<Request> batch;
            for (const EntryPlan &plan : plans) {
                if (round >= plan.groups.size()) continue;
                ModList &mods = storage.emplace_back();
                mods.Add(LDAP_MOD_ADD, "member", {plan.dn});
                Request &request = batch.emplace_back();
                request.kind = Request::kModify;
                request.dn = plan.groups[round];
                request.mods = mods.Get();
            }
            if (int32_t code = Run(batch, text)) return code;
            for (const Request &request : batch)
                if (request.result != LDAP_SUCCESS && request.result != LDAP_TYPE_OR_VALUE_EXISTS) {
                    text = Failure(request);
                    return DIRSIM_ERR_LOAD;
                }
        }
        return 0;
    }

private:
    const Settings &settings_;
    size_t server_;
    bool admin_;
    std::vector<Written> &written_;
};

} // namespace

size_t DeleteEntries(const Settings &settings, std::vector<Written> &entries);

// Deletes the entries of class qmObject below the root, children first,
// until a pass deletes nothing more (a server may cap how many entries one
// search gives; an entry that holds entries of other classes stays).
void ClearTree(const Settings &settings, size_t server, const std::string &root)
{
    for (int pass = 0; pass < 100; ++pass) {
        std::vector<Request> search(1);
        search[0].dn = root;
        search[0].subtree = true;
        search[0].filter = "(objectClass=qmObject)";
        search[0].attributes = {"1.1"};
        std::string problem;
        if (RunBatch(settings, server, settings.has_admin, search, problem) != 0) return;
        std::vector<Written> found;
        for (const EntryText &each : search[0].found) {
            if (SameDn(each.dn, root)) continue;
            Written entry;
            entry.server = server;
            entry.dn = each.dn;
            entry.depth = DnDepth(each.dn);
            found.push_back(std::move(entry));
        }
        if (found.empty() || DeleteEntries(settings, found) == 0) return;
    }
}

int32_t WriteDocument(const Settings &settings, size_t server, const Document &document,
                      bool clear_first, std::vector<Written> &written, std::string &text)
{
    const std::string root = TreeRootDn(settings.servers[server], document.tree);
    std::vector<EntryPlan> plans;
    if (!PlanDocument(document, settings, root, plans, text)) return DIRSIM_ERR_LOAD;

    Writer writer(settings, server, written);
    if (int32_t code = writer.EnsureBase(text)) return code;
    if (int32_t code = writer.EnsureTree(document, root, text)) return code;
    if (clear_first) ClearTree(settings, server, root);
    if (!settings.servers[server].has_tree && document.has_max_values_per_part) {
        ModList mods;
        mods.Add(LDAP_MOD_REPLACE, "qmMaxValuesPerPart", {std::to_string(document.max_values_per_part)});
        std::vector<Request> batch(1);
        batch[0].kind = Request::kModify;
        batch[0].dn = root;
        batch[0].mods = mods.Get();
        if (int32_t code = writer.Run(batch, text)) return code;
    }

    std::vector<EntryPlan *> replaced;
    for (size_t begin = 0; begin < plans.size();) {
        size_t end = begin;
        std::vector<EntryPlan *> level;
        while (end < plans.size() && plans[end].depth == plans[begin].depth) level.push_back(&plans[end++]);
        if (int32_t code = writer.WriteLevel(level, root, replaced, text)) return code;
        begin = end;
    }
    if (int32_t code = writer.LeaveGroups(replaced, text)) return code;
    return writer.JoinGroups(plans, text);
}

// Deletes entries children first, one batch per server and depth; the
// number deleted. Gone already, or holding entries of others: not ours to
// delete now, and no fault.
size_t DeleteEntries(const Settings &settings, std::vector<Written> &entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const Written &a, const Written &b) {
        return a.depth != b.depth ? a.depth > b.depth : a.server < b.server;
    });
    std::unordered_set<std::string> seen;
    size_t deleted = 0;
    for (size_t begin = 0; begin < entries.size();) {
        size_t end = begin;
        std::vector<Request> batch;
        while (end < entries.size() && entries[end].depth == entries[begin].depth &&
               entries[end].server == entries[begin].server) {
            std::string key = std::to_string(entries[end].server) + "|" + entries[end].dn;
            for (char &c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (seen.insert(key).second) {
                Request &request = batch.emplace_back();
                request.kind = Request::kDelete;
                request.dn = entries[end].dn;
            }
            ++end;
        }
        std::string problem;
        if (RunBatch(settings, entries[begin].server, settings.has_admin, batch, problem) == 0)
            for (const Request &request : batch) deleted += request.result == LDAP_SUCCESS ? 1 : 0;
        begin = end;
    }
    return deleted;
}

void DeleteWritten(const Settings &settings, std::vector<Written> &written)
{
    DeleteEntries(settings, written);
    written.clear();
}

} // namespace dirsim::ldap
