# What `cmake --install` puts where: the public header, the libraries, the
# stand-ins and their control headers (for tests of a client), the tool,
# the sample directory, a CMake package (find_package(qmutil) gives
# qmutil::qmutil) and a pkg-config file (qmutil.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QMUTIL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qmutil)
# The stand-ins' headers go into a folder of their own: their names (and
# win32.h among the platform's interfaces) are too common for the include
# root.
set(QMUTIL_INSTALL_STANDIN_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qmutil)

# Include folders as callers of the installed package see them; in the
# build tree they stay what the targets' own files set.
function(qmutil_install_includes target)
  get_target_property(build_includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(includes)
  foreach(folder IN LISTS build_includes)
    list(APPEND includes "$<BUILD_INTERFACE:${folder}>")
  endforeach()
  foreach(folder IN LISTS ARGN)
    list(APPEND includes "$<INSTALL_INTERFACE:${folder}>")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${includes}")
endfunction()

qmutil_install_includes(qmutil ${CMAKE_INSTALL_INCLUDEDIR})
qmutil_install_includes(qmutil_diag ${CMAKE_INSTALL_INCLUDEDIR})
qmutil_install_includes(dirwin32 ${CMAKE_INSTALL_INCLUDEDIR} ${QMUTIL_INSTALL_STANDIN_INCLUDEDIR})
set_target_properties(qmutil_diag PROPERTIES EXPORT_NAME qmutil-diag)
set(QMUTIL_INSTALL_TARGETS qmutil qmutil_diag dirwin32)
if(TARGET qmwin32)
  qmutil_install_includes(qmwin32 ${QMUTIL_INSTALL_STANDIN_INCLUDEDIR})
  list(APPEND QMUTIL_INSTALL_TARGETS qmwin32)
endif()

# Installed programs and libraries find the libraries beside them.
if(NOT WIN32)
  file(RELATIVE_PATH QMUTIL_BIN_TO_LIB
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${QMUTIL_INSTALL_TARGETS} PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(qmutil_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${QMUTIL_BIN_TO_LIB}")
endif()

install(TARGETS ${QMUTIL_INSTALL_TARGETS} EXPORT qmutil-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qmutil_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/include/qmutil.h ${PROJECT_SOURCE_DIR}/include/qmutil_events.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(QMUTIL_STANDIN_HEADERS ${PROJECT_SOURCE_DIR}/platform/directory/dirsim.h)
if(TARGET qmwin32)
  list(APPEND QMUTIL_STANDIN_HEADERS ${PROJECT_SOURCE_DIR}/platform/win32/qmwin32.h)
endif()
install(FILES ${QMUTIL_STANDIN_HEADERS} DESTINATION ${QMUTIL_INSTALL_STANDIN_INCLUDEDIR})
# The platform's interfaces are no public headers: only the control headers
# take them, dirsim.h the directory client's codes (and its header the
# ordinals made from the export list), qmwin32.h the Win32 declarations.
# They go beside those, never into the include root.
set(QMUTIL_PLATFORM_HEADERS ${PROJECT_SOURCE_DIR}/include/platform/dirclient.h
                            ${PROJECT_BINARY_DIR}/generated/platform/dirclient_ordinals.h)
if(TARGET qmwin32)
  list(APPEND QMUTIL_PLATFORM_HEADERS ${PROJECT_SOURCE_DIR}/include/platform/win32.h)
endif()
install(FILES ${QMUTIL_PLATFORM_HEADERS} DESTINATION ${QMUTIL_INSTALL_STANDIN_INCLUDEDIR}/platform)

# The sample directory, where the installed tool looks for it
# (../share/qmutil/examples beside bin/).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/qmutil/examples
        FILES_MATCHING PATTERN "*.json")

# The CMake package.
install(EXPORT qmutil-targets NAMESPACE qmutil:: FILE qmutil-targets.cmake
        DESTINATION ${QMUTIL_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qmutil-config.cmake.in
  ${PROJECT_BINARY_DIR}/qmutil-config.cmake INSTALL_DESTINATION ${QMUTIL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qmutil-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qmutil-config.cmake ${PROJECT_BINARY_DIR}/qmutil-config-version.cmake
        DESTINATION ${QMUTIL_INSTALL_CMAKEDIR})

# The pkg-config file finds its prefix from where it lies, so that an
# install under another --prefix than the configured one still works.
set(QMUTIL_PC_PREFIX "\${pcfiledir}")
file(RELATIVE_PATH QMUTIL_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QMUTIL_PC_TO_PREFIX "${QMUTIL_PC_TO_PREFIX}")
if(QMUTIL_PC_TO_PREFIX)
  string(APPEND QMUTIL_PC_PREFIX "/${QMUTIL_PC_TO_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qmutil.pc.in ${PROJECT_BINARY_DIR}/qmutil.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qmutil.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The LDAP schemas (OpenLDAP, 389 Directory Server, Active Directory) and
# the built-in attribute map, for an administrator's server (the tool's hints
# name this folder).
install(FILES ${PROJECT_SOURCE_DIR}/platform/directory/schema/qmutil.ldif
              ${PROJECT_SOURCE_DIR}/platform/directory/schema/qmutil-389.ldif
              ${PROJECT_SOURCE_DIR}/platform/directory/schema/qmutil-ad.ldif
              ${PROJECT_SOURCE_DIR}/platform/directory/schema/qmutil-attributes.map
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qmutil/schema)

# pkg-config for the directory-client stand-in's control API (dirsim.h).
configure_file(${PROJECT_SOURCE_DIR}/cmake/qmutil-dirwin32.pc.in ${PROJECT_BINARY_DIR}/qmutil-dirwin32.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qmutil-dirwin32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# And for the Win32 stand-in's (qmwin32.h, -lqmwin32), where it is built.
if(TARGET qmwin32)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qmutil-qmwin32.pc.in ${PROJECT_BINARY_DIR}/qmutil-qmwin32.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/qmutil-qmwin32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# The tool's bash completion and man page, which the tool writes from its
# own declaration of its commands and options (tools/qmutil/CMakeLists.txt;
# Linux build).
set(QMUTIL_INSTALLABLE ${QMUTIL_INSTALL_TARGETS} qmutil_tool)
if(TARGET qmutil_surface)
  install(FILES ${QMUTIL_TOOL_COMPLETION}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qmutil)
  install(FILES ${QMUTIL_TOOL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  list(APPEND QMUTIL_INSTALLABLE qmutil_surface)
endif()

# Everything that `cmake --install` takes, for a build of less than all
# (scripts/demo.sh builds this target).
add_custom_target(qmutil_installable)
add_dependencies(qmutil_installable ${QMUTIL_INSTALLABLE})
