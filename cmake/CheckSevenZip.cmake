# larkwell_check_7zip(<program> <work folder>): stops the configuration unless
# <program> is a 7-Zip that accepts the switches the installer passes
# (`x -y -snld20 <archive> -o<folder>`; 7-Zip before 25.01 refuses -snld20 and
# would fail every archive of the product it ships in). It reads the version
# the program prints, then unpacks a small zip with exactly those switches.
# Also runs as a script: cmake -DSEVEN_ZIP=<program> -DWORK=<folder> -P CheckSevenZip.cmake
set(LARKWELL_7ZZ_MINIMUM "25.01")

function(larkwell_check_7zip program work)
  execute_process(COMMAND "${program}" OUTPUT_VARIABLE banner ERROR_VARIABLE banner)
  set(found "unknown")
  if(banner MATCHES "7-Zip[^0-9]*([0-9]+\\.[0-9]+)")
    set(found "${CMAKE_MATCH_1}")
  endif()
  if(found STREQUAL "unknown" OR found VERSION_LESS LARKWELL_7ZZ_MINIMUM)
    message(FATAL_ERROR "${program} is 7-Zip ${found}; the installer needs 7-Zip ${LARKWELL_7ZZ_MINIMUM} or later "
                        "(it passes -snld20)")
  endif()
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/in")
  file(WRITE "${work}/in/probe.txt" "probe\n")
  execute_process(COMMAND "${program}" a -tzip "${work}/probe.zip" "${work}/in/probe.txt"
                  RESULT_VARIABLE pack_rc OUTPUT_QUIET ERROR_VARIABLE pack_err)
  execute_process(COMMAND "${program}" x -y -snld20 "${work}/probe.zip" "-o${work}/out"
                  RESULT_VARIABLE unpack_rc OUTPUT_QUIET ERROR_VARIABLE unpack_err)
  if(NOT pack_rc EQUAL 0 OR NOT unpack_rc EQUAL 0 OR NOT EXISTS "${work}/out/probe.txt")
    string(STRIP "${pack_err}${unpack_err}" cause)
    message(FATAL_ERROR "${program} (7-Zip ${found}) does not unpack with `x -y -snld20` (${cause}); the installer "
                        "needs 7-Zip ${LARKWELL_7ZZ_MINIMUM} or later")
  endif()
  file(REMOVE_RECURSE "${work}")
  message(STATUS "7z shipped: ${program} (7-Zip ${found})")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SEVEN_ZIP)
  larkwell_check_7zip("${SEVEN_ZIP}" "${WORK}")
endif()
