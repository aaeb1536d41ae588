# Recording against a private PulseAudio fed in real time; run by scripts/bench.d/mic.sh.
wexo_add_bench(mic_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/mic.cpp" LIBS wexo_test_support)
