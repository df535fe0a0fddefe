# macOS: the installer as a real application bundle.
#   Olvenna Installer.app/Contents/Info.plist      identity of this build
#   Olvenna Installer.app/Contents/MacOS/<exe>     the installer
#   Olvenna Installer.app/Contents/MacOS/7z        the extraction program
#   Olvenna Installer.app/Contents/Resources/logo.icns
# Elsewhere the build lays out the same folders without the plist (see the
# root CMakeLists.txt), so the bundle rules hold on every platform.
if(NOT APPLE OR NOT TARGET larkwell_installer)
  return()
endif()

set(CMAKE_OSX_DEPLOYMENT_TARGET "10.15" CACHE STRING "Minimum macOS version" FORCE)
set(LARKWELL_ICON "${PROJECT_SOURCE_DIR}/src/resources/video/vantrel/olvenna/logo.icns"
    CACHE FILEPATH "The product icon (.icns)")
set_source_files_properties("${LARKWELL_ICON}" PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
target_sources(larkwell_installer PRIVATE "${LARKWELL_ICON}")
set_target_properties(larkwell_installer PROPERTIES
  MACOSX_BUNDLE TRUE
  OUTPUT_NAME "${LARKWELL_PRODUCT_NAME}"
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
  MACOSX_BUNDLE_INFO_PLIST "${PROJECT_SOURCE_DIR}/cmake/Info.plist.in"
  MACOSX_BUNDLE_BUNDLE_NAME "${LARKWELL_PRODUCT_NAME}"
  MACOSX_BUNDLE_EXECUTABLE_NAME "${LARKWELL_PRODUCT_NAME}"
  MACOSX_BUNDLE_GUI_IDENTIFIER "${LARKWELL_BUNDLE_ID}"
  MACOSX_BUNDLE_BUNDLE_VERSION "${LARKWELL_VERSION}"
  MACOSX_BUNDLE_SHORT_VERSION_STRING "${LARKWELL_VERSION}"
  MACOSX_BUNDLE_INFO_STRING "${LARKWELL_DESCRIPTION}"
  MACOSX_BUNDLE_ICON_FILE "logo.icns")
target_compile_options(larkwell_installer PRIVATE -mmacosx-version-min=10.15)
