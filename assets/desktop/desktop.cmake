# The desktop entry that makes the system hand io.wexo.app links (sign-in return links) to the app. It
# claims only its own scheme, never http or https.
include(GNUInstallDirs)
set(wexo_desktop_template "${CMAKE_CURRENT_LIST_DIR}/io.wexo.mac.desktop.in")

# The entry for the build tree's executable: used by the tests, and for registering a build by hand.
file(READ "${wexo_desktop_template}" wexo_desktop_entry)
string(REPLACE "@WEXO_DESKTOP_EXEC@" "$<TARGET_FILE:wexo-desktop>" wexo_desktop_entry "${wexo_desktop_entry}")
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/desktop/io.wexo.mac.desktop" CONTENT "${wexo_desktop_entry}")

# `cmake --install` writes the entry with the executable's installed path, whatever --prefix says.
install(TARGETS wexo-desktop RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(CODE "
  file(READ \"${wexo_desktop_template}\" entry)
  string(REPLACE \"@WEXO_DESKTOP_EXEC@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/wexo-desktop\"
         entry \"\${entry}\")
  set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/io.wexo.mac.desktop\")
  message(STATUS \"Installing: \${target}\")
  file(WRITE \"\${target}\" \"\${entry}\")
")
