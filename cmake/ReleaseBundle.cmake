# The bundle as users download it (LARKWELL_RELEASE_BUNDLE, on in the release
# preset; the test builds leave it off and keep their symbols in place):
#   - the installer executable is stripped after each link, its
#     symbols kept beside the bundle for reading crash reports
#     (StripExecutable.cmake):
#       Linux  "<product>.debug"      (found through the build ID and the
#                                      executable's .gnu_debuglink)
#       macOS  "<product>.app.dSYM"   (found through the Mach-O UUID)
# "7z" is shipped as the system's package built it (already stripped there).
option(LARKWELL_RELEASE_BUNDLE "Strip the bundle's installer (symbols beside the bundle)" OFF)

if(NOT LARKWELL_RELEASE_BUNDLE OR NOT TARGET larkwell_installer)
  return()
endif()

if(APPLE)
  find_program(LARKWELL_DSYMUTIL dsymutil REQUIRED)
  set(LARKWELL_SYMBOLS "${CMAKE_BINARY_DIR}/${LARKWELL_PRODUCT_NAME}.app.dSYM")
  set(strip_tools "-DDSYMUTIL=${LARKWELL_DSYMUTIL}" "-DSTRIP=${CMAKE_STRIP}" "-DNM=${CMAKE_NM}")
else()
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP OR NOT CMAKE_READELF)
    message(FATAL_ERROR "LARKWELL_RELEASE_BUNDLE needs objcopy, strip and readelf (binutils)")
  endif()
  set(LARKWELL_SYMBOLS "${CMAKE_BINARY_DIR}/${LARKWELL_PRODUCT_NAME}.debug")
  set(strip_tools "-DOBJCOPY=${CMAKE_OBJCOPY}" "-DSTRIP=${CMAKE_STRIP}" "-DREADELF=${CMAKE_READELF}")
  # The build ID is what ties a stripped executable to its symbols file (and
  # what crash tools look the symbols up by); ask for it even where the
  # toolchain would not add it by default.
  target_link_options(larkwell_installer PRIVATE LINKER:--build-id=sha1)
endif()

# The strip step follows each link of the installer (the stamp is older than
# a freshly linked executable) and works on the executable in place, so that
# every path to the bundle's executable stays as it is.
set(strip_stamp "${CMAKE_BINARY_DIR}/CMakeFiles/bundle_strip.stamp")
add_custom_command(OUTPUT "${strip_stamp}"
  COMMAND ${CMAKE_COMMAND} "-DEXECUTABLE=$<TARGET_FILE:larkwell_installer>" "-DSYMBOLS=${LARKWELL_SYMBOLS}"
          ${strip_tools} -P "${CMAKE_CURRENT_LIST_DIR}/StripExecutable.cmake"
  COMMAND ${CMAKE_COMMAND} -E touch "${strip_stamp}"
  DEPENDS larkwell_installer "${CMAKE_CURRENT_LIST_DIR}/StripExecutable.cmake"
  COMMENT "Stripping the installer; its symbols go to ${LARKWELL_SYMBOLS}" VERBATIM)
add_custom_target(bundle_strip ALL DEPENDS "${strip_stamp}")
