// The LDAP store's settings: the servers (QM_DIRECTORY's URIs and the
// settings file's "uri" lines), the bind, TLS, time-outs, the partition
// mark, the naming attributes and the attribute mapping.
//
// QM_LDAP_SETTINGS names a file of "key = value" lines ('#' starts a
// comment): host, uri, bind_dn, password_file, admin_dn,
// admin_password_file, ca_file, starttls, network_timeout, timeout,
// call_timeout, back_off, partition_class, naming_attributes, mapping_file,
// max_idle_connections, owned_base (a line for each base that is the
// client's own), join_groups (groups of others that loads may add members
// to, separated by ';'), load_wait, load_lease, server_profile and read_plan (dialect.h). Several servers may serve one tree (the same base
// DN, the same x-tree or none): they are asked in the order given.
// QM_LDAP_BIND_DN and QM_LDAP_PASSWORD_FILE, when set, take the place of
// bind_dn and password_file. A password file holds the password alone; one
// line end after it is not part of it.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ldap_internal.h"

namespace dirwin32::ldap {

namespace {

// Blanks, tabs and carriage returns go, the last because files are read in binary mode and a CRLF
// line reaches the parsers with its CR. Text made up of these characters alone yields an empty
// string, since begin stops at end.
std::string Trimmed(const std::string &text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\r')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return text.substr(begin, end - begin);
}

// Works on its own copy, so callers keep the spelling as written for values and messages and use
// the folded text for comparisons.
std::string Lower(std::string text)
{
    return qmcommon::FoldedAscii(std::move(text));
}

// The caller's text is replaced only on success. Binary mode keeps the bytes as they are, which
// leaves the handling of line ends to the callers.
bool ReadWholeFile(const std::string &path, std::string &text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream content;
    content << file.rdbuf();
    // The test is on file and not on content: inserting an empty buffer sets failbit on content,
    // and an empty file has to count as read, with empty text.
    if (file.bad()) return false;
    text = content.str();
    return true;
}

// The password in a file: its content without one final line end. The
// text of a failure names the file, never what is in it.
bool ReadPassword(const std::string &key, const std::string &path, std::string &password,
                  std::string &problem)
{
    if (!ReadWholeFile(path, password)) {
        problem = key + ": cannot read " + path;
        return false;
    }
    // LF goes before CR, so "pw\r\n" gives "pw" while "pw\n\n" keeps one LF. Blanks are part of
    // the password, which is why Trimmed isn't used. A file with just a line end gives an empty
    // password and still succeeds.
    if (!password.empty() && password.back() == '\n') password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

// On failure seconds keeps its earlier value and problem gets the message, so a caller can look at
// either the result or the text.
bool ParseSeconds(const std::string &key, const std::string &text, int &seconds,
                  std::string &problem)
{
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The test of *end refuses trailing characters, such as "10s". A number too large for long
    // comes back from strtol as the largest long and fails the upper limit.
    if (text.empty() || *end != 0 || value < 1 || value > 3600) {
        problem = key + ": expected a number from 1 to 3600, not \"" + text + "\"";
        return false;
    }
    seconds = static_cast<int>(value);
    return true;
}

// Accepts yes/true/1 and no/false/0 in either case. Other text, the empty string included, is an
// error and leaves value untouched.
bool ParseYesNo(const std::string &key, const std::string &text, bool &value,
                std::string &problem)
{
    const std::string lower = Lower(text);
    if (lower == "yes" || lower == "true" || lower == "1") {
        value = true;
        return true;
    }
    if (lower == "no" || lower == "false" || lower == "0") {
        value = false;
        return true;
    }
    problem = key + ": expected yes or no, not \"" + text + "\"";
    return false;
}

// Values from the settings file that ReadSettings can't store directly: paths still to be read,
// the host and StartTLS defaults handed to ParseServer, and the bind entries the environment may
// replace.
struct FileSettings {
    std::string host;
    std::vector<std::string> uris;
    std::string bind_dn, password_file, admin_dn, admin_password_file, mapping_file;
    // These tell "not given" from "given but empty"; the strings alone can't.
    bool has_bind_dn = false, has_password_file = false;
    bool start_tls = false;
};

// Stops at the first bad line, with what was read before it already stored in settings and file,
// so the result is usable only when this returns true. A repeated key overwrites the earlier
// value, except that uri, owned_base and join_groups add to their lists.
bool ReadSettingsFile(const std::string &path, Settings &settings, FileSettings &file,
                      std::string &problem)
{
    std::string text;
    if (!ReadWholeFile(path, text)) {
        problem = "QM_LDAP_SETTINGS: cannot read " + path;
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // The cut is made at the first '#' wherever it stands, so no value can contain that
        // character.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trimmed(line);
        if (line.empty()) continue;
        const std::string place = path + ", line " + std::to_string(number);
        // The first '=' separates key from value, which keeps DNs whole: "bind_dn = cn=a,dc=b"
        // gives the key "bind_dn" and the value "cn=a,dc=b".
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            problem = place + ": expected key = value";
            return false;
        }
        const std::string key = Lower(Trimmed(line.substr(0, equals)));
        const std::string value = Trimmed(line.substr(equals + 1));
        // Collects the error of whichever branch runs. The results of the Parse functions can be
        // ignored below because a non-empty why after the chain ends the read.
        std::string why;
        if (key == "host") {
            file.host = value;
        } else if (key == "uri") {
            file.uris.push_back(value);
        } else if (key == "bind_dn") {
            file.bind_dn = value;
            file.has_bind_dn = true;
        } else if (key == "password_file") {
            file.password_file = value;
            file.has_password_file = true;
        } else if (key == "admin_dn") {
            file.admin_dn = value;
        } else if (key == "admin_password_file") {
            file.admin_password_file = value;
        } else if (key == "ca_file") {
            settings.ca_file = value;
        } else if (key == "starttls") {
            ParseYesNo(key, value, file.start_tls, why);
        } else if (key == "network_timeout") {
            ParseSeconds(key, value, settings.network_timeout_seconds, why);
        } else if (key == "timeout") {
            ParseSeconds(key, value, settings.timeout_seconds, why);
        } else if (key == "call_timeout") {
            ParseSeconds(key, value, settings.call_timeout_seconds, why);
        } else if (key == "back_off") {
            ParseSeconds(key, value, settings.back_off_seconds, why);
        } else if (key == "partition_class") {
            settings.partition_class = value;
        } else if (key == "naming_attributes") {
            // The line replaces the defaults ReadSettings put in, rather than adding to them.
            // Names are separated by white space; an empty value leaves the list empty, which
            // ReadSettings refuses later.
            settings.naming_attributes.clear();
            std::istringstream names(value);
            std::string name;
            while (names >> name) settings.naming_attributes.push_back(Lower(name));
        } else if (key == "mapping_file") {
            file.mapping_file = value;
        } else if (key == "owned_base") {
            // A depth of 0 marks text that can't serve as a base. The value is still appended, but
            // the read then fails as a whole, so the entry isn't used.
            if (DnDepth(value) == 0) why = "expected a DN, not \"" + value + "\"";
            settings.owned_bases.push_back(value);
        } else if (key == "join_groups") {
            // DNs hold commas: the groups are separated by ';'.
            std::istringstream groups(value);
            std::string group;
            while (std::getline(groups, group, ';')) {
                group = Trimmed(group);
                // Empty parts are skipped, so a trailing ';' or ";;" does no harm. An error set
                // for one group stays in why even if later groups are well formed.
                if (group.empty()) continue;
                if (DnDepth(group) == 0) why = "expected DNs separated by ';', not \"" + group + "\"";
                settings.join_groups.push_back(group);
            }
        } else if (key == "load_wait") {
            ParseSeconds(key, value, settings.load_wait_seconds, why);
        } else if (key == "load_lease") {
            ParseSeconds(key, value, settings.load_lease_seconds, why);
        } else if (key == "server_profile") {
            settings.server_profile = Lower(value);
            // The value is stored folded, so code that uses server_profile can compare it with
            // these lower-case words directly.
            if (settings.server_profile != "auto" && settings.server_profile != "openldap" &&
                settings.server_profile != "389" && settings.server_profile != "ad")
                why = "server_profile: expected auto, openldap, 389 or ad, not \"" + value + "\"";
        } else if (key == "read_plan") {
            const std::string lower = Lower(value);
            if (lower != "auto" && lower != "entrydn" && lower != "distinguishedname" && lower != "base")
                why = "expected auto, entrydn, distinguishedname or base, not \"" + value + "\"";
            settings.read_plan = lower;
        } else if (key == "max_idle_connections") {
            int count = 0;
            // ParseSeconds is borrowed for its range check, so 0 is refused here too. It writes to
            // an int, hence the local count before the conversion to unsigned.
            if (ParseSeconds(key, value, count, why))
                settings.max_idle_connections = static_cast<unsigned>(count);
        } else {
            why = "unknown key \"" + key + "\"";
        }
        // An empty why means the line was accepted; a new branch must set it to report an error,
        // and the file name and line number are put in front here.
        if (!why.empty()) {
            problem = place + ": " + why;
            return false;
        }
    }
    return true;
}

// One URI: its connection part, base DN and extensions.
bool ParseServer(const std::string &uri, const std::string &host, bool start_tls, Server &server,
                 std::string &problem)
{
    // Messages show the URI up to its extensions and then only the ones
    // understood here: an extension the client ignores may carry a secret
    // (x-bindpw), and so may a user part before the host, which is refused.
    const size_t authority = uri.find("://") == std::string::npos ? 0 : uri.find("://") + 3;
    const size_t authority_end = uri.find_first_of("/?", authority);
    if (uri.find('@', authority) < authority_end) {
        problem = "an LDAP URI of QM_DIRECTORY names a user before its host (not shown here): "
                  "give the bind in the settings (bind_dn, password_file)";
        return false;
    }
    std::string shown = uri.substr(0, uri.find('?'));
    // Gathers the extensions recognised below as they were written, to be appended to shown for
    // the server's display URI.
    std::string understood;
    LDAPURLDesc *description = nullptr;
    if (ldap_url_parse(uri.c_str(), &description) != LDAP_URL_SUCCESS || !description) {
        problem = shown + ": not an LDAP URI";
        return false;
    }
    const std::string scheme = Lower(description->lud_scheme ? description->lud_scheme : "ldap");
    server.base_dn = description->lud_dn ? description->lud_dn : "";
    const bool hostless = !description->lud_host || !*description->lud_host;
    bool ok = true;
    // A failure clears ok and ends the loop instead of returning, so that description is freed on
    // the way out.
    for (char **ext = description->lud_exts; ok && ext && *ext; ++ext) {
        std::string text(*ext);
        // In an LDAP URL a leading '!' marks an extension the client must understand or else
        // refuse the URL. An unknown one without the mark is skipped and stays out of the display
        // URI.
        const bool critical = !text.empty() && text[0] == '!';
        if (critical) text.erase(0, 1);
        const std::string lower = Lower(text);
        if (lower.rfind("x-tree=", 0) == 0) {
            server.has_tree = true;
            // The prefix is matched on the folded copy, but the name is taken from text, so its
            // case is kept; 7 is the length of "x-tree=".
            server.tree = WideFromUtf8(text.substr(7));
            if (server.tree.empty()) {
                problem = shown + ": x-tree names no tree";
                ok = false;
            }
        } else if (lower == "x-owned") {
            server.owned = true;
        } else if (lower == "starttls" || lower == "1.3.6.1.4.1.1466.20037") {
            server.start_tls = true;
        } else {
            if (critical) {
                // Only the part before '=' is named, so the extension's value stays out of the
                // message.
                problem = shown + ": unknown critical extension " + text.substr(0, text.find('='));
                ok = false;
            }
            continue;
        }
        understood += (understood.empty() ? "????" : ",") + std::string(*ext);
    }
    ldap_free_urldesc(description);
    if (!ok) return false;
    server.uri = shown + understood;

    // scheme://host:port as written in the URI, so that an ldapi:// socket
    // path keeps its encoding; a URI without a host takes the settings' host.
    const size_t after_scheme = uri.find("://") + 3;
    size_t host_end = uri.find('/', after_scheme);
    if (host_end == std::string::npos) host_end = uri.size();
    for (size_t i = after_scheme; i < host_end; ++i)
        if (uri[i] == '?') {
            host_end = i;
            break;
        }
    server.connect_uri = scheme + "://" + (hostless ? host : uri.substr(after_scheme, host_end - after_scheme));
    if (scheme == "ldap" && start_tls) server.start_tls = true;
    if (scheme == "ldaps" && server.start_tls) {
        problem = server.uri + ": StartTLS on an ldaps:// connection";
        return false;
    }
    // Must follow both changes to start_tls, as it is derived from the final value.
    server.uses_tls = scheme == "ldaps" || server.start_tls;
    return true;
}

} // namespace

// The mappings in force when no mapping_file is set; a mapping file replaces the whole list.
// folded has to be filled with Fold for each entry, because FindMapping compares that field and
// not directory_name.
std::vector<AttributeMapping> BuiltInMappings()
{
    static const struct {
        const char16_t *directory_name;
        const char *ldap_name;
        uint32_t syntax;
    } kTable[] = {
        {u"DM:Policy", "qmPolicy", DIR_SYNTAX_POLICY_REFERENCE},
        {u"Group Membership", "memberOf", DIR_SYNTAX_DIRECTORY_NAME},
        {u"QM:SCHED Impersonation", "qmSchedImpersonation", DIR_SYNTAX_NUMBER},
        {u"DM:Search Order", "qmSearchOrder", DIR_SYNTAX_TEXT},
        {u"DM:Search Type", "qmSearchType", DIR_SYNTAX_NUMBER},
        {u"DM:Search DN", "qmSearchDN", DIR_SYNTAX_DIRECTORY_NAME},
        {u"DM:Search Levels", "qmSearchLevels", DIR_SYNTAX_NUMBER},
    };
    std::vector<AttributeMapping> mappings;
    for (const auto &row : kTable) {
        AttributeMapping mapping;
        mapping.directory_name = row.directory_name;
        mapping.folded = Fold(mapping.directory_name);
        mapping.ldap_name = row.ldap_name;
        mapping.syntax = row.syntax;
        mappings.push_back(std::move(mapping));
    }
    return mappings;
}

// Each line is a syntax number, an LDAP name and then the directory name, which comes last because
// it may contain blanks. A file with no such lines is valid and leaves no mappings at all.
bool ReadMappingFile(const std::string &path, std::vector<AttributeMapping> &mappings,
                     std::string &problem)
{
    std::string text;
    if (!ReadWholeFile(path, text)) {
        problem = "mapping_file: cannot read " + path;
        return false;
    }
    // The built-in mappings are dropped here, so a file that wants to keep some of them has to
    // list them.
    mappings.clear();
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trimmed(line);
        if (line.empty()) continue;
        const std::string place = path + ", line " + std::to_string(number) + ": ";
        std::istringstream fields(line);
        std::string syntax_text, ldap_name;
        // For "N memberOf Group Membership" this takes N and "memberOf"; getline then takes the
        // remainder, whose leading blank Trimmed removes while the inner one stays. Missing fields
        // are left empty and are refused by the checks below.
        fields >> syntax_text >> ldap_name;
        std::string rest;
        std::getline(fields, rest);
        rest = Trimmed(rest);
        AttributeMapping mapping;
        char *end = nullptr;
        const unsigned long syntax = std::strtoul(syntax_text.c_str(), &end, 10);
        if (syntax_text.empty() || *end != 0 ||
            (syntax != DIR_SYNTAX_DIRECTORY_NAME && syntax != DIR_SYNTAX_TEXT &&
             syntax != DIR_SYNTAX_NUMBER && syntax != DIR_SYNTAX_COUNTED_BYTES &&
             syntax != DIR_SYNTAX_POLICY_REFERENCE)) {
            problem = place + "expected a syntax (1, 2, 8, 9 or 15), not \"" + syntax_text + "\"";
            return false;
        }
        // Starts false for a missing name, as the loop has no characters to check then. The
        // characters allowed cover names and dotted OIDs but not options such as ";binary".
        bool name_ok = !ldap_name.empty();
        for (char c : ldap_name)
            name_ok = name_ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.');
        if (!name_ok) {
            problem = place + "expected an LDAP attribute name, not \"" + ldap_name + "\"";
            return false;
        }
        mapping.syntax = static_cast<uint32_t>(syntax);
        mapping.ldap_name = ldap_name;
        mapping.directory_name = WideFromUtf8(rest);
        mapping.folded = Fold(mapping.directory_name);
        // The length is taken after conversion, in WideString units and not in bytes of the file.
        if (mapping.directory_name.empty() || mapping.directory_name.size() > kMaxAttributeNameUnits) {
            problem = place + "expected a directory attribute name of 1 to 32 characters";
            return false;
        }
        // Both duplicate checks run before push_back, otherwise the entry would be found as its
        // own duplicate. Together they keep the mapping one to one, so it can be followed in
        // either direction.
        if (FindMapping(mappings, mapping.folded)) {
            problem = place + "\"" + rest + "\" is mapped twice";
            return false;
        }
        for (const AttributeMapping &other : mappings)
            if (Lower(other.ldap_name) == Lower(mapping.ldap_name)) {
                // LDAP attribute names ignore case, so "memberOf" and "MEMBEROF" count as the same
                // attribute.
                problem = place + ldap_name + " holds two directory attributes";
                return false;
            }
        mappings.push_back(std::move(mapping));
    }
    return true;
}

