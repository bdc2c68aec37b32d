// DirSimExportDirectory: what an LDAP server serves of one tree, as a
// directory file. One subtree search below the tree's root, paged, with
// the reading bind; each entry becomes an object as the store's reads make
// it (mapping.cpp), and the objects are written in the file format the
// loader reads. Nothing is written to the server.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "dialect.h"
#include "ldap_internal.h"

namespace dirwin32::ldap {

namespace {

using json = nlohmann::json;

// Entries per page: well below the server's usual size limit (500).
constexpr uint32_t kPageSize = 200;

// One attribute in the explicit form, without its name; values the server
// holds in a form the syntax cannot read are left out (no file form holds
// them).
json AttributeNode(const Attribute &attribute)
{
    Attribute readable = attribute;
    readable.values.clear();
    for (const Value &value : attribute.values)
        if (!value.error) readable.values.push_back(value);
    json node = json::parse(AttributeToJson(readable));
    node.erase("name");
    return node;
}

json ObjectNode(const Object &object)
{
    json node = json::object();
    node["name"] = Utf8FromWide(object.name);
    if (object.partition) node["partition"] = true;
    json attributes = json::object();
    for (const Attribute &attribute : object.attributes)
        attributes[Utf8FromWide(attribute.name)] = AttributeNode(attribute);
    node["attributes"] = std::move(attributes);
    return node;
}

// Where memberOf lists nested groups too (389), each entry's groups are
// those of the export whose member holds it, in the order of the entries.
void DirectGroupsFromMembers(const Settings &settings, std::vector<EntryText> &entries)
{
    std::string member_of = "memberOf";
    for (const AttributeMapping &mapping : settings.mappings)
        if (IsMemberOfMapping(mapping)) member_of = mapping.ldap_name;
    std::unordered_map<std::string, std::vector<std::string>> groups; // by DnKey of the member
    for (const EntryText &entry : entries)
        if (const std::vector<std::string> *members = entry.Values("member"))
            for (const std::string &member : *members) groups[DnKey(member)].push_back(entry.dn);
    for (EntryText &entry : entries) {
        auto found = groups.find(DnKey(entry.dn));
        std::vector<std::string> direct = found == groups.end() ? std::vector<std::string>() : found->second;
        entry.attributes.erase(std::remove_if(entry.attributes.begin(), entry.attributes.end(),
                                              [&](const auto &attribute) {
                                                  return qmcommon::EqualFoldedAscii(attribute.first, member_of);
                                              }),
                               entry.attributes.end());
        if (!direct.empty()) entry.attributes.emplace_back(member_of, std::move(direct));
    }
}

int32_t Export(const char *directory, const char *tree_name, std::string &text)
{
    std::vector<std::string> uris, paths;
    if (directory == nullptr) {
        if (const char *list = std::getenv(qmcommon::kDirectoryList)) SplitDirectoryList(list, uris, paths);
    } else {
        SplitDirectoryList(directory, uris, paths);
    }
    if (uris.empty()) {
        SetLastError(std::string("DirSimExportDirectory: ") +
                     (directory ? "the directory names no LDAP server" : "QM_DIRECTORY names no LDAP server"));
        return DIRSIM_ERR_BAD_ARGUMENT;
    }
    const Settings settings = ReadSettings(uris);
    if (!settings.problem.empty()) {
        SetLastError("LDAP settings: " + settings.problem);
        return DIR_ERR_NO_CONTEXT;
    }

    // The tree: the one asked for, else the first x-tree; its servers as
    // the store chooses them.
    WideString tree;
    if (tree_name != nullptr) {
        tree = WideFromUtf8(tree_name);
    } else {
        for (const Server &server : settings.servers)
            if (server.has_tree) {
                tree = server.tree;
                break;
            }
    }
    if (tree.empty()) {
        SetLastError("DirSimExportDirectory: no tree named (the URI has no x-tree=)");
        return DIRSIM_ERR_BAD_ARGUMENT;
    }
    int chosen = -1;
    for (size_t i = 0; i < settings.servers.size() && chosen < 0; ++i)
        if (settings.servers[i].has_tree && EqualFolded(settings.servers[i].tree, tree)) chosen = static_cast<int>(i);
    for (size_t i = 0; i < settings.servers.size() && chosen < 0; ++i)
        if (!settings.servers[i].has_tree) chosen = static_cast<int>(i);
    if (chosen < 0) {
        SetLastError("DirSimExportDirectory: no LDAP server serves the tree \"" + Utf8FromWide(tree) + "\"");
        return DIRSIM_ERR_UNKNOWN_TREE;
    }
    const Server &first = settings.servers[static_cast<size_t>(chosen)];
    std::vector<size_t> servers;
    for (size_t i = 0; i < settings.servers.size(); ++i)
        if (settings.servers[i].has_tree == first.has_tree &&
            (!first.has_tree || EqualFolded(settings.servers[i].tree, first.tree)))
            servers.push_back(i);
    const std::string root = TreeRootDn(first, tree);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.call_timeout_seconds);
    std::string problem;
    // The tree's load record before and after the search: the entries of a
    // load unfinished meanwhile are exported as they were before it
    // (journal.cpp), so that the file holds the old tree or the new one.
    // Every later step goes to the server that answered the first read:
    // asking the others in order again would cost each step the waits of a
    // server that did not answer.
    const std::string record_dn = LoadRecordDn(first, tree);
    LoadView view;
    std::vector<size_t> route = servers;
    auto read_view = [&]() -> int32_t {
        std::vector<Request> reads = {LoadRecordRead(record_dn)};
        size_t answered = servers.size() == 1 ? servers[0] : SIZE_MAX;
        if (int32_t code = RunCallBatch(settings, route, deadline, reads, problem, &answered)) return code;
        if (answered != SIZE_MAX) route = {answered};
        bool again = false;
        return UpdateLoadView(settings, route, deadline, record_dn, reads[0], view, problem, again);
    };
    if (int32_t code = read_view()) {
        SetLastError(problem);
        return code;
    }
    // Whether the tree is there is told by a base read of its root: a
    // paged search of a missing base may succeed with nothing (389).
    Dialect dialect;
    if (int32_t code = AskDialect(settings, route[0], root, deadline, dialect, problem)) {
        SetLastError(problem);
        return code;
    }
    {
        Request root_read;
        root_read.kind = Request::kSearch;
        root_read.dn = root;
        root_read.attributes = {"1.1"};
        std::vector<Request> batch = {std::move(root_read)};
        if (int32_t code = RunPagedSearch(settings, route, deadline, batch[0], 0, problem)) {
            SetLastError(problem);
            return code;
        }
        if (batch[0].result == LDAP_NO_SUCH_OBJECT || (batch[0].result == LDAP_SUCCESS && !batch[0].has_entry)) {
            SetLastError(first.uri + ": the tree \"" + Utf8FromWide(tree) + "\" is not on the server (no entry " +
                         root + ")");
            return DIRSIM_ERR_UNKNOWN_TREE;
        }
    }

