// The cause of a directory or settings failure, as the tool's last lines
// tell it: what failed (the server and the bind DN, the file and its OS
// error, the base that does not exist), the setting that decides it, and
// what to try. The export's own code follows on the result line. A bind
// DN is named; a password never is (the client never hands one out).
#ifndef QMUTIL_CAUSE_H
#define QMUTIL_CAUSE_H

#include <cstdint>
#include <string>

#include "tool.h"

namespace qmtool {

struct Cause {
    int32_t code = 0;    // the directory client's code, 0 for none
    std::string what;    // what failed
    std::string setting; // the setting that decides it
    std::string remedy;  // what to try
    bool Empty() const { return what.empty(); }
};

// The cause of a directory code that a read or a context got, with the
// client's failure text (DirSimLastFailure, as ShownDirectoryFailure shows
// it); empty for 0, -601 and -603, which are answers.
Cause DirectoryCause(int32_t code, const std::string &reason, const DirectorySource &source);
// The cause behind an object check that the directory did not answer.
Cause CauseOfCheck(const ObjectCheck &check, const DirectorySource &source);
// A file the tool could not write: its path, the OS error, the option.
Cause FileWriteCause(const std::string &path, int os_error, const std::string &option);
// A directory file that the client refused (its message names the file
// and the place).
Cause DirectoryFileCause(const std::string &message);

// "cause: ...\nsetting: ...\ntry: ...\n", "" for an empty cause.
std::string CauseText(const Cause &cause);
// The member "cause": {"what", "setting", "try", "code"}; nothing for an
// empty cause.
void WriteCause(Json &json, const Cause &cause);

// Writes a page (--html FILE) whole, or throws CausedError naming the file,
// the OS error and the option.
void WritePageFile(const std::string &path, const std::string &page, const std::string &option);

// A failure that stops a command with its cause (main prints the cause's
// lines after the message).
struct CausedError : ToolError {
    CausedError(const std::string &message, Cause why) : ToolError(message), cause(std::move(why)) {}
    Cause cause;
};

} // namespace qmtool

#endif
