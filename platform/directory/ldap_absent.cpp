// The Windows build keeps the file store only: the LDAP parts of the
// control API are there and do nothing.
#include "store.h"

namespace dirsim {

void CloseIdleLdapConnections()
{
}

} // namespace dirsim

extern "C" int32_t DirSimWriteLdif(const char *, const char *, uint32_t, DirSimTextSink, void *)
{
    dirsim::SetLastError("DirSimWriteLdif: this build has no LDAP store");
    return DIRSIM_ERR_LOAD;
}
