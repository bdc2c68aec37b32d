// The library's entry point: answers the loader and does nothing else.
#include "qmutil.h"

// DLL_PROCESS_DETACH (0), DLL_PROCESS_ATTACH (1), DLL_THREAD_ATTACH (2) and
// DLL_THREAD_DETACH (3) are the reasons the loader calls with.
#define QM_DLL_LAST_REASON 3u

// TRUE for process and thread attach and detach, FALSE for anything else.
// The library keeps no state, so there is nothing to set up or tear down,
// and nothing is traced.
int32_t QMAPI DllEntry(void *module, uint32_t reason, void *reserved)
{
    (void)module;
    (void)reserved;
    return reason <= QM_DLL_LAST_REASON ? 1 : 0;
}
