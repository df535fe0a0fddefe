# Ship the extraction program as "7z" beside the installer executable.
find_program(LARKWELL_7ZZ NAMES 7zz REQUIRED)
add_custom_command(OUTPUT "${LARKWELL_BUNDLE_MACOS_DIR}/7z"
  COMMAND ${CMAKE_COMMAND} -E copy "${LARKWELL_7ZZ}" "${LARKWELL_BUNDLE_MACOS_DIR}/7z"
  DEPENDS "${LARKWELL_7ZZ}" VERBATIM)
add_custom_target(bundle_7z ALL DEPENDS "${LARKWELL_BUNDLE_MACOS_DIR}/7z")
