# Writes the desktop entry: the one place that fills in the template, for the build tree and for
# `cmake --install`. Include it and call wexo_write_desktop_entry(<executable> <file>), or run it as a script:
#   cmake -DWEXO_ENTRY_EXECUTABLE=<executable> -DWEXO_ENTRY_FILE=<file> -P entry.cmake
# As a script or in an install script no project sets the policies: the "@…@" placeholder must stay text.
cmake_policy(SET CMP0053 NEW)
set(wexo_desktop_template "${CMAKE_CURRENT_LIST_DIR}/io.wexo.mac.desktop.in")

# <path> written as one argument of an Exec key, as the value stands in the file: an argument holding a
# character the desktop-entry format reserves goes in double quotes, with ", `, $ and \ escaped by a
# backslash inside them; a literal % is written %%; then the key file's string escapes apply (\\, \n, \t, \r).
function(wexo_desktop_exec_argument path out_var)
  set(argument "${path}")
  if(path MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" argument "${argument}")
    string(REPLACE "\"" "\\\"" argument "${argument}")
    string(REPLACE "`" "\\`" argument "${argument}")
    string(REPLACE "$" "\\$" argument "${argument}")
    set(argument "\"${argument}\"")
  endif()
  string(REPLACE "%" "%%" argument "${argument}")
  string(REPLACE "\\" "\\\\" argument "${argument}")
  string(REPLACE "\n" "\\n" argument "${argument}")
  string(REPLACE "\t" "\\t" argument "${argument}")
  string(REPLACE "\r" "\\r" argument "${argument}")
  set(${out_var} "${argument}" PARENT_SCOPE)
endfunction()

function(wexo_write_desktop_entry executable file)
  file(READ "${wexo_desktop_template}" entry)
  wexo_desktop_exec_argument("${executable}" exec)
  string(REPLACE "@WEXO_DESKTOP_EXEC@" "${exec}" entry "${entry}")
  file(WRITE "${file}" "${entry}")
endfunction()

if(DEFINED WEXO_ENTRY_EXECUTABLE AND DEFINED WEXO_ENTRY_FILE)
  wexo_write_desktop_entry("${WEXO_ENTRY_EXECUTABLE}" "${WEXO_ENTRY_FILE}")
endif()
