wexo_add_bench(flood_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/flood.cpp" LIBS wexo_core framework_gtk)
