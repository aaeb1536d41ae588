# The Python sandbox page, generated at build time: the template with the relay script inlined and the
# script's CSP hash (tools/script_hash) computed from that exact text. Included by src/CMakeLists.txt after
# wexo_core exists.
# Each line of the page is written as a JSON string by the framework's writer.
add_executable(python_sandbox_make_page "${CMAKE_CURRENT_LIST_DIR}/make_page.cpp"
               "${CMAKE_SOURCE_DIR}/framework/json_writer.cpp")
target_include_directories(python_sandbox_make_page PRIVATE "${CMAKE_SOURCE_DIR}")
target_link_libraries(python_sandbox_make_page PRIVATE wexo_script_hash wexo_warnings)

set(python_sandbox_page_cpp "${CMAKE_BINARY_DIR}/generated/python_sandbox_page.cpp")
add_custom_command(
  OUTPUT "${python_sandbox_page_cpp}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND python_sandbox_make_page "${CMAKE_CURRENT_LIST_DIR}/page.html.in"
          "${CMAKE_CURRENT_LIST_DIR}/relay.js" "${python_sandbox_page_cpp}"
  DEPENDS python_sandbox_make_page "${CMAKE_CURRENT_LIST_DIR}/page.html.in" "${CMAKE_CURRENT_LIST_DIR}/relay.js"
  COMMENT "Generating the Python sandbox page"
  VERBATIM)
target_sources(wexo_core PRIVATE "${python_sandbox_page_cpp}")
