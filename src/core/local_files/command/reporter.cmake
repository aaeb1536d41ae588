# The program that runs first inside a command's sandbox (reporter.c). It is built on its own, without
# sanitizers (it runs where their runtime has no business), and its bytes are embedded in wexo_core, which
# hands them to the sandbox as a file.
add_executable(wexo_command_reporter "${CMAKE_CURRENT_LIST_DIR}/reporter.c")
set_target_properties(wexo_command_reporter PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/reporter" C_STANDARD 11)
target_compile_options(wexo_command_reporter PRIVATE -O2 -fno-sanitize=all -Wall -Wextra)
target_link_options(wexo_command_reporter PRIVATE -fno-sanitize=all)
if(WEXO_WERROR)
  target_compile_options(wexo_command_reporter PRIVATE -Werror)
endif()

set(reporter_binary "${CMAKE_CURRENT_BINARY_DIR}/reporter/wexo_command_reporter")
set(reporter_asm "${CMAKE_CURRENT_BINARY_DIR}/reporter/embed.S")
file(WRITE "${reporter_asm}.in" "\
  .section .rodata
  .balign 16
  .globl wexo_command_reporter
  .hidden wexo_command_reporter
wexo_command_reporter:
  .incbin \"${reporter_binary}\"
  .globl wexo_command_reporter_end
  .hidden wexo_command_reporter_end
wexo_command_reporter_end:
  .section .note.GNU-stack,\"\",@progbits
")
configure_file("${reporter_asm}.in" "${reporter_asm}" COPYONLY)
set_source_files_properties("${reporter_asm}" PROPERTIES OBJECT_DEPENDS "${reporter_binary}")
add_library(wexo_core_reporter OBJECT "${reporter_asm}")
add_dependencies(wexo_core_reporter wexo_command_reporter)
target_link_libraries(wexo_core PRIVATE wexo_core_reporter)
