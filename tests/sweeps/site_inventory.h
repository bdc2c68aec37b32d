// Where the library calls the platform: every call instruction in the
// library's own functions (those the library's archive defines) that calls
// a logged operation, read from this program's disassembly. A site is
// named by its return address, as the operation log sees it.
#ifndef QM_SITE_INVENTORY_H
#define QM_SITE_INVENTORY_H

#include <cstdint>
#include <map>
#include <string>

namespace qmlog {

struct Site {
    uint32_t operation;
    std::string function; // the library function it lies in (mangled)
    bool tail_call = false; // a jump: its return address is the caller's
    // The call in the source: its file and line (the innermost inlined
    // one) and the routine it was compiled into. The compiler makes several
    // copies of one call (a release inlined into a destructor and into an
    // early return); they are one site of the source. The address when
    // there is no line information.
    std::string source;
};

// Sites by run-time return address; empty with `error` set when the tools
// are missing.
std::map<uintptr_t, Site> LibrarySites(const char *archive, const char *objdump, const char *nm,
                                       const char *addr2line, std::string *error);

} // namespace qmlog

#endif
