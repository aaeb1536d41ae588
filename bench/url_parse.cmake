# URL parsing speed on one core; run by scripts/bench.d/url_parse.sh.
if(TARGET benchmark::benchmark)
  wexo_add_bench(url_parse SOURCES "${CMAKE_CURRENT_LIST_DIR}/url_parse.cpp" LIBS framework benchmark::benchmark)
endif()
