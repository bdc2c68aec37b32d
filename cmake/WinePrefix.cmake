# Creates the Wine prefix that the Windows tests run in, or stops its
# wineserver once they are done.
#   cmake -DACTION=create|stop -DWINEBOOT=... -DWINESERVER=... -DWINEPREFIX=... -P WinePrefix.cmake
# WINEPREFIX, WINEARCH, WINEDEBUG and WINEDLLOVERRIDES come from the test's
# environment as well, so that the tests run in the same prefix.
if(ACTION STREQUAL "stop")
  # Nothing running is fine: the server may have left on its own.
  execute_process(COMMAND ${WINESERVER} -k RESULT_VARIABLE ignored)
  return()
endif()

if(EXISTS ${WINEPREFIX}/system.reg AND EXISTS ${WINEPREFIX}/drive_c/windows/system32)
  message(STATUS "Wine prefix ${WINEPREFIX} exists")
else()
  message(STATUS "Creating the Wine prefix ${WINEPREFIX}")
  file(MAKE_DIRECTORY ${WINEPREFIX})
  execute_process(COMMAND ${WINEBOOT} --init RESULT_VARIABLE boot_result)
  if(NOT boot_result EQUAL 0)
    message(FATAL_ERROR "wineboot --init failed: ${boot_result}")
  endif()
endif()
# The prefix is ready once its wineserver has written everything and gone.
execute_process(COMMAND ${WINESERVER} -w RESULT_VARIABLE wait_result)
if(NOT EXISTS ${WINEPREFIX}/system.reg)
  message(FATAL_ERROR "Wine did not create ${WINEPREFIX}")
endif()
