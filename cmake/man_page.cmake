# cmake -DTOOL=... -DHELP2MAN=... -DOUTPUT=... -DSCHEMA=... -P man_page.cmake
# The tool's man page from its own help: help2man on `qmutil --help` and
# `qmutil --version`, with a section that holds each command's --help.
get_filename_component(folder ${OUTPUT} DIRECTORY)
set(include_file ${folder}/qmutil-man-commands.h2m)
set(text "[COMMANDS]\n")
foreach(command resolve schedule report cache forget show-cache attr hash directory)
  execute_process(COMMAND ${TOOL} ${command} --help RESULT_VARIABLE status OUTPUT_VARIABLE help)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "qmutil ${command} --help failed (${status})")
  endif()
  # The build tree's program names the source tree's schema folder; the
  # installed one names share/qmutil/schema.
  string(REPLACE "${SCHEMA}" "PREFIX/share/qmutil/schema" help "${help}")
  # roff: a leading '.' or '\'' would be a request; backslashes are escapes.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${include_file} "${text}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
    --name "runs the QMUTIL library on a directory from the command line"
    --include ${include_file} --output ${OUTPUT} ${TOOL}
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${status}): ${err}")
endif()
