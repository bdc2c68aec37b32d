// Inner workings of the LDAP store: settings, the mapping of names onto DNs
// and of directory attributes onto LDAP attributes, the connection pool and
// the batches of asynchronous requests that reads and loads are made of.
#ifndef DIRWIN32_LDAP_INTERNAL_H
#define DIRWIN32_LDAP_INTERNAL_H

#include <ldap.h>

#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "store.h"

namespace dirwin32::ldap {

// ------------------------------------------------------------ settings

// One attribute of the directory held in one LDAP attribute.
struct AttributeMapping {
    WideString directory_name; // as the directory spells it
    WideString folded;
    std::string ldap_name;      // as the server's schema spells it
    uint32_t syntax = 0;
};

// One server, from a QM_DIRECTORY URI or a "uri" line of the settings file.
struct Server {
    std::string uri;         // as given, for messages
    std::string connect_uri; // scheme://host:port, what ldap_initialize takes
    std::string base_dn;
    bool has_tree = false;   // x-tree=NAME: serves that tree alone, right below the base
    WideString tree;
    bool start_tls = false;
    bool uses_tls = false;   // ldaps:// or StartTLS
    // x-owned, or a base within an owned_base of the settings: the client's
    // own, where the first load of a tree may delete what earlier loads left.
    bool owned = false;
};

struct Settings {
    std::vector<Server> servers;
    std::string bind_dn;
    std::string password;
    std::string admin_dn;
    std::string admin_password;
    bool has_admin = false;
    std::string ca_file;
    int network_timeout_seconds = 5; // connect: the TCP connection (and TLS) to a server
    int timeout_seconds = 10;         // operation: the longest a server may stay silent
    int call_timeout_seconds = 30;    // call: all the operations of one context together
    int back_off_seconds = 30;        // a server that failed is not tried again for so long
    std::string partition_class = "qmPartition";
    std::vector<std::string> naming_attributes; // lower case
    std::vector<AttributeMapping> mappings;
    unsigned max_idle_connections = 8;
    std::vector<std::string> owned_bases; // "owned_base" lines
    // join_groups: groups of others (DNs, or bases that hold them) that a
    // load may add its objects to as members; every value added goes again
    // with the unload.
    std::vector<std::string> join_groups;
    int load_wait_seconds = 30;   // how long a load waits for another load of its tree
    int load_lease_seconds = 120; // a load's hold on its tree, renewed while it runs
    // What kind of server, and how entries are found by DN: "auto" (the
    // server's root DSE and a probe tell) or a name (dialect.h).
    std::string server_profile = "auto";
    std::string read_plan = "auto";
    // Why the settings cannot be used; empty when they can.
    std::string problem;
};

// Reads QM_LDAP_SETTINGS, QM_LDAP_BIND_DN, QM_LDAP_PASSWORD_FILE and the
// URIs; a fault is kept in problem (no secret is ever put there).
// need_servers: no server at all is a fault (not so for writing LDIF).
Settings ReadSettings(const std::vector<std::string> &uris, bool need_servers = true);

// The built-in table from directory attributes to LDAP attributes.
std::vector<AttributeMapping> BuiltInMappings();
// A mapping file: "SYNTAX LDAP-ATTRIBUTE DIRECTORY ATTRIBUTE NAME" a line.
bool ReadMappingFile(const std::string &path, std::vector<AttributeMapping> &mappings,
                     std::string &problem);
const AttributeMapping *FindMapping(const std::vector<AttributeMapping> &mappings,
                                    const WideString &folded_name);

// ---------------------------------------------------------------- names

// RFC 4514: a value as it goes into a DN string.
std::string EscapeDnValue(const std::string &utf8);
// RFC 4515: a value as it goes into a filter.
std::string EscapeFilterValue(const std::string &utf8);

// Where a tree's entries sit on its server: below the base (a server of one
// tree), else below the tree's own qmTreeName entry under the base.
std::string TreeRootDn(const Server &server, const WideString &tree);

// The DN of a dotted name below the root: each name part TYPE=value whose
// type is a naming attribute becomes type=value, any other part
// qmRDN=part. False for a name that no DN can stand for (empty, or with an
// empty part).
bool DnOfName(const WideString &name, const std::string &root_dn,
              const std::vector<std::string> &naming_attributes, std::string &dn);
// The dotted name of a DN below the root (types in upper case, qmRDN parts
// as they are); false when the DN is not below the root or has a part that
// no dotted name can hold.
bool NameOfDn(const std::string &dn, const std::string &root_dn, WideString &name);
// Whether dn is root or lies below it (types and values without regard to
// ASCII case).
bool DnWithin(const std::string &dn, const std::string &root_dn);
bool SameDn(const std::string &left, const std::string &right);
// The number of parts of a DN (0 when it does not parse).
size_t DnDepth(const std::string &dn);
// A key equal for DNs that SameDn takes for one (empty when it does not
// parse).
std::string DnKey(const std::string &dn);

// --------------------------------------------------------------- values

// "DM:Policy" as one string: FLAGS#TARGET#CLASS, flags in decimal; in
// TARGET and CLASS "\#" is '#', "\\" is '\', and "\-" alone an absent
// string.
std::string EncodePolicyReference(const Value &value);
bool DecodePolicyReference(const std::string &text, Value &value);

// A value in the form its mapped LDAP attribute holds; false when that form
// cannot hold it exactly (the loader then keeps the attribute in
// qmAttribute).
bool EncodeValue(const AttributeMapping &mapping, const Value &value, const std::string &root_dn,
                 const std::vector<std::string> &naming_attributes, std::string &encoded);
// A value that the server holds, read with the mapped syntax; a form that
// does not fit gives a value with error DIRSIM_ERR_BAD_VALUE.
Value DecodeValue(const AttributeMapping &mapping, const std::string &bytes,
                  const std::string &root_dn);

// The attributes of an entry as the directory sees them: the mapped ones in
// mapping order, then those of qmAttribute.
struct EntryText {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes; // LDAP name, values
    const std::vector<std::string> *Values(const char *ldap_name) const;
    bool HasObjectClass(const std::string &name) const;
};
std::shared_ptr<Object> ObjectOfEntry(const EntryText &entry, const Settings &settings,
                                      const std::string &root_dn);

// How the loader writes one object: the LDAP attributes and values of its
// entry, and the groups (DNs) that it joins through member, in order.
struct EntryPlan {
    std::shared_ptr<const Object> object; // null for a placeholder
    WideString name;                      // the dotted name the entry stands for
    std::string dn;
    size_t depth = 0;
    bool placeholder = false;
    bool partition = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
    std::vector<std::string> groups;
};
// The rdn attribute of a DN's first part and its value.
bool FirstRdn(const std::string &dn, std::string &type, std::string &value);
// A key equal for DNs that the server takes for one entry, as its matching
// rules for naming attributes compare values (letters in lower case beyond
// A-Z, runs of blanks as one, none at either end); empty when the DN does
// not parse. The server may merge more (compatibility forms of Unicode): a
// load finds those when the server answers that an entry it did not have
// exists already.
std::string MatchingKey(const std::string &dn);
// all_generic: every attribute in qmAttribute (when the server refused the
// mapped forms).
bool PlanObject(const Object &object, const Settings &settings, const std::string &root_dn,
                EntryPlan &plan, std::string &problem, bool all_generic = false);
bool PlanPlaceholder(const std::string &dn, size_t depth, EntryPlan &plan, std::string &problem);
// The LDAP attributes that every write of an object replaces.
std::vector<std::string> WrittenAttributes(const Settings &settings);
// The LDAP attribute whose values come from the groups' member (memberOf).
bool IsMemberOfMapping(const AttributeMapping &mapping);

// All the entries a document makes (objects, then the placeholders of their
// missing parents and groups), parents before children.
bool PlanDocument(const Document &document, const Settings &settings, const std::string &root_dn,
                  std::vector<EntryPlan> &plans, std::string &problem);

// ------------------------------------------------------------- the pool

// A bound connection, taken from the pool for one batch.
struct Connection {
    LDAP *handle = nullptr;
    bool admin = false;
    size_t server = 0;
    long pid = 0;
};

// 0 and a connection (from the pool, else new and bound), or a store code;
// what went wrong is in problem. The password is never put there.
int32_t Acquire(const Settings &settings, size_t server, bool admin, Connection &connection,
                bool &reused, std::string &problem);
// The connection set: changes when every connection was closed (or a
// forked child forgot its parent's), so that what was learnt of the
// servers over the old ones is learnt again.
uint64_t ConnectionSet();
// Back to the pool; a connection that failed is closed instead.
void Release(const Settings &settings, Connection &connection, bool healthy);
// The store code of an LDAP result code of a connection.
int32_t CodeOfLdapResult(int result, bool uses_tls);
bool IsConnectionLost(int result);

// ------------------------------------------------------------ batches

// One request of a batch, and its answer.
struct Request {
    enum Kind { kSearch, kAdd, kModify, kDelete } kind = kSearch;
    std::string dn;
    // kSearch: base scope (the entry, in entry), or the whole subtree (the
    // entries that match the filter, in found).
    bool subtree = false;
    std::string filter = "(objectClass=*)";
    std::vector<EntryText> found;
    // kSearch: the attributes asked for; kAdd, kModify: the values written.
    std::vector<std::string> attributes;
    LDAPMod **mods = nullptr; // kAdd, kModify: null-terminated, owned by the caller
    // kSearch: entries per page with the paged-results control (0: no
    // paging), and the server's cookie for the next page (empty: done).
    uint32_t page_size = 0;
    std::string cookie;
    // The answer.
    int result = -1;
    std::string matched_dn;
    std::string diagnostic;
    bool has_entry = false;
    EntryText entry;
};

// Sends every request on one connection of the server, then waits for all
// the answers: one round trip. A connection that turns out broken is
// replaced and the batch sent once more. 0 when every request got an answer
// (whatever its result code), else the store code of the failure. For loads
// and unloads: no call deadline, and the servers' back-off is neither
// minded nor moved.
int32_t RunBatch(const Settings &settings, size_t server, bool admin, std::vector<Request> &requests,
                 std::string &problem);

// Sends the batch for one call (context): to the first server of the
// list that is not in its back-off, else on to the next one when a server
// is down, times out or refuses the bind or TLS, all before the call's
// deadline. Every wait is the shorter of its own time-out and what is left
// of the call. A server that did not answer or dropped the connection is
// marked failed for the back-off, for every context of the process; then
// the operations sent to it fail at once (DIRSIM_ERR_SERVER_DOWN) until one
// probe after the back-off finds it answering. Once the deadline has passed
// the call's operations fail at once with DIRSIM_ERR_TIMEOUT. answered
// (when given) is set to the server that answered.
int32_t RunCallBatch(const Settings &settings, const std::vector<size_t> &servers,
                     std::chrono::steady_clock::time_point deadline, std::vector<Request> &requests,
                     std::string &problem, size_t *answered = nullptr);

// A subtree search read whole, page by page, on a connection of its own
// (the reading bind) to the first of the servers that answers, before the
// deadline; the entries in request.found. 0 when the search got its answer
// (request.result tells which), else the store code of the failure. The
// servers' back-off is neither minded nor moved.
int32_t RunPagedSearch(const Settings &settings, const std::vector<size_t> &servers,
                       std::chrono::steady_clock::time_point deadline, Request &request, uint32_t page_size,
                       std::string &problem);

// ------------------------------------------------------------- writing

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


// An entry that a load added (or replaced), for DirSimUnloadAll.
struct Written {
    size_t server = 0;
    std::string dn;
    size_t depth = 0;
    // Not empty: a member value this process added to a group of others
    // (join_groups), taken away again rather than the entry deleted.
    std::string member;
    // The tree's load record, made by this process: deleted only once its
    // lock is this process's.
    bool record = false;
    WideString tree;
};

// One change of a load, and how to undo it.
struct UndoStep {
    enum Kind { kDelete, kRestore, kReAdd, kDeleteMember, kAddMember } kind = kDelete;
    std::string dn;
    std::string member; // kDeleteMember, kAddMember
    // kRestore: the attributes the change may have written; kRestore,
    // kReAdd: the entry's attributes before it, in the server's order.
    std::vector<std::string> written;
    std::vector<std::pair<std::string, std::vector<std::string>>> before;
};
// The steps of one batch of changes, undone together.
using UndoBatch = std::vector<UndoStep>;

// ------------------------------------------------------- the load record
//
// Each tree has a load record on its server, an entry below the base
// (journal.cpp): the lock that one load at a time holds, the tree's
// generation (one more for every load that changed it), and, while a load
// is unfinished, its journal below it: what the load changes, with every
// changed entry as it was before. Readers take the entries of an
// unfinished load from the journal, so that they see the tree as it was;
// the next load or unload of any process rolls back a load whose holder
// is gone.

// A tree's record as this load holds it.
struct LoadRecord {
    size_t server = 0;
    WideString tree;
    std::string dn;
    std::string lock;         // the lock value this load holds ("qmutil-lock ..."); empty: not held
    std::string nonce;        // this load's, in its lock value and its journal's DN
    uint64_t generation = 0;  // what the record held when this load took it
    bool created = false;     // this load added the record entry
    bool journal = false;     // the journal is on the server
    std::chrono::steady_clock::time_point renew_at;
};

// The DN of a tree's record: qmName=qmutil load of TREE below the server's
// base (the tree's root when there is no base). No name of a directory has
// a DN of that form.
std::string LoadRecordDn(const Server &server, const WideString &tree);
// Takes the tree's lock: waits up to load_wait while another live load
// holds it, takes over one whose holder is gone (after rolling back what
// it left), and refuses with a message naming the holder when the wait
// ends. 0, or DIRSIM_ERR_LOAD with the reason in text.
int32_t TakeLoadRecord(const Settings &settings, size_t server, const WideString &tree, LoadRecord &record,
                       std::string &text);
// Writes the journal: the undo of every change the load is about to make
// and the entries it changes as readers saw them before (null: absent).
// Nothing of the tree is changed before it is on the server.
int32_t WriteJournal(const Settings &settings, LoadRecord &record, const std::vector<UndoBatch> &undo,
                     const std::vector<std::pair<std::string, std::optional<EntryText>>> &before,
                     std::string &text);
// Renews the lock's lease when half of it has passed; false when the lock
// is no longer this load's.
bool RenewLoadRecord(const Settings &settings, LoadRecord &record, std::string &problem);
// Frees the lock and drops the journal in one modify (a load that changed
// the tree also moves its generation on then: the moment readers go from
// the old tree to the new one). False when the server could not be reached.
bool ReleaseLoadRecord(const Settings &settings, LoadRecord &record, bool changed, std::string &problem);
// Rolls back what loads whose holders are gone left below the bases of
// the servers (the records there); false when a server could not be
// reached or a record was held by a live load.
bool RecoverAbandonedLoads(const Settings &settings, size_t server, std::string &problem);

// What readers see of a tree while loads of it are unfinished: the
// record's generation when the call began, the journals taken in, and
// the entries they change as they were before (by DnKey; null: absent).
struct LoadView {
    bool seen = false;
    uint64_t generation = 0;
    std::vector<std::string> journals;
    std::unordered_map<std::string, std::optional<EntryText>> before;
};
// A base read of a tree's record, for a round of reads.
Request LoadRecordRead(const std::string &record_dn);
// Takes a round's read of the record into the view: a new unfinished
// load's journal is read (one more round trip, only then). 0, or
// DIRSIM_ERR_SERVER when the tree was loaded anew within the call in a
// way the view cannot undo (the reason in problem); again: the round, read
// once more, can tell (the load ended between the record's read and its
// journal's).
int32_t UpdateLoadView(const Settings &settings, const std::vector<size_t> &servers,
                       std::chrono::steady_clock::time_point deadline, const std::string &record_dn,
                       const Request &answer, LoadView &view, std::string &problem, bool &again);

// Writes a document into the server with the administrator's bind: its
// root, then its entries parents first, then the groups' member values.
// 0, or DIRSIM_ERR_LOAD with the reason in text; a refused load is undone,
// and what could not be undone (the server went away) is added to pending.
// lock_left: set when the tree's lock could not be freed (the server went
// away); the next load rolls back and frees it. clear_first: the tree is
// new to this process; below a base of the
// client's own (Server::owned), what earlier loads wrote there (entries of
// class qmObject) and this load does not write is deleted.
int32_t WriteDocument(const Settings &settings, size_t server, const Document &document,
                      bool clear_first, std::vector<Written> &written, std::vector<UndoBatch> &pending,
                      std::string &text, bool *lock_left = nullptr);
// Finishes the undo of earlier loads, the latest first; false (and the rest
// still pending) when the server cannot be reached.
bool UndoPending(const Settings &settings, size_t server, std::vector<UndoBatch> &pending,
                 std::string &problem);
// Deletes the entries, children first; what is gone already is no fault.
void DeleteWritten(const Settings &settings, std::vector<Written> &written);

// The parent of a dotted name: the text after its first '.'.
WideString ParentOfName(const WideString &name);
// UTF-16 of text from the server; false when it is no well-formed UTF-8.
bool WideFromServerText(const std::string &utf8, WideString &out);

} // namespace dirwin32::ldap

#endif
