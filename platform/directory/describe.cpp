// DirSimDescribeDirectory: which store and trees a directory list names,
// as the client itself reads it: the list split as QM_DIRECTORY is, each
// server URI through the LDAP settings, each file through the loader.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "store.h"

namespace dirwin32 {

namespace {

using json = nlohmann::json;

// Splits the input into server URIs and file paths, then reports on each list in its own order.
// The uris and paths vectors stay empty for an unset setting or an empty string, which gives empty
// arrays, a null tree and the store "files". A null directory ignores DIRSIM_DESCRIBE_ONE_ENTRY.
json Describe(const char *directory, uint32_t flags)
{
    json out;
    std::vector<std::string> uris, paths;
    if (directory == nullptr) {
        out["setting"] = qmcommon::kDirectoryList;
        if (const char *list = std::getenv(qmcommon::kDirectoryList)) SplitDirectoryList(list, uris, paths);
    } else {
        out["setting"] = nullptr;
        if ((flags & DIRSIM_DESCRIBE_ONE_ENTRY) != 0) {
            // Taken whole, so a separator inside a single path does not split it.
            if (*directory != 0) (IsLdapUri(directory) ? uris : paths).push_back(directory);
        } else {
            SplitDirectoryList(directory, uris, paths);
        }
    }

    // Null until a server or file supplies a value; the is_null tests below rely on this to let
    // the first one win.
    json tree = nullptr, error = nullptr;
    json servers = json::array(), bind_names = json::array();
#if defined(DIRWIN32_HAS_LDAP)
    const bool ldap = !uris.empty();
    if (ldap) {
        const LdapSettingsView view = ViewLdapSettings(uris);
        const std::vector<LdapDialectView> dialects =
            ViewLdapDialects(uris, (flags & DIRSIM_DESCRIBE_ASK_SERVERS) != 0);
        for (size_t i = 0; i < uris.size(); ++i) {
            const LdapServerView &server = view.servers[i];
            json dialect = nullptr;
            // The dialect list may be shorter than uris, so its index is checked; a server not yet
            // known keeps a null dialect.
            if (i < dialects.size() && dialects[i].known) {
                const LdapDialectView &known = dialects[i];
                json contexts = json::array();
                for (const std::string &context : known.naming_contexts) contexts.push_back(context);
                dialect = {{"profile", known.profile},
                           {"read_plan", known.read_plan},
                           {"change_indicator", known.change_indicator},
                           {"member_of", known.member_of},
                           {"forced", known.forced},
                           {"vendor", known.vendor.empty() ? json(nullptr) : json(known.vendor)},
                           {"naming_contexts", std::move(contexts)}};
            }
            json dialect_error = nullptr;
            if (i < dialects.size() && !dialects[i].error.empty()) dialect_error = dialects[i].error;
            servers.push_back({{"uri", uris[i]},
                               {"shown", server.shown},
                               {"tree", server.has_tree ? json(Utf8FromWide(server.tree)) : json(nullptr)},
                               {"dialect", std::move(dialect)},
                               {"dialect_error", std::move(dialect_error)}});
            if (tree.is_null() && server.has_tree) tree = Utf8FromWide(server.tree);
        }
        if (!view.problem.empty()) error = view.problem;
        for (const std::string &name : view.bind_names) bind_names.push_back(name);
    }
#else
    const bool ldap = false;
    for (const std::string &uri : uris) {
        // No extension is read here: none is shown.
        std::string shown = uri.substr(0, uri.find('?'));
        const size_t authority = shown.find("://") + 3;
        const size_t at = shown.find('@', authority);
        if (at < shown.find('/', authority)) shown.erase(authority, at + 1 - authority);
        servers.push_back(
            {{"uri", uri}, {"shown", shown}, {"tree", nullptr}, {"dialect", nullptr}, {"dialect_error", nullptr}});
    }
    if (!uris.empty()) error = "this build has no LDAP store: the server URIs are not read";
#endif

    json files = json::array();
    // Reading a file can overwrite the thread's last error, which also carries each file's verdict
    // out of the loop, so the caller's text is saved here and put back afterwards.
    const std::string kept_error = DirSimLastError();
    for (const std::string &path : paths) {
        Document document;
        json file = {{"path", path}};
        if (ReadDocumentFile(path.c_str(), document)) {
            file["tree"] = Utf8FromWide(document.tree);
            file["error"] = nullptr;
            // Files name the tree only when no LDAP store is chosen; otherwise they are still
            // checked and listed.
            if (!ldap && tree.is_null()) tree = file["tree"];
        } else {
            file["tree"] = nullptr;
            file["error"] = DirSimLastError();
        }
        files.push_back(std::move(file));
    }
    SetLastError(kept_error);

    out["store"] = ldap ? "ldap" : "files";
    out["servers"] = std::move(servers);
    out["files"] = std::move(files);
    out["tree"] = std::move(tree);
    out["error"] = std::move(error);
    out["bind_names"] = std::move(bind_names);
    return out;
}

} // namespace

} // namespace dirwin32

// Builds the whole text before handing it over, so a failure returns its code without the sink
// having been called.
extern "C" int32_t DirSimDescribeDirectory(const char *directory, uint32_t flags, DirSimTextSink sink,
                                           void *user)
{
    // Any bit beyond the two known ones is refused: flags 3 passes, 4 does not.
    if (sink == nullptr || (flags & ~(DIRSIM_DESCRIBE_ONE_ENTRY | DIRSIM_DESCRIBE_ASK_SERVERS)) != 0) {
        dirwin32::SetLastError("DirSimDescribeDirectory: no sink, or unknown flags");
        return DIRSIM_ERR_BAD_ARGUMENT;
    }
    std::string text;
    try {
        // Paths may hold bytes that are not UTF-8; replace turns these into U+FFFD, where the
        // default handler would throw and end up reported as out of memory.
        text = dirwin32::Describe(directory, flags).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        dirwin32::SetLastError("DirSimDescribeDirectory: out of memory");
        return DIRSIM_ERR_OUT_OF_MEMORY;
    }
    // Called outside the try block, so an exception from the sink is not turned into a code. The
    // text lives only until this function returns; a sink that needs it longer must copy it.
    sink(text.data(), text.size(), user);
    return 0;
}
