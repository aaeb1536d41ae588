# One interface target carries the project's warning set; every target of ours links it.
add_library(wexo_warnings INTERFACE)
target_compile_options(wexo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
  -Wimplicit-fallthrough -Wformat=2)
if(WEXO_WERROR)
  target_compile_options(wexo_warnings INTERFACE -Werror)
endif()
