# The read-only checks of file requests and commands; run by scripts/bench.d/read_only.sh.
if(TARGET benchmark::benchmark)
  wexo_add_bench(read_only SOURCES "${CMAKE_CURRENT_LIST_DIR}/read_only.cpp" LIBS wexo_core benchmark::benchmark)
endif()
