# The bundle as users download it (LARKWELL_RELEASE_BUNDLE, on in the release
# preset; the test builds leave it off and keep their symbols in place):
#   - the installer executable is stripped after each link, its
#     symbols kept beside the bundle for reading crash reports
#     (StripExecutable.cmake):
#       Linux  "<product>.debug"      (found through the build ID and the
#                                      executable's .gnu_debuglink)
#       macOS  "<product>.app.dSYM"   (found through the Mach-O UUID)
#   - the last step of every build prints the bundle's size on disk and zipped
#     and fails when the zipped bundle is larger than
#     LARKWELL_BUNDLE_BUDGET_BYTES (BundleSize.cmake).
# "7z" is shipped as the system's package built it (already stripped there).
option(LARKWELL_RELEASE_BUNDLE
  "Strip the bundle's installer (symbols beside the bundle) and hold the zipped bundle to its size budget" OFF)
set(LARKWELL_BUNDLE_BUDGET_BYTES "8000000" CACHE STRING
  "Largest zipped size of the release bundle, in bytes; a larger bundle fails the build")

if(NOT LARKWELL_RELEASE_BUNDLE OR NOT TARGET larkwell_installer)
  return()
endif()
if(NOT LARKWELL_BUNDLE_BUDGET_BYTES MATCHES "^[0-9]+$")
  message(FATAL_ERROR "LARKWELL_BUNDLE_BUDGET_BYTES must be a number of bytes, not \"${LARKWELL_BUNDLE_BUDGET_BYTES}\"")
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

find_program(LARKWELL_ZIP zip)
add_custom_target(bundle_size ALL
  COMMAND ${CMAKE_COMMAND} "-DBUNDLE=${LARKWELL_BUNDLE_DIR}" "-DSYMBOLS=${LARKWELL_SYMBOLS}"
          "-DBUDGET=${LARKWELL_BUNDLE_BUDGET_BYTES}" "-DZIP=${LARKWELL_ZIP}" "-DSEVEN_ZIP=${LARKWELL_7ZZ}"
          -P "${CMAKE_CURRENT_LIST_DIR}/BundleSize.cmake"
  VERBATIM)

# The size is the build's last word: once the configuration is complete, the
# size step waits for every other target the build makes.
function(larkwell_size_after_everything)
  set(targets "")
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(dir_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(dir_excluded DIRECTORY "${dir}" PROPERTY EXCLUDE_FROM_ALL)
    foreach(target IN LISTS dir_targets)
      get_target_property(type ${target} TYPE)
      get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
      if(target MATCHES "^bundle_(size|strip)$" OR type STREQUAL "INTERFACE_LIBRARY" OR excluded OR dir_excluded)
        continue()
      endif()
      list(APPEND targets ${target})
    endforeach()
  endwhile()
  add_dependencies(bundle_size bundle_strip ${targets})
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL larkwell_size_after_everything)
