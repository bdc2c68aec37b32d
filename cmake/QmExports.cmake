# A library's exports are listed once, in a list file beside its sources
# (src/qmutil.exports, platform/directory/dirwin32.exports); the Windows
# module definition files, the Linux version scripts, the generated headers
# and the export tests are all made from it. A list file has one export a
# line:
#   Name  Bytes  @Ordinal  [group]
# Bytes is the size of the stdcall arguments (the symbol is Name@Bytes on
# i686 Windows), or "cdecl" for a C function whose symbol is its name.
# Text from '#' to the end of a line is a comment.
if(COMMAND qm_read_exports)
  return()
endif()

# qm_read_exports(<list file> <out>): <out> is a list of
# "name:bytes:ordinal:group" (bytes "cdecl" or a number, group "" when the
# line names none), in the order of the file.
function(qm_read_exports list_file out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines)
  set(result "")
  set(names "")
  set(ordinals "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+(cdecl|[0-9]+)[ \t]+@([0-9]+)([ \t]+([a-z_]+))?$")
      message(FATAL_ERROR "${list_file}: not an export line: ${line}")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(ordinal ${CMAKE_MATCH_3})
    if(name IN_LIST names)
      message(FATAL_ERROR "${list_file}: ${name} listed twice")
    endif()
    if(ordinal IN_LIST ordinals)
      message(FATAL_ERROR "${list_file}: ordinal ${ordinal} listed twice")
    endif()
    list(APPEND names ${name})
    list(APPEND ordinals ${ordinal})
    list(APPEND result "${name}:${CMAKE_MATCH_2}:${ordinal}:${CMAKE_MATCH_5}")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# qm_select_exports(<out> <exports> GROUPS <group>...): the exports whose
# group is one of those named ("" for the lines that name none).
function(qm_select_exports out exports)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "GROUPS")
  set(result "")
  foreach(export IN LISTS exports)
    qm_export_fields(${export} name bytes ordinal group)
    if(group STREQUAL "")
      set(group "-")
    endif()
    if(group IN_LIST arg_GROUPS)
      list(APPEND result ${export})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# qm_export_fields(<export> <name> <bytes> <ordinal> <group>): one entry's
# fields.
macro(qm_export_fields export name_var bytes_var ordinal_var group_var)
  string(REPLACE ":" ";" _qm_fields "${export}")
  list(APPEND _qm_fields "")
  list(GET _qm_fields 0 ${name_var})
  list(GET _qm_fields 1 ${bytes_var})
  list(GET _qm_fields 2 ${ordinal_var})
  list(GET _qm_fields 3 ${group_var})
endmacro()

# qm_write_def(<path> <exports> STYLE <style> [LIBRARY <dll>] [COMMENT <text>]):
# a module definition file. Styles:
#   export   the DLL's own table: Name=Name@Bytes @Ordinal (a cdecl export:
#            Name @Ordinal)
#   names    an import library by name: Name@Bytes (cdecl: Name), for
#            dlltool -k
#   ordinals an import library by ordinal only: Name@Bytes @Ordinal NONAME
#   symbols  an import library by name and ordinal: Name@Bytes @Ordinal
function(qm_write_def path exports)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "STYLE;LIBRARY;COMMENT" "")
  set(text "")
  if(arg_COMMENT)
    string(REPLACE "\n" "\n; " comment "${arg_COMMENT}")
    string(APPEND text "; ${comment}\n")
  endif()
  if(arg_LIBRARY)
    string(APPEND text "LIBRARY ${arg_LIBRARY}\n")
  endif()
  string(APPEND text "EXPORTS\n")
  foreach(export IN LISTS exports)
    qm_export_fields(${export} name bytes ordinal group)
    if(bytes STREQUAL "cdecl")
      set(symbol ${name})
    else()
      set(symbol ${name}@${bytes})
    endif()
    if(arg_STYLE STREQUAL "export")
      if(bytes STREQUAL "cdecl")
        string(APPEND text "    ${name} @${ordinal}\n")
      else()
        string(APPEND text "    ${name}=${symbol} @${ordinal}\n")
      endif()
    elseif(arg_STYLE STREQUAL "names")
      string(APPEND text "    ${symbol}\n")
    elseif(arg_STYLE STREQUAL "ordinals")
      string(APPEND text "    ${symbol} @${ordinal} NONAME\n")
    elseif(arg_STYLE STREQUAL "symbols")
      string(APPEND text "    ${symbol} @${ordinal}\n")
    else()
      message(FATAL_ERROR "qm_write_def: unknown style ${arg_STYLE}")
    endif()
  endforeach()
  qm_write_if_changed(${path} "${text}")
endfunction()

# qm_write_version_script(<path> <exports> [COMMENT <text>]): a version
# script that exports the names and nothing else.
function(qm_write_version_script path exports)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COMMENT" "")
  set(text "")
  if(arg_COMMENT)
    string(APPEND text "/* ${arg_COMMENT} */\n")
  endif()
  string(APPEND text "{\n  global:\n")
  foreach(export IN LISTS exports)
    qm_export_fields(${export} name bytes ordinal group)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local:\n    *;\n};\n")
  qm_write_if_changed(${path} "${text}")
endfunction()

# qm_upper_name(<Name> <out>): OpenDirectoryContext -> OPEN_DIRECTORY_CONTEXT.
function(qm_upper_name name out)
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" upper "${name}")
  string(TOUPPER "${upper}" upper)
  set(${out} ${upper} PARENT_SCOPE)
endfunction()

# qm_exports_argument(<out> <exports>): the exports as one command-line
# value (name:bytes:ordinal:group,...) for the check scripts.
function(qm_exports_argument out exports)
  string(REPLACE ";" "," text "${exports}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# qm_write_if_changed(<path> <text>): leaves an unchanged file alone, so that
# nothing is rebuilt for it.
function(qm_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old_text)
    if(old_text STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()
