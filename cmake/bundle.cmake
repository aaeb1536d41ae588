# wexo_embed_bundle(<target> <bundle_dir> [FUNCTION <namespace::name>])
#
# Packs every file of <bundle_dir> (zstd, one frame per file) when the build runs, again whenever a file
# is changed, added or removed, and links the result into <target>: the blob through an assembler
# .incbin, the file table and the CSP script hashes as generated C++ with the function
# `std::shared_ptr<const framework::Assets> <FUNCTION>()` (default wexo_desktop::client_bundle).
# Needs the pack_bundle tool (tools/) in the same build.
include_guard(GLOBAL)
enable_language(ASM)

function(wexo_embed_bundle target bundle_dir)
  cmake_parse_arguments(B "" "FUNCTION" "" ${ARGN})
  if(NOT B_FUNCTION)
    set(B_FUNCTION "wexo_desktop::client_bundle")
  endif()
  get_filename_component(bundle_dir "${bundle_dir}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${bundle_dir}")
    message(FATAL_ERROR "wexo_embed_bundle: no folder ${bundle_dir}")
  endif()
  string(REPLACE "::" "_" stem "${B_FUNCTION}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${stem}")

  # The list file pins exactly the files the glob saw; it is rewritten only when the list changes.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${bundle_dir}/*")
  set(list_text "")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative "${bundle_dir}" "${file}")
    string(APPEND list_text "${relative}\n")
  endforeach()
  set(list_file "${out}/files.txt")
  set(old_text "")
  if(EXISTS "${list_file}")
    file(READ "${list_file}" old_text)
  endif()
  if(NOT EXISTS "${list_file}" OR NOT old_text STREQUAL list_text)
    file(WRITE "${list_file}" "${list_text}")
  endif()

  add_custom_command(
    OUTPUT "${out}/bundle.bin" "${out}/bundle.S" "${out}/bundle.cpp" "${out}/bundle.json"
    COMMAND pack_bundle "${bundle_dir}" "${out}" --list "${list_file}" --function "${B_FUNCTION}"
    DEPENDS pack_bundle ${files} "${list_file}"
    COMMENT "Packing ${bundle_dir}"
    VERBATIM)
  set_source_files_properties("${out}/bundle.S" PROPERTIES OBJECT_DEPENDS "${out}/bundle.bin")

  # An object library of its own keeps the target's C++ warning flags off the assembler file.
  add_library(${target}_${stem} OBJECT "${out}/bundle.S" "${out}/bundle.cpp")
  target_include_directories(${target}_${stem} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${target}_${stem})
endfunction()
