# One interface target carries the project's warning set; every target of ours links it.
add_library(wexo_warnings INTERFACE)
target_compile_options(wexo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wimplicit-fallthrough -Wformat=2)
# GCC 12 reports -Wrestrict inside libstdc++'s std::string at -O2 where no overlap can happen.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(wexo_warnings INTERFACE -Wno-restrict)
endif()
if(WEXO_WERROR)
  target_compile_options(wexo_warnings INTERFACE -Werror)
endif()
