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
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/larkwell/build_settings.h @ONLY)
