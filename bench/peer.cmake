# The bare WebKitGTK program the window figures are compared with (release preset only).
if(WEXO_PEERS)
  pkg_check_modules(PEER_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
  wexo_add_bench(bare_webkit SOURCES peer/bare_webkit.cpp LIBS PkgConfig::PEER_WEBKIT)
  target_include_directories(bare_webkit PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
endif()
