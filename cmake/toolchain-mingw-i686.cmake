# Cross build for 32-bit Windows with mingw-w64 (Debian's i686-w64-mingw32).
# The -posix compilers give std::thread and std::mutex to the programs that
# need them (tests, stand-ins); the library itself uses neither.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QM_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW_PREFIX}-windres)
find_program(CMAKE_DLLTOOL ${QM_MINGW_PREFIX}-dlltool)
find_program(CMAKE_OBJDUMP ${QM_MINGW_PREFIX}-objdump)
find_program(CMAKE_NM ${QM_MINGW_PREFIX}-nm)
find_program(CMAKE_AR ${QM_MINGW_PREFIX}-ar)
find_program(CMAKE_RANLIB ${QM_MINGW_PREFIX}-ranlib)

# Libraries and headers come from the mingw sysroot only; programs (wine,
# the host's tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs and DLLs carry their own C++ run-time, libgcc and winpthread, so
# that only the project's DLLs need to sit beside them under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The programs run under Wine, in the build tree's own prefix: tests are added
# with qm_add_program_test or qm_add_suite (tests/CMakeLists.txt), which set
# it up. No emulator is set, so a program added otherwise fails to start
# instead of running in a prefix of the user's home.
