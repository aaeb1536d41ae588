# app_session_auth against the real keyring, and the raw ES256 signing rate; run by scripts/bench.d/session.sh.
wexo_add_bench(session_auth SOURCES "${CMAKE_CURRENT_LIST_DIR}/session_auth.cpp"
  LIBS wexo_core wexo_native framework_testing benchmark::benchmark)
