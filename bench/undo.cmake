# Undo over a large record; run by scripts/bench.d/undo.sh.
wexo_add_bench(undo_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/undo.cpp" LIBS wexo_core)
