# The desktop entry that makes the system hand io.wexo.app links (sign-in return links) to the app. It
# claims only its own scheme, never http or https. entry.cmake writes it, here and at install.
include(GNUInstallDirs)
set(wexo_desktop_entry_script "${CMAKE_CURRENT_LIST_DIR}/entry.cmake")
set(wexo_desktop_build_entry "${CMAKE_BINARY_DIR}/desktop/io.wexo.mac.desktop")

# The entry for the build tree's executable: used by the tests, and for registering a build by hand.
add_custom_command(
  OUTPUT "${wexo_desktop_build_entry}"
  COMMAND "${CMAKE_COMMAND}" "-DWEXO_ENTRY_EXECUTABLE=$<TARGET_FILE:wexo-desktop>"
          "-DWEXO_ENTRY_FILE=${wexo_desktop_build_entry}" -P "${wexo_desktop_entry_script}"
  DEPENDS "${wexo_desktop_entry_script}" "${CMAKE_CURRENT_LIST_DIR}/io.wexo.mac.desktop.in"
  VERBATIM)
add_custom_target(wexo_desktop_entry ALL DEPENDS "${wexo_desktop_build_entry}")

# `cmake --install` writes the entry with the executable's installed path, whatever --prefix says.
install(TARGETS wexo-desktop RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(CODE "
  include(\"${wexo_desktop_entry_script}\")
  set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/io.wexo.mac.desktop\")
  message(STATUS \"Installing: \${target}\")
  wexo_write_desktop_entry(\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/wexo-desktop\" \"\${target}\")
")
