# File operations in shared folders beside rg, cp and ls; run by scripts/bench.d/file_ops.sh.
wexo_add_bench(file_ops SOURCES "${CMAKE_CURRENT_LIST_DIR}/file_ops.cpp" LIBS wexo_core)
