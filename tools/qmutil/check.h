// qmutil directory check: the findings of a directory file (cmd_check.cpp).
#ifndef QMUTIL_CHECK_H
#define QMUTIL_CHECK_H

#include <string>

#include "commands.h"

namespace qmtool {

// The arguments that follow "directory", "check" among them.
int RunDirectoryCheck(const CommandArguments &arguments);

} // namespace qmtool

#endif