// folded_name must already have gone through Fold. Returns null when there is no match; otherwise
// the pointer leads into the caller's vector and is valid only until that vector is changed or
// destroyed.
const AttributeMapping *FindMapping(const std::vector<AttributeMapping> &mappings,
                                    const WideString &folded_name)
{
    for (const AttributeMapping &mapping : mappings)
        if (mapping.folded == folded_name) return &mapping;
    return nullptr;
}

// Errors are reported in the result's problem text, not by exception or null. The first one ends
// the work and leaves the later fields unfilled, so check that problem is empty before using the
// rest.
Settings ReadSettings(const std::vector<std::string> &uris, bool need_servers)
{
    Settings settings;
    settings.naming_attributes = {"cn", "ou", "o", "l", "st", "c", "dc", "uid"};
    settings.mappings = BuiltInMappings();
    FileSettings file;
    // An alias for the field inside settings, so whatever a helper writes to it is part of the
    // returned value.
    std::string &problem = settings.problem;

    // The defaults above must be in place before this, since the file overwrites them. An unset or
    // empty path means there is no settings file, which is not an error.
    const char *settings_path = std::getenv(qmcommon::kLdapSettings);
    if (settings_path && *settings_path && !ReadSettingsFile(settings_path, settings, file, problem))
        return settings;
    // Read after the file so that the environment wins. The test is for being set, so even an
    // empty value replaces the file's bind_dn.
    if (const char *bind_dn = std::getenv(qmcommon::kLdapBindDn)) {
        file.bind_dn = bind_dn;
        file.has_bind_dn = true;
    }
    if (const char *password_file = std::getenv(qmcommon::kLdapPasswordFile)) {
        file.password_file = password_file;
        // Setting the variable to an empty string switches off a password_file given in the
        // settings file.
        file.has_password_file = *password_file != 0;
    }
    settings.bind_dn = file.bind_dn;
    if (file.has_password_file &&
        !ReadPassword("password_file", file.password_file, settings.password, problem))
        return settings;
    if (!file.has_bind_dn && file.has_password_file) {
        problem = "a password file without a bind DN (QM_LDAP_BIND_DN or bind_dn)";
        return settings;
    }
    // The admin bind exists only with a DN; without one, admin_password_file is not read. The
    // password file is optional here, and admin_password is left as it was when none is named.
    if (!file.admin_dn.empty()) {
        settings.has_admin = true;
        settings.admin_dn = file.admin_dn;
        if (!file.admin_password_file.empty() &&
            !ReadPassword("admin_password_file", file.admin_password_file, settings.admin_password,
                          problem))
            return settings;
    }
    if (!file.mapping_file.empty() && !ReadMappingFile(file.mapping_file, settings.mappings, problem))
        return settings;
    if (!settings.ca_file.empty()) {
        // The content is thrown away: the read only shows a wrong path now, with the key's name in
        // the message, rather than at the first TLS connection.
        std::string ignored;
        if (!ReadWholeFile(settings.ca_file, ignored)) {
            problem = "ca_file: cannot read " + settings.ca_file;
            return settings;
        }
    }
    if (settings.naming_attributes.empty()) {
        problem = "naming_attributes: names no attribute";
        return settings;
    }

    // The caller's URIs go before those of the file, and settings.servers keeps that order.
    std::vector<std::string> all(uris);
    all.insert(all.end(), file.uris.begin(), file.uris.end());
    for (const std::string &uri : all) {
        Server server;
        if (!ParseServer(uri, file.host, file.start_tls, server, problem)) return settings;
        // owned can be set by the URI's x-owned or by an owned_base that holds the server's base
        // DN; neither clears it. A server with an empty base DN is not matched against the list.
        for (const std::string &owned : settings.owned_bases)
            if (!server.base_dn.empty() && DnWithin(server.base_dn, owned)) server.owned = true;
        // The servers of one tree hold the same entries at the same place
        // (replicas): the first one's base DN is the tree's.
        for (const Server &other : settings.servers)
            if (other.has_tree == server.has_tree && EqualFolded(other.tree, server.tree) &&
                other.base_dn != server.base_dn && !SameDn(other.base_dn, server.base_dn)) {
                // Servers without x-tree all count as one tree here, as their has_tree and tree
                // are equal, so two of them with different base DNs end up here. Equal text is
                // accepted without calling SameDn, which handles other spellings of one DN.
                problem = server.uri + ": serves the tree of " + other.uri + " under another base DN";
                return settings;
            }
        settings.servers.push_back(std::move(server));
    }
    // A caller that passes need_servers as false can read the other settings with no URI at hand.
    if (settings.servers.empty() && need_servers) problem = "no LDAP server";
    return settings;
}

} // namespace dirwin32::ldap

