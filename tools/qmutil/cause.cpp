// The cause of a failure, for the tool's last lines (cause.h).
#include "cause.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmtool {

namespace {

// Turns a failure's code and text into a Cause: what went wrong, which setting governs it and what
// to try. The small helpers cut server, host, base and file path out of the failure text, and
// DirectoryCause joins them with the directory's source by result code. Checks, page writes and
// refused directory files have their own entry points yielding the same structure. CauseText and
// WriteCause then render it as text lines or a JSON member, and both stay silent for an empty
// cause.
std::string Environment(const char *name)
{
    // Unset and set to nothing both come back as an empty string, so callers need a single test.
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The server a failure text names (it starts with the URI), else the
// first server of the directory.
std::string FailedServer(const std::string &reason, const DirectorySource &source)
{
    if (reason.rfind("ldap", 0) == 0) {
        const size_t end = reason.find(": ");
        if (end != std::string::npos) return reason.substr(0, end);
    }
    return source.servers.empty() ? std::string("the server") : source.servers.front();
}

// The server's own words: the text after the last ": ".
std::string ServerWords(const std::string &reason)
{
    // The last separator is used because the text may carry the URI and other context in front.
    // Without a separator the whole text is returned.
    const size_t at = reason.rfind(": ");
    return at == std::string::npos ? reason : reason.substr(at + 2);
}

// The base DN of an LDAP URI as shown: between the host's '/' and the
// first '?', with %3A as ':'.
std::string BaseOf(const std::string &uri)
{
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return "";
    const size_t slash = uri.find('/', scheme + 3);
    if (slash == std::string::npos) return "";
    std::string base = uri.substr(slash + 1, uri.find('?', slash) - slash - 1);
    // Just this one escape is decoded, in either letter case; others stay as written.
    for (size_t at = base.find("%3A"); at != std::string::npos; at = base.find("%3A", at)) base.replace(at, 3, ":");
    for (size_t at = base.find("%3a"); at != std::string::npos; at = base.find("%3a", at)) base.replace(at, 3, ":");
    return base;
}

// The failure text without the server URI it starts with.
std::string AfterServer(const std::string &reason, const std::string &server)
{
    // The match includes the separator, so a server taken from the source instead of the text
    // leaves the reason whole.
    if (!server.empty() && reason.rfind(server + ": ", 0) == 0) return reason.substr(server.size() + 2);
    return reason;
}

// The host part of a shown URI, without the base: "ldap://127.0.0.1:389";
// "ldap://HOST" for a URI without a host (the settings file's host).
std::string HostOf(const std::string &uri)
{
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return uri;
    const size_t slash = uri.find('/', scheme + 3);
    const std::string host = slash == std::string::npos ? uri : uri.substr(0, slash);
    return host.size() == scheme + 3 ? host + "HOST" : host;
}

// A note on HOST for a URI without a host.
std::string HostNote(const std::string &host)
{
    return host.size() >= 4 && host.compare(host.size() - 4, 4, "HOST") == 0
               ? " (HOST: the host line of the LDAP settings file)"
               : "";
}

// Extra words for a setting line, naming the settings file in use; empty when the variable is not
// set, so it can be appended unconditionally.
std::string SettingsFileNote()
{
    const std::string settings = Environment("QM_LDAP_SETTINGS");
    return settings.empty() ? "" : " (QM_LDAP_SETTINGS names " + settings + ")";
}

// The first bind name the directory client reports for its current configuration. Empty means no
// name, which the bind case words as anonymous.
std::string BindDn()
{
    const DirectoryView view = DescribeDirectory(nullptr);
    return view.bind_names.empty() ? "" : view.bind_names.front();
}

std::string OsError(int error)
{
    // Returning a string copies the text out of strerror's buffer, which a later call may
    // overwrite.
    return std::strerror(error);
}

// Why a file named in a settings failure ("cannot read PATH") cannot be
// read, from the OS.
std::string UnreadableFile(const std::string &reason, std::string *path)
{
    // Everything after the marker is taken as the path, so the message has to end with it. Without
    // the marker, path stays untouched and the empty result tells the caller that no file was at
    // fault.
    const std::string marker = "cannot read ";
    const size_t at = reason.find(marker);
    if (at == std::string::npos) return "";
    *path = reason.substr(at + marker.size());
    // The file is opened anew to learn the reason, so the answer describes its state now, which
    // may differ from when the client failed.
    FILE *file = std::fopen(path->c_str(), "rb");
    if (file != nullptr) {
        std::fclose(file);
        return "it can be opened now, but its content was refused";
    }
    return OsError(errno);
}

} // namespace

// Maps a result code to its cause. The reason may be empty; source decides whether server or
// directory file advice applies, and supplies the server when the reason does not start with one.
Cause DirectoryCause(int32_t code, const std::string &reason, const DirectorySource &source)
{
    Cause cause;
    cause.code = code;
    const std::string server = FailedServer(reason, source);
    const std::string host = HostOf(server);
    // A server's codes from the file store come from a directory file's
    // fault rules: no server to name.
    const bool server_code = code == DIRSIM_ERR_BIND_REFUSED || code == DIRSIM_ERR_SERVER_DOWN ||
                             code == DIRSIM_ERR_TIMEOUT || code == DIRSIM_ERR_TLS;
    // Must come before the switch, whose cases for these codes would give advice on a server that
    // was not involved.
    if (server_code && source.kind != "server") {
        cause.what = "the directory client's read failed (" + ResultText(code) + ")" +
                     (reason.empty() ? "" : ": " + reason);
        cause.setting = "--directory or QM_DIRECTORY: the directory files (and their \"faults\" rules)";
        cause.remedy = "qmutil directory check tells what the directory files hold";
        return cause;
    }
    switch (code) {
    // Success and a missing object or attribute are answers, not failures. A fresh Cause is
    // returned because the local one already carries the code.
    case 0:
    case DIR_ERR_NO_SUCH_OBJECT:
    case DIR_ERR_NO_SUCH_ATTRIBUTE:
        return Cause();
    case DIRSIM_ERR_BIND_REFUSED: {
        // The same name goes into the message and the suggested command; without one they read
        // \"anonymous\" and the placeholder DN.
        const std::string dn = BindDn();
        cause.what = "the server " + server + " refused the bind as " + (dn.empty() ? "anonymous" : dn) + ": " +
                     ServerWords(reason) + " (" + ResultText(code) + ")";
        cause.setting = "the reading bind: QM_LDAP_BIND_DN and QM_LDAP_PASSWORD_FILE, or bind_dn and password_file "
                        "in the LDAP settings file" + SettingsFileNote();
        cause.remedy = "put that DN's password alone in the password file, or name the right DN; `ldapwhoami -x -H " +
                       host + " -D '" + (dn.empty() ? "DN" : dn) + "' -y PASSWORD-FILE` tells whether the server takes them" +
                       HostNote(host);
        return cause;
    }
    case DIR_ERR_NO_CONTEXT: {
        std::string path;
        const std::string os_error = UnreadableFile(reason, &path);
        cause.what = "the directory client cannot use its settings: " + (reason.empty() ? ResultText(code) : reason);
        // When a file was named, the sentence is replaced by one with the system's own error, and
        // the client's text moves into the brackets.
        if (!os_error.empty()) cause.what = "the file " + path + " cannot be read: " + os_error + " (" + reason + ")";
        // The first match wins, so a message that mentions both password_file and a URI is put
        // down to the password file.
        if (reason.find("password_file") != std::string::npos)
            cause.setting = "the reading bind's password file: QM_LDAP_PASSWORD_FILE, or password_file in the LDAP "
                            "settings file" + SettingsFileNote();
        else if (reason.find("mapping_file") != std::string::npos)
            cause.setting = "mapping_file in the LDAP settings file" + SettingsFileNote();
        else if (reason.find("URI") != std::string::npos || reason.find("uri") != std::string::npos)
            cause.setting = "QM_DIRECTORY (the server URIs)";
        else
            cause.setting = "the LDAP settings: QM_LDAP_SETTINGS, QM_LDAP_BIND_DN, QM_LDAP_PASSWORD_FILE";
        cause.remedy = path.empty() ? "correct the setting the message names"
                                    : "make " + path + " readable by this user, or point the setting at the right file";
        return cause;
    }
    case DIRSIM_ERR_UNKNOWN_TREE:
        // With a server the base or the tree under it may be missing, so the advice tests the base
        // first; with files the tree name or the list of files is what can be changed.
        if (source.kind == "server") {
            const std::string base = BaseOf(server);
            cause.what = "the server " + host + " has no tree " + source.tree + " at the base " +
                         (base.empty() ? std::string("of the URI") : base) +
                         ": the base does not exist or holds no such tree (" + ResultText(code) + ")";
            cause.setting = "QM_DIRECTORY: the URI's DN is the base, x-tree= the tree (--tree chooses another)";
            cause.remedy = "`ldapsearch -x -H " + host + " -s base -b '" + (base.empty() ? "BASE" : base) +
                           "'` tells whether the base is there" + HostNote(host) +
                           "; load the tree by listing its directory file in QM_DIRECTORY beside the URI, or with "
                           "qmutil directory to-ldif and ldapadd";
        } else {
            cause.what = "no directory file that was loaded holds the tree " + source.tree + " (" + ResultText(code) + ")";
            cause.setting = "--tree (else the \"tree\" of the first file), --directory or QM_DIRECTORY";
            cause.remedy = "name the tree of the file (its \"tree\" member), or load the file that holds it";
        }
        return cause;
    case DIRSIM_ERR_SERVER_DOWN:
        // AfterServer drops the leading URI, which would otherwise appear twice in the sentence.
        cause.what = "no connection to " + server + ": " + AfterServer(reason, server) + " (" + ResultText(code) + ")";
        cause.setting = "QM_DIRECTORY (the server's host and port; host in the LDAP settings file for a URI "
                        "without one), network_timeout and back_off in the LDAP settings file" + SettingsFileNote();
        cause.remedy = "check that the server runs and listens there: `ldapsearch -x -H " + host +
                       " -s base -b '' namingContexts`" + HostNote(host);
        return cause;
    case DIRSIM_ERR_TIMEOUT:
        cause.what = server + " did not answer in time: " + AfterServer(reason, server) + " (" + ResultText(code) + ")";
        cause.setting = "timeout and call_timeout in the LDAP settings file" + SettingsFileNote();
        cause.remedy = "check the server's load and the network; raise the time-outs if the server is slow";
        return cause;
    case DIRSIM_ERR_TLS:
        cause.what = "TLS with " + server + " failed: " + AfterServer(reason, server) + " (" + ResultText(code) + ")";
        cause.setting = "ca_file in the LDAP settings file (else the system's CAs)" + SettingsFileNote();
        cause.remedy = "name the CA that signed the server's certificate in ca_file; `openssl s_client -connect HOST:PORT` "
                       "shows the certificate";
        return cause;
    default:
        // An unlisted code still shows its text, after the reason if there is one.
        cause.what = "the directory failed: " + (reason.empty() ? ResultText(code) : reason + " (" + ResultText(code) + ")");
        cause.setting = source.kind == "server" ? "QM_DIRECTORY and the LDAP settings" : "--directory or QM_DIRECTORY";
        cause.remedy = "qmutil directory check tells what the directory holds";
        return cause;
    }
}

Cause CauseOfCheck(const ObjectCheck &check, const DirectorySource &source)
{
    // A context failure is explained ahead of any read code. After that, a found or a definitely
    // absent object needs no cause, and what remains is a failed read.
    if (check.context_code != 0) return DirectoryCause(check.context_code, check.reason, source);
    if (check.Present() || check.Absent()) return Cause();
    return DirectoryCause(check.read_code, check.reason, source);
}

// The caller passes the saved errno and the option that named the file, which becomes the setting
// to change.
Cause FileWriteCause(const std::string &path, int os_error, const std::string &option)
{
    Cause cause;
    cause.what = "the file " + path + " cannot be written: " + OsError(os_error);
    cause.setting = option;
    const size_t slash = path.find_last_of("/\\");
    // \"out/page.html\" gives \"out\"; a bare file name gives \".\", the current folder. Both
    // slash kinds count as separators.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    cause.remedy = "name a file in a folder that exists and that this user may write (" + folder + ")";
    return cause;
}

Cause DirectoryFileCause(const std::string &message)
{
    Cause cause;
    const std::string prefix = "directory file refused: ";
    // The prefix is cut because the sentence brings its own opening; a message without it is used
    // whole.
    cause.what = "the directory file " + (message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message);
    cause.setting = "--directory, else the files QM_DIRECTORY lists";
    cause.remedy = "correct the file at the place named (docs/directory-format.md gives the format), or check it "
                   "with qmutil directory check FILE";
    return cause;
}

std::string CauseText(const Cause &cause)
{
    if (cause.Empty()) return "";
    // Ends with a line break, so it can be printed as is after other output.
    return "cause: " + cause.what + "\nsetting: " + cause.setting + "\ntry: " + cause.remedy + "\n";
}

void WriteCause(Json &json, const Cause &cause)
{
    if (cause.Empty()) return;
    Json &member = json["cause"] = {{"what", cause.what}, {"setting", cause.setting}, {"try", cause.remedy}};
    // The code is added to the member just created, and left out when zero.
    if (cause.code != 0) WriteCode(member, "code", cause.code);
}

// Writes the page in binary mode, replacing an existing file, and throws a CausedError on failure.
// A failed write can leave a partial file behind.
void WritePageFile(const std::string &path, const std::string &page, const std::string &option)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        // Saved at once, since building the message strings may change errno.
        const int error = errno;
        throw CausedError("cannot write " + path, FileWriteCause(path, error, option));
    }
    const bool written = std::fwrite(page.data(), 1, page.size(), file) == page.size();
    // Kept before fclose, which runs even after a short write and may overwrite errno.
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    // Buffered data may reach the disk only at fclose, so a full disk can show up there after a
    // complete fwrite. If the write succeeded, errno belongs to the close; otherwise the saved
    // value does.
    if (!written || !closed)
        throw CausedError("cannot write " + path, FileWriteCause(path, written ? errno : write_error, option));
}

} // namespace qmtool
