// The registry's value writes of this program (Linux): RegSetValueExA and
// RegDeleteValueA pass through to the registry stand-in, and can end the
// process just before the Nth of them, as a crash there would.
#ifndef VALUE_CALLS_H
#define VALUE_CALLS_H

#include <cstdint>

// The exit status of a process ended by EndProcessAtValueCall.
constexpr int kEndedAtValueCall = 77;

// From now on the process calls _exit(kEndedAtValueCall) in place of its
// nth value call (1 the next one); 0 never.
void EndProcessAtValueCall(uint32_t n);

#endif
