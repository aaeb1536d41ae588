# The updater's signature check, download and install of a large bundle; timed by scripts/bench.d/updater.sh.
wexo_add_bench(updater_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater.cpp" LIBS framework_updater)
# The signature check alone, loading only the libraries it uses, as the tool it is compared with does.
wexo_add_bench(updater_verify_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_verify.cpp" LIBS framework_updater)
target_link_options(updater_verify_bench PRIVATE -Wl,--as-needed)
