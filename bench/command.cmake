# Sandboxed commands and undo copies; run by scripts/bench.d/command.sh.
if(TARGET wexo_test_support)
  wexo_add_bench(command_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/command.cpp" LIBS wexo_test_support)
endif()
