# Encodes a raw 16 kHz mono file with the recording's FLAC encoder; timed by scripts/bench.d/flac.sh.
wexo_add_bench(flac_encode SOURCES "${CMAKE_CURRENT_LIST_DIR}/flac_encode.cpp" LIBS wexo_native)
