# Reading and checking passkey requests, and a passkey_get round trip with the fake shim; run by
# scripts/bench.d/passkey.sh.
if(TARGET wexo_test_support)
  wexo_add_bench(passkey_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/passkey.cpp"
    LIBS wexo_test_support wexo_native benchmark::benchmark)
endif()
