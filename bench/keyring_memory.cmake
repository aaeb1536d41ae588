# Resident memory over many keyring-reading calls against the real keyring; run by
# scripts/bench.d/keyring_memory.sh.
wexo_add_bench(keyring_memory SOURCES "${CMAKE_CURRENT_LIST_DIR}/keyring_memory.cpp"
  LIBS wexo_core wexo_native framework_testing)
