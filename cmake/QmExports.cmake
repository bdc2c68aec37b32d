# Reading the Windows export table (src/qmutil.def): entries of the form
#   Name=Name@ArgumentBytes @Ordinal
# as the DLL, the import library and the export tests see them.

# qm_def_exports(<def file> <out>): <out> is a list of "name:bytes:ordinal".
function(qm_def_exports def_file out)
  file(READ ${def_file} text)
  # Comments start with ';', which CMake reads as a list separator.
  string(REGEX REPLACE ";[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*=[A-Za-z_][A-Za-z0-9_]*@[0-9]+[ \t]+@[0-9]+"
         entries "${text}")
  set(result "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^([A-Za-z0-9_]+)=[A-Za-z0-9_]+@([0-9]+)[ \t]+@([0-9]+)$"
           "\\1:\\2:\\3" item "${entry}")
    list(APPEND result ${item})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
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
