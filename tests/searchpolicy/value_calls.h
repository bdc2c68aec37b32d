// The registry calls of this program (Linux), defined in front of the
// stand-in's and passed through to it: RegSetValueExA and RegDeleteValueA
// can end the process just before the Nth of them, as a crash there would;
// RegOpenKeyExA and RegCreateKeyExA can be refused with a code, as a store
// that cannot be read or written refuses them, and CreateMutexW too.
#ifndef VALUE_CALLS_H
#define VALUE_CALLS_H

#include <cstdint>

// The exit status of a process ended by EndProcessAtValueCall.
constexpr int kEndedAtValueCall = 77;

// From now on the process calls _exit(kEndedAtValueCall) in place of its
// nth value call (1 the next one); 0 never.
void EndProcessAtValueCall(uint32_t n);

// From now on every RegOpenKeyExA returns open_code and every
// RegCreateKeyExA create_code without reaching the store; 0 passes the
// call on.
void RefuseRegistryCalls(int32_t open_code, int32_t create_code);

// From now on every CreateMutexW fails with the code (0: passed on).
void RefuseMutexes(int32_t code);

#endif
