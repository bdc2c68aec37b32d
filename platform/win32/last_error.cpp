// The calling thread's last error.
#include "qmwin32.h"

namespace {
thread_local DWORD last_error = 0;
}

extern "C" DWORD WINAPI GetLastError(void)
{
    return last_error;
}

extern "C" void WINAPI SetLastError(DWORD code)
{
    last_error = code;
}
