# Sets up the Wine prefix that the Windows tests run in, or stops it once
# they are done:
#   cmake -DACTION=create|stop -DWINE=... -DWINEBOOT=... -DWINESERVER=... -DWINEPREFIX=... -P WinePrefix.cmake
# WINEPREFIX, WINEARCH, WINEDEBUG and WINEDLLOVERRIDES come from the test's
# environment as well, so that the tests run in the same prefix.
#
# The prefix's wineserver and its service processes are started here and
# kept running until the stop, with their output going nowhere: started by
# the first test instead, they would hold that test's output pipe open, and
# each test would wait for them to leave.
set(quiet INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)

if(ACTION STREQUAL "stop")
  # Nothing running is fine: the server may have gone on its own.
  execute_process(COMMAND ${WINESERVER} -k ${quiet} RESULT_VARIABLE ignored)
  return()
endif()

if(EXISTS ${WINEPREFIX}/system.reg AND EXISTS ${WINEPREFIX}/drive_c/windows/system32)
  message(STATUS "Wine prefix ${WINEPREFIX} exists")
else()
  message(STATUS "Creating the Wine prefix ${WINEPREFIX}")
  file(MAKE_DIRECTORY ${WINEPREFIX})
  execute_process(COMMAND ${WINEBOOT} --init ${quiet} RESULT_VARIABLE boot_result)
  if(NOT boot_result EQUAL 0)
    message(FATAL_ERROR "wineboot --init failed: ${boot_result}")
  endif()
endif()
# The prefix is complete once the server that made it has written
# everything and gone.
execute_process(COMMAND ${WINESERVER} -w ${quiet})
if(NOT EXISTS ${WINEPREFIX}/system.reg)
  message(FATAL_ERROR "Wine did not create ${WINEPREFIX}")
endif()

# It stays while programs come and go, and leaves by itself two minutes
# after the last one should the stop never come (an interrupted run).
execute_process(COMMAND ${WINESERVER} -p120 ${quiet} RESULT_VARIABLE server_result)
if(NOT server_result EQUAL 0)
  message(FATAL_ERROR "wineserver -p120 failed: ${server_result}")
endif()
execute_process(COMMAND ${WINE} cmd.exe /c exit 0 ${quiet} RESULT_VARIABLE start_result)
if(NOT start_result EQUAL 0)
  message(FATAL_ERROR "Wine cannot run a program in ${WINEPREFIX}: ${start_result}")
endif()
message(STATUS "Wine prefix ${WINEPREFIX} is ready")
