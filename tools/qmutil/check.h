// qmutil directory check: the findings of a directory file (cmd_check.cpp).
#ifndef QMUTIL_CHECK_H
#define QMUTIL_CHECK_H

#include <string>

#include "commands.h"

namespace qmtool {

// The arguments that follow "directory", "check" among them.
int RunDirectoryCheck(const CommandArguments &arguments);
// Whether a class names packages: it ends in "Package" (A-Z folded).
bool EndsWithPackage(const std::string &cls);

} // namespace qmtool

#endif
