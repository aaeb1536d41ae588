# Counting a shared folder's files and resolving paths in shared folders; run by scripts/bench.d/local_files.sh.
if(TARGET benchmark::benchmark)
  wexo_add_bench(local_files SOURCES "${CMAKE_CURRENT_LIST_DIR}/local_files.cpp" LIBS wexo_core benchmark::benchmark)
endif()