namespace dirwin32 {

// Each given URI is parsed on its own for display, so the list is complete even when the settings
// as a whole have a problem. Servers that come from the settings file's uri lines are not listed.
LdapSettingsView ViewLdapSettings(const std::vector<std::string> &uris)
{
    LdapSettingsView view;
    for (const std::string &uri : uris) {
        // A user part before the host is refused by the settings; it is
        // never shown either.
        std::string given = uri;
        const size_t scheme_end = given.find("://");
        const size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
        const size_t authority_end = given.find_first_of("/?", authority);
        const size_t at = given.find('@', authority);
        if (at < authority_end) given.erase(authority, at + 1 - authority);
        LdapServerView one;
        ldap::Server server;
        std::string problem;
        // The empty host and false for StartTLS are enough, because only the display URI and the
        // tree are used from this result, not connect_uri.
        if (ldap::ParseServer(given, "", false, server, problem)) {
            one.shown = server.uri;
            one.has_tree = server.has_tree;
            one.tree = server.tree;
        } else {
            // A URI that can't be parsed is still listed, cut at the first '?' so that its
            // extensions are left out.
            one.shown = given.substr(0, given.find('?'));
        }
        view.servers.push_back(std::move(one));
    }
    // Gets the URIs as given, not the shortened copies, so a user part removed for display above
    // is still reported in problem.
    const ldap::Settings settings = ldap::ReadSettings(uris);
    view.problem = settings.problem;
    // Only the names are passed on, not the passwords read with them. If ReadSettings stopped
    // early, one or both may be empty and are then left out.
    if (!settings.bind_dn.empty()) view.bind_names.push_back(settings.bind_dn);
    if (!settings.admin_dn.empty()) view.bind_names.push_back(settings.admin_dn);
    return view;
}

} // namespace dirwin32
