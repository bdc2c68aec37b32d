// A log of the platform calls that the library makes: the fifteen
// directory operations and the four heap functions, each with the place it
// was called from and its result, for the programs that link this file.
// They define those functions through the shared platform interposer
// (tests/support/platform_interposer.h) and hand each call on to the
// stand-in's own, so that the library (linked statically into them) calls
// through here. Linux only.
//
// While armed, every call is logged and every context, transfer buffer and
// block taken is followed to its release: the audit then tells whether each
// was handed back exactly once, and closes what a fault rule kept open (a
// release failed by a rule leaves its resource with the stand-in).
#ifndef QM_OPERATION_LOG_H
#define QM_OPERATION_LOG_H

#include <cstdint>
#include <string>
#include <vector>

namespace qmlog {

// The directory operations are logged under their ordinals; the heap
// functions under these.
constexpr uint32_t kHeapAlloc = 1;
constexpr uint32_t kHeapFree = 2;
constexpr uint32_t kLocalAlloc = 3;
constexpr uint32_t kLocalFree = 4;

struct Call {
    uint32_t operation;
    uintptr_t site;  // the return address in the caller
    int64_t result;  // the code; for the heap functions 1 when a block came or went, else 0
};

// Starts a fresh log (calls, resources) on the calling thread's behalf;
// calls of other threads are not logged.
void Arm();
void Disarm();
std::vector<Call> Calls();

// The operation's name, for messages; every operation that is logged.
const char *OperationName(uint32_t operation);
std::vector<uint32_t> LoggedOperations();
bool IsDirectoryOperation(uint32_t operation);
bool IsAllocation(uint32_t operation);

struct Audit {
    std::string problems; // empty when every resource was released once
    uint32_t kept_by_faults = 0;
};
// Checks what the armed calls took and released, then closes (with the
// fault rules cleared) what failed releases left open. Call it disarmed.
Audit AuditResources();

// Where a site lies: the function and the offset in it, for messages.
std::string DescribeSite(uintptr_t site);

} // namespace qmlog

#endif
