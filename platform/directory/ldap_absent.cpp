// The Windows build keeps the file store only: the LDAP parts of the
// control API are there and do nothing.
#include "store.h"

namespace dirwin32 {

void CloseIdleLdapConnections()
{
}

} // namespace dirwin32

extern "C" int32_t DirSimWriteLdif(const char *, const char *, uint32_t, DirSimTextSink, void *)
{
    dirwin32::SetLastError("DirSimWriteLdif: this build has no LDAP store");
    return DIRSIM_ERR_LOAD;
}

extern "C" int32_t DirSimExportDirectory(const char *, const char *, DirSimTextSink, void *)
{
    dirwin32::SetLastError("DirSimExportDirectory: this build has no LDAP store: a server cannot be read");
    return DIRSIM_ERR_BAD_ARGUMENT;
}
