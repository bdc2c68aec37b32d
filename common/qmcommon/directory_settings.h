// The settings of the directory client (environment variables), one table:
// the name, the default, and what each means. The client reads them; the
// tool and the documentation name them from here.
#ifndef QMCOMMON_DIRECTORY_SETTINGS_H
#define QMCOMMON_DIRECTORY_SETTINGS_H

#include <stddef.h>

namespace qmcommon {

struct DirectorySetting {
    const char *name;
    const char *default_value;
    const char *meaning;
};

inline constexpr char kDirectoryList[] = "QM_DIRECTORY";
inline constexpr char kDirectoryMaxBytes[] = "QM_DIRECTORY_MAX_BYTES";
inline constexpr char kLdapBindDn[] = "QM_LDAP_BIND_DN";
inline constexpr char kLdapPasswordFile[] = "QM_LDAP_PASSWORD_FILE";
inline constexpr char kLdapSettings[] = "QM_LDAP_SETTINGS";

inline constexpr DirectorySetting kDirectorySettings[] = {
    {kDirectoryList, "nothing loaded",
     "the directory files and LDAP server URIs (ldap://, ldaps://, ldapi://) to read, loaded at the "
     "first operation when nothing was loaded before it"},
    {kDirectoryMaxBytes, "1073741824 (1 GiB)", "the largest directory file, in bytes, that a load reads"},
    {kLdapBindDn, "anonymous", "the DN the LDAP store binds as to read"},
    {kLdapPasswordFile, "none", "the file that holds the bind's password"},
    {kLdapSettings, "none",
     "a file of further LDAP settings (key = value lines: the administrator's bind, the CA, StartTLS, "
     "time-outs, the attribute mapping, more servers, owned bases)"},
};

// The separator between the entries of QM_DIRECTORY.
#if defined(_WIN32)
inline constexpr char kDirectoryListSeparator = ';';
#else
inline constexpr char kDirectoryListSeparator = ':';
#endif

// The URI schemes that make an entry of QM_DIRECTORY a directory server
// (matched without regard to the case of A-Z).
inline constexpr const char *kLdapSchemes[] = {"ldap://", "ldaps://", "ldapi://"};

} // namespace qmcommon

#endif
