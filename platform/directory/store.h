// The store below the directory client's operations: where objects come
// from. The operations, fault rules, counters, reply parts and the control
// API sit above it and are the same whatever the store; a store only finds
// objects by name, takes in checked directory documents and drops them.
//
// Two stores: the in-memory trees loaded from directory files, and (Linux
// build) an LDAP server. QM_DIRECTORY chooses: an entry that is an ldap://,
// ldaps:// or ldapi:// URI selects the LDAP store.
#ifndef DIRWIN32_STORE_H
#define DIRWIN32_STORE_H

#include "dirwin32_internal.h"

namespace dirwin32 {

// What Find gives for a name that names an object.
struct Found {
    std::shared_ptr<const Object> object;
    uint32_t tree_limit = 0; // the tree's part limit from its directory file
};

class CompactDocument;

// A document checked whole, ready to be taken in: its objects as Objects,
// or, for a store that takes them so (TakesCompactDocuments), in compact
// form only (compact.h).
struct Document {
    WideString tree;
    bool has_max_values_per_part = false;
    uint32_t max_values_per_part = 0;
    std::vector<std::shared_ptr<const Object>> objects;
    std::vector<std::shared_ptr<FaultRule>> faults;
    std::string source; // for messages
    std::shared_ptr<const CompactDocument> compact;
};

class Store {
public:
    virtual ~Store() = default;

    // The object that an absolute name names in the context's tree: 0 and
    // the object, else DIR_ERR_NO_SUCH_OBJECT, DIRSIM_ERR_UNKNOWN_TREE or a
    // store's own code. wanted names the attributes the caller reads (null:
    // all of them; empty: none, only the name and the partition mark); the
    // object may hold more. A name of more than 256 units names nothing.
    virtual int32_t Find(Context &context, const WideString &tree, const WideString &name,
                         const std::vector<WideString> *wanted, Found &found) = 0;

    // True when Load takes the objects in compact form (Document::compact)
    // instead of as Objects.
    virtual bool TakesCompactDocuments() const { return false; }

    // 0, or DIR_ERR_NO_CONTEXT when no context can be made on this store.
    virtual int32_t CheckUsable() { return 0; }

    // Takes in a checked document (objects only; the caller adds its fault
    // rules): 0, or DIRSIM_ERR_LOAD with the reason in text.
    virtual int32_t Load(const Document &document, std::string &text) = 0;

    // Drops every tree that loads brought in.
    virtual void UnloadAll() = 0;
};

// The store that QM_DIRECTORY chose, made at the first call.
Store &CurrentStore();

// The in-memory store of directory files.
std::unique_ptr<Store> MakeFileStore();

#if defined(DIRWIN32_HAS_LDAP)
// The LDAP store over the servers that QM_DIRECTORY and the LDAP settings
// name (ldap/store.cpp); never null.
std::unique_ptr<Store> MakeLdapStore(const std::vector<std::string> &uris);
#endif

// What the LDAP settings make of the URIs: each as messages show it (no
// user part, of the extensions only those the store understands) with the
// tree of its x-tree; why the settings cannot be used ("" when they can);
// the DNs they bind as.
struct LdapServerView {
    std::string shown;
    bool has_tree = false;
    WideString tree;
};
struct LdapSettingsView {
    std::vector<LdapServerView> servers;
    std::string problem;
    std::vector<std::string> bind_names;
};
// LDAP store only (ldap/settings.cpp).
LdapSettingsView ViewLdapSettings(const std::vector<std::string> &uris);

// What the LDAP store knows (or, with ask, finds out now: root DSE and
// probes, nothing written) of each server of the URIs: its profile, read
// plan and change indicator (dialect.h); known false when nothing was
// learnt yet, error why asking failed. LDAP store only (ldap/dialect.cpp).
struct LdapDialectView {
    bool known = false;
    bool forced = false; // the settings chose the profile or the plan
    std::string profile, read_plan, change_indicator, member_of, vendor;
    std::vector<std::string> naming_contexts;
    std::string error;
};
std::vector<LdapDialectView> ViewLdapDialects(const std::vector<std::string> &uris, bool ask);

// Reads and checks a directory file whole: true and the document, else
// false with the reason as the calling thread's last error.
bool ReadDocumentFile(const char *path, Document &document);

// The entries of QM_DIRECTORY: LDAP URIs and file paths, in order.
void SplitDirectoryList(const std::string &list, std::vector<std::string> &uris,
                        std::vector<std::string> &paths);
bool IsLdapUri(const std::string &entry);

} // namespace dirwin32

#endif
