// Inner workings of the LDAP store: settings, the mapping of names onto DNs
// and of directory attributes onto LDAP attributes, the connection pool and
// the batches of asynchronous requests that reads and loads are made of.
#ifndef DIRWIN32_LDAP_INTERNAL_H
#define DIRWIN32_LDAP_INTERNAL_H

#include <ldap.h>

#include <chrono>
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

// An entry that a load added (or replaced), for DirSimUnloadAll.
struct Written {
    size_t server = 0;
    std::string dn;
    size_t depth = 0;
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

// Writes a document into the server with the administrator's bind: its
// root, then its entries parents first, then the groups' member values.
// 0, or DIRSIM_ERR_LOAD with the reason in text; a refused load is undone,
// and what could not be undone (the server went away) is added to pending.
// clear_first: the tree is new to this process; below a base of the
// client's own (Server::owned), what earlier loads wrote there (entries of
// class qmObject) and this load does not write is deleted.
int32_t WriteDocument(const Settings &settings, size_t server, const Document &document,
                      bool clear_first, std::vector<Written> &written, std::vector<UndoBatch> &pending,
                      std::string &text);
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
