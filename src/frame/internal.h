/*
 * The mark of the library's internal routines. Each one is declared in a
 * header under src/ with QM_INTERNAL in front and defined the same way; the
 * exports are declared in include/qmutil.h and carry QMAPI instead. An
 * internal routine is never exported: on ELF it stays out of the dynamic
 * symbol table whatever the compiler's default visibility, and on Windows
 * only the module definition file exports.
 */
#ifndef QMUTIL_INTERNAL_H
#define QMUTIL_INTERNAL_H

#if defined(_WIN32)
#define QM_INTERNAL
#else
#define QM_INTERNAL __attribute__((visibility("hidden")))
#endif

#endif
