# Reading shared files and saving downloads through the in-process bridge beside cat and dd, and the
# previewer and badge commands; run by scripts/bench.d/read_save.sh.
if(TARGET wexo_test_support)
  wexo_add_bench(read_save_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/read_save.cpp"
    LIBS wexo_test_support benchmark::benchmark)
endif()
