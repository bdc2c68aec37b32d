// Which store serves the process: QM_DIRECTORY's entries, read once. An
// entry that is an ldap://, ldaps:// or ldapi:// URI selects the LDAP store
// (Linux build); the files it lists are then loaded into that store.
#include <cstdio>
#include <cstdlib>

#include "store.h"

namespace dirwin32 {

namespace {

size_t SchemeLength(const std::string &text, size_t at)
{
    for (const char *scheme : qmcommon::kLdapSchemes)
        if (qmcommon::StartsWithFoldedAscii(text, at, scheme)) return std::char_traits<char>::length(scheme);
    return 0;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The end of the URI that starts at `at`. Within the host a ':' followed by
// digits is the port; after the host, the DN and the rest of the URI run to
// the next ':' (a ':' inside them is written %3A).
size_t UriEnd(const std::string &list, size_t at, char separator)
{
    size_t i = at + SchemeLength(list, at);
    // A user part before the host (user:password@) belongs to the URI, so
    // that the LDAP store refuses it whole instead of a piece of it being
    // taken for a file name and shown.
    const size_t at_sign = list.find('@', i), slash = list.find('/', i);
    if (at_sign != std::string::npos && at_sign < slash) i = at_sign + 1;
    if (i < list.size() && list[i] == '[') {
        const size_t close = list.find(']', i);
        i = close == std::string::npos ? list.size() : close + 1;
    }
    while (i < list.size() && list[i] != '/' && list[i] != separator) ++i;
    if (i < list.size() && list[i] == ':' && separator == ':') {
        size_t digits = i + 1;
        while (digits < list.size() && IsDigit(list[digits])) ++digits;
        if (digits > i + 1 && (digits == list.size() || list[digits] == '/' || list[digits] == ':'))
            i = digits;
    }
    if (i < list.size() && list[i] == '/') {
        const size_t end = list.find(separator, i);
        return end == std::string::npos ? list.size() : end;
    }
    return i;
}

} // namespace

bool IsLdapUri(const std::string &entry)
{
    return SchemeLength(entry, 0) != 0;
}

void SplitDirectoryList(const std::string &list, std::vector<std::string> &uris,
                        std::vector<std::string> &paths)
{
    const char separator = qmcommon::kDirectoryListSeparator;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = SchemeLength(list, start) ? UriEnd(list, start, separator)
                                               : list.find(separator, start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        if (!entry.empty()) (IsLdapUri(entry) ? uris : paths).push_back(std::move(entry));
        start = end + 1;
    }
}

Store &CurrentStore()
{
    // Made once and kept for the life of the process.
    static Store *const store = [] {
        std::vector<std::string> uris, paths;
        if (const char *list = std::getenv(qmcommon::kDirectoryList)) SplitDirectoryList(list, uris, paths);
#if defined(DIRWIN32_HAS_LDAP)
        if (!uris.empty()) return MakeLdapStore(uris).release();
#else
        for (const std::string &uri : uris)
            std::fprintf(stderr, "dirwin32: QM_DIRECTORY: %s: this build has no LDAP store\n",
                         uri.c_str());
#endif
        return MakeFileStore().release();
    }();
    return *store;
}

} // namespace dirwin32
