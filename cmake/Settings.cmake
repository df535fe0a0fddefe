# Build-time identity and settings of one product build. Every value lands in
# generated/larkwell/build_settings.h; code reads them through core/settings.h.
set(LARKWELL_PRODUCT_NAME "Olvenna Installer" CACHE STRING "Installer product name (also the log file name)")
set(LARKWELL_VERSION "1.1.5" CACHE STRING "Installer version")
set(LARKWELL_DESCRIPTION "online installer for product" CACHE STRING "Installer description")
set(LARKWELL_BUNDLE_ID "com.olvenna.vantrel.installer" CACHE STRING "Installer bundle identifier (names the log directory)")
set(LARKWELL_SITE_ORIGIN "https://www.olvenna.example" CACHE STRING "Product web site origin")
set(LARKWELL_CONFIG_ORIGIN "https://config.olvenna.example" CACHE STRING "Configuration server origin")
set(LARKWELL_ALT_DOWNLOAD_HOST "dl-alt.olvenna.example" CACHE STRING "Alternate download host name")
set(LARKWELL_BUGREPORT_ORIGIN "https://bugreport.olvenna.example" CACHE STRING "Bug-report server origin")
set(LARKWELL_REPORT_EMAIL "installer-report@olvenna.example" CACHE STRING "Placeholder e-mail address of error reports")
set(LARKWELL_DUMMY_BASE_URL "https://feed.invalid/" CACHE STRING "Base URL that never resolves")
# Empty: feeds are read as they arrive. Otherwise one or more Ed25519 public
# keys (Base64 of the raw 32 bytes, comma-separated, so a key can be rotated):
# every feed must then come with a "<feed>.sig" that verifies with one of them.
set(LARKWELL_FEED_PUBLIC_KEYS "" CACHE STRING "Ed25519 public keys that sign the release feed (Base64, comma-separated)")
if(NOT LARKWELL_FEED_PUBLIC_KEYS STREQUAL "")
  string(REPLACE "," ";" _larkwell_feed_keys "${LARKWELL_FEED_PUBLIC_KEYS}")
  foreach(_key IN LISTS _larkwell_feed_keys)
    string(STRIP "${_key}" _key)
    string(LENGTH "${_key}" _key_length)
    if(NOT _key_length EQUAL 44 OR NOT _key MATCHES "^[A-Za-z0-9+/]+=$")
      message(FATAL_ERROR "LARKWELL_FEED_PUBLIC_KEYS: \"${_key}\" is not the Base64 of a raw 32-byte Ed25519 public key")
    endif()
  endforeach()
endif()
# Empty: any release. Otherwise the oldest release version the installer
# accepts (dotted numbers, such as 1.4 or 1.4.2; missing parts count as 0): a
# feed of an older release is refused even with a genuine signature. Set it to
# the current release when building the installer for it.
set(LARKWELL_MIN_RELEASE_VERSION "" CACHE STRING "Oldest release version the installer accepts (dotted numbers; empty: any)")
if(NOT LARKWELL_MIN_RELEASE_VERSION STREQUAL "" AND NOT LARKWELL_MIN_RELEASE_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "LARKWELL_MIN_RELEASE_VERSION: \"${LARKWELL_MIN_RELEASE_VERSION}\" is not a version of dotted numbers such as 1.4.2")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/larkwell/build_settings.h @ONLY)
