# cmake -DBUILD_DIR=... -DWORK=... -DCLIENT_SOURCE=... -DC_COMPILER=... -DCXX_COMPILER=...
#       -DPKG_CONFIG=... -DGENERATOR=... -DVERSION=... [-DCONFIG=...] -P install_and_build_client.cmake
# Installs BUILD_DIR into WORK/prefix and uses the installed package as a
# client would. Each step stops the test with its output when it fails.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# Nothing of the caller's settings reaches the clients.
unset(ENV{QM_DIRECTORY})
unset(ENV{QM_TRACE_FILE})
unset(ENV{QM_ACP})
set(ENV{QM_REGISTRY} ${WORK}/registry.sqlite)

function(step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install test: ${name} failed (${status})\n${out}\n${err}")
  endif()
  message(STATUS "install test: ${name}: ok")
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
step("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

foreach(file include/qmutil.h include/qmutil_events.h include/qmutil/dirsim.h include/qmutil/qmwin32.h
        include/qmutil/platform/win32.h include/qmutil/platform/dirclient.h
        include/qmutil/platform/dirclient_ordinals.h lib/libqmutil.so lib/libqmutil-diag.so lib/libdirwin32.so
        lib/libqmwin32.so bin/qmutil share/qmutil/examples/corp.json
        lib/cmake/qmutil/qmutil-config.cmake lib/pkgconfig/qmutil.pc
        lib/pkgconfig/qmutil-dirwin32.pc lib/pkgconfig/qmutil-qmwin32.pc share/qmutil/schema/qmutil.ldif
        share/qmutil/schema/qmutil-389.ldif share/qmutil/schema/qmutil-ad.ldif
        share/qmutil/schema/qmutil-attributes.map share/bash-completion/completions/qmutil
        share/man/man1/qmutil.1)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "install test: ${file} was not installed")
  endif()
endforeach()
# The platform's interfaces stay out of the include root.
if(EXISTS ${prefix}/include/platform)
  message(FATAL_ERROR "install test: include/platform was installed into the include root")
endif()

# The shared libraries carry a versioned SONAME.
foreach(library qmutil qmutil-diag dirwin32 qmwin32)
  file(GLOB versioned ${prefix}/lib/lib${library}.so.*.*.*)
  if(NOT versioned)
    message(FATAL_ERROR "install test: lib${library}.so has no versioned file")
  endif()
  step("readelf lib${library}" readelf -d ${versioned})
  if(NOT step_output MATCHES "SONAME[^\n]*\\[lib${library}\\.so\\.[0-9]+\\]")
    message(FATAL_ERROR "install test: lib${library} has no versioned SONAME:\n${step_output}")
  endif()
endforeach()

# A client found through find_package(qmutil).
step("configure the CMake client" ${CMAKE_COMMAND} -S ${CLIENT_SOURCE} -B ${WORK}/client -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
step("build the CMake client" ${CMAKE_COMMAND} --build ${WORK}/client)
step("run the hash client" ${WORK}/client/hash_client)
if(NOT step_output MATCHES "ff23ff665ae26d71fe4d98cf92f9b43d")
  message(FATAL_ERROR "install test: unexpected hash client output:\n${step_output}")
endif()
step("run the lookup client" ${WORK}/client/lookup_client ${prefix}/share/qmutil/examples/corp.json)
if(NOT step_output MATCHES "CN=Lab Desktop Policy\\.OU=Lab\\.OU=East\\.OU=Sales\\.O=Corp")
  message(FATAL_ERROR "install test: unexpected lookup client output:\n${step_output}")
endif()
step("run the events client" ${WORK}/client/events_client)
if(NOT step_output STREQUAL "events 1, id QM_EVENT_HASH_RESULT, code 0, line Return from generate temporary hash : 0\n")
  message(FATAL_ERROR "install test: unexpected events client output:\n${step_output}")
endif()

# The same hash client through pkg-config alone.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
step("pkg-config" ${PKG_CONFIG} --cflags --libs qmutil)
separate_arguments(pkg_flags UNIX_COMMAND "${step_output}")
step("build the pkg-config client" ${C_COMPILER} -std=c11 -Wall -Wextra -Werror
  ${CLIENT_SOURCE}/hash_client.c ${pkg_flags} -Wl,-rpath,${prefix}/lib -o ${WORK}/hash_client_pc)
step("run the pkg-config client" ${WORK}/hash_client_pc)
if(NOT step_output MATCHES "ff23ff665ae26d71fe4d98cf92f9b43d")
  message(FATAL_ERROR "install test: unexpected pkg-config client output:\n${step_output}")
endif()

# qmutil.h and qmutil_events.h as C99 (-pedantic, warnings as errors), and
# the version is the package's.
step("build the C99 client" ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror
  ${CLIENT_SOURCE}/c99_client.c ${pkg_flags} -Wl,-rpath,${prefix}/lib -o ${WORK}/c99_client)
step("run the C99 client" ${WORK}/c99_client)
if(NOT step_output MATCHES "version ${VERSION}\nff23ff665ae26d71fe4d98cf92f9b43d\n122 ERROR_INSUFFICIENT_BUFFER: ")
  message(FATAL_ERROR "install test: unexpected C99 client output (version ${VERSION}):\n${step_output}")
endif()
step("qmutil --version" ${prefix}/bin/qmutil --version)
if(NOT step_output STREQUAL "qmutil ${VERSION}\n")
  message(FATAL_ERROR "install test: unexpected qmutil --version output:\n${step_output}")
endif()

# The stand-in's control API through its own pkg-config module.
step("pkg-config qmutil-dirwin32" ${PKG_CONFIG} --cflags --libs qmutil-dirwin32)
separate_arguments(dirwin32_flags UNIX_COMMAND "${step_output}")
step("build the dirwin32 client" ${C_COMPILER} -std=c11 -Wall -Wextra -Werror
  ${CLIENT_SOURCE}/dirwin32_client.c ${dirwin32_flags} -Wl,-rpath,${prefix}/lib -o ${WORK}/dirwin32_client)
step("run the dirwin32 client" ${WORK}/dirwin32_client ${prefix}/share/qmutil/examples/corp.json)
if(NOT step_output MATCHES "loaded, 0 contexts open")
  message(FATAL_ERROR "install test: unexpected dirwin32 client output:\n${step_output}")
endif()

# Every installed header alone, as C99 (-pedantic) and as C++17, through
# the include folders the pkg-config modules give.
file(GLOB_RECURSE installed_headers RELATIVE ${prefix}/include ${prefix}/include/*.h)
foreach(header IN LISTS installed_headers)
  string(MAKE_C_IDENTIFIER "${header}" stem)
  # A declaration of its own, so that a header of macros alone is no empty unit.
  file(WRITE ${WORK}/headers/${stem}.c "#include <${header}>\ntypedef int qm_header_check;\n")
  file(WRITE ${WORK}/headers/${stem}.cpp "#include <${header}>\ntypedef int qm_header_check;\n")
  step("${header} as C99" ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror -c ${WORK}/headers/${stem}.c
    -I${prefix}/include -I${prefix}/include/qmutil -o ${WORK}/headers/${stem}.c.o)
  step("${header} as C++17" ${CXX_COMPILER} -std=c++17 -pedantic -Wall -Wextra -Werror -c ${WORK}/headers/${stem}.cpp
    -I${prefix}/include -I${prefix}/include/qmutil -o ${WORK}/headers/${stem}.cpp.o)
endforeach()
list(LENGTH installed_headers header_count)
if(header_count LESS 7)
  message(FATAL_ERROR "install test: only ${header_count} headers were installed: ${installed_headers}")
endif()

# The Win32 stand-in's control API through its pkg-config module: a client
# that chooses the registry store.
step("pkg-config qmutil-qmwin32" ${PKG_CONFIG} --cflags --libs qmutil-qmwin32)
separate_arguments(qmwin32_flags UNIX_COMMAND "${step_output}")
file(WRITE ${WORK}/qmwin32_client.c "#include <qmwin32.h>\n#include <stdio.h>\n"
  "int main(void) { return QMWin32SetRegistryPath(\"${WORK}/qmwin32-client.sqlite\") == 0 ? 0 : 1; }\n")
step("build the qmwin32 client" ${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${WORK}/qmwin32_client.c
  ${qmwin32_flags} -Wl,-rpath,${prefix}/lib -o ${WORK}/qmwin32_client)
step("run the qmwin32 client" ${WORK}/qmwin32_client)

# The man page has its sections and every command; the completion is valid
# bash; the tool's hints name the installed schema.
file(READ ${prefix}/share/man/man1/qmutil.1 man_page)
foreach(section NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO")
  if(NOT man_page MATCHES "\n\\.SH ${section}\n")
    message(FATAL_ERROR "install test: the man page lacks the section ${section}")
  endif()
endforeach()
if(NOT man_page MATCHES "\\.SS directory check" OR NOT man_page MATCHES "\\.SS resolve")
  message(FATAL_ERROR "install test: the man page lacks the commands")
endif()
step("bash -n completion" bash -n ${prefix}/share/bash-completion/completions/qmutil)
step("qmutil directory --help" ${prefix}/bin/qmutil directory --help)
if(NOT step_output MATCHES "${prefix}/bin/\\.\\./share/qmutil/schema/qmutil\\.ldif")
  message(FATAL_ERROR "install test: directory --help does not name the installed schema:\n${step_output}")
endif()

# The installed tool finds the installed sample directory by itself.
step("run the installed tool" ${prefix}/bin/qmutil resolve CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp
  --package-class "Workstation Package" --policy-class "Workstation Policy")
if(NOT step_output MATCHES "CN=Lab Desktop Policy.*result: 0 ERROR_SUCCESS")
  message(FATAL_ERROR "install test: unexpected tool output:\n${step_output}")
endif()

message("install test: all steps passed")
