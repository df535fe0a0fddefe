# Ship the extraction program as "7z" beside the installer executable, once it
# has shown that it accepts the installer's switches (CheckSevenZip.cmake).
find_program(LARKWELL_7ZZ NAMES 7zz REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/CheckSevenZip.cmake)
larkwell_check_7zip("${LARKWELL_7ZZ}" "${CMAKE_BINARY_DIR}/7z-probe")

add_custom_command(OUTPUT "${LARKWELL_BUNDLE_MACOS_DIR}/7z"
  COMMAND ${CMAKE_COMMAND} -E copy "${LARKWELL_7ZZ}" "${LARKWELL_BUNDLE_MACOS_DIR}/7z"
  DEPENDS "${LARKWELL_7ZZ}" VERBATIM)
add_custom_target(bundle_7z ALL DEPENDS "${LARKWELL_BUNDLE_MACOS_DIR}/7z")