    Request search;
    search.kind = Request::kSearch;
    search.dn = root;
    search.subtree = true;
    search.filter = "(|(objectClass=qmObject)(objectClass=qmAuxObject)(objectClass=qmTree))";
    search.attributes = {"*"};
    for (const AttributeMapping &mapping : settings.mappings)
        if (std::find(search.attributes.begin(), search.attributes.end(), mapping.ldap_name) ==
            search.attributes.end())
            search.attributes.push_back(mapping.ldap_name);
    if (int32_t code = RunPagedSearch(settings, route, deadline, search, kPageSize, problem)) {
        SetLastError(problem);
        return code;
    }
    if (int32_t code = read_view()) {
        SetLastError(problem);
        return code;
    }
    if (!view.before.empty() && search.result == LDAP_SUCCESS) {
        std::vector<EntryText> entries;
        std::unordered_set<std::string> seen;
        for (EntryText &entry : search.found) {
            const std::string key = DnKey(entry.dn);
            seen.insert(key);
            auto before = view.before.find(key);
            if (before == view.before.end()) entries.push_back(std::move(entry));
            else if (before->second) entries.push_back(*before->second);
        }
        for (const auto &[key, before] : view.before)
            if (before && !seen.count(key) && DnWithin(before->dn, root) &&
                (before->HasObjectClass("qmObject") || SameDn(before->dn, root)))
                entries.push_back(*before);
        search.found = std::move(entries);
        auto tree_root = view.before.find(DnKey(root));
        if (tree_root != view.before.end() && !tree_root->second) search.result = LDAP_NO_SUCH_OBJECT;
    }
    if (search.result == LDAP_NO_SUCH_OBJECT) {
        SetLastError(first.uri + ": the tree \"" + Utf8FromWide(tree) + "\" is not on the server (no entry " + root +
                     ")");
        return DIRSIM_ERR_UNKNOWN_TREE;
    }
    if (search.result != LDAP_SUCCESS) {
        SetLastError(first.uri + ": the search below " + root + " failed: " + ldap_err2string(search.result) +
                     (search.diagnostic.empty() ? "" : " (" + search.diagnostic + ")"));
        return CodeOfLdapResult(search.result, first.uses_tls);
    }
    if (!dialect.direct_member_of) DirectGroupsFromMembers(settings, search.found);

    json document = json::object();
    document["tree"] = Utf8FromWide(tree);
    json objects = json::array();
    for (const EntryText &entry : search.found) {
        if (SameDn(entry.dn, root)) {
            // The tree's own entry on a server of several trees.
            if (const std::vector<std::string> *limit = entry.Values("qmMaxValuesPerPart"))
                if (limit->size() == 1) {
                    char *end = nullptr;
                    const unsigned long value = std::strtoul((*limit)[0].c_str(), &end, 10);
                    if (end && *end == 0 && value <= 0xFFFFFFFFul) document["max_values_per_part"] = value;
                }
            continue;
        }
        if (!entry.HasObjectClass("qmObject") && !entry.HasObjectClass("qmAuxObject")) continue;
        const std::shared_ptr<Object> object = ObjectOfEntry(entry, settings, root);
        if (object) objects.push_back(ObjectNode(*object));
    }
    document["objects"] = std::move(objects);
    text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    return 0;
}

} // namespace

} // namespace dirwin32::ldap

extern "C" int32_t DirSimExportDirectory(const char *directory, const char *tree, DirSimTextSink sink, void *user)
{
    if (sink == nullptr) {
        dirwin32::SetLastError("DirSimExportDirectory: no sink");
        return DIRSIM_ERR_BAD_ARGUMENT;
    }
    std::string text;
    int32_t code = 0;
    try {
        code = dirwin32::ldap::Export(directory, tree, text);
    } catch (const std::bad_alloc &) {
        dirwin32::SetLastError("DirSimExportDirectory: out of memory");
        return DIRSIM_ERR_OUT_OF_MEMORY;
    } catch (const std::exception &error) {
        dirwin32::SetLastError(std::string("DirSimExportDirectory: ") + error.what());
        return DIRSIM_ERR_BAD_ARGUMENT;
    }
    if (code != 0) return code;
    sink(text.data(), text.size(), user);
    return 0;
}
