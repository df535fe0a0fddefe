# Strips a freshly linked executable and keeps its symbols in a file of their own.
#   cmake -DEXECUTABLE=<exe> -DSYMBOLS=<symbols> -DOBJCOPY=<objcopy> -DSTRIP=<strip> -DREADELF=<readelf>
#         -P StripExecutable.cmake
#   cmake -DEXECUTABLE=<exe> -DSYMBOLS=<x.dSYM> -DDSYMUTIL=<dsymutil> -DSTRIP=<strip> -DNM=<nm>
#         -P StripExecutable.cmake
# ELF: SYMBOLS gets the debug sections and the symbol table (objcopy
# --only-keep-debug); the executable loses them (strip --strip-unneeded) and
# gains a .gnu_debuglink naming SYMBOLS by its file name and checksum. Both
# keep the linker's build ID, which is how they are matched.
# Mach-O: dsymutil gathers the debug information from the objects the debug
# map names into the SYMBOLS bundle (same UUID as the executable), then strip
# -S -x drops the debug map and the local symbols.
# The new files are made aside and renamed into place. When a step fails the
# executable is deleted, so that the next build links it again instead of
# shipping it unstripped or without its symbols.
foreach(var EXECUTABLE SYMBOLS STRIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "StripExecutable.cmake needs -D${var}=...")
  endif()
endforeach()

function(strip_fail what)
  file(REMOVE "${EXECUTABLE}")
  message(FATAL_ERROR "Stripping ${EXECUTABLE} failed: ${what} (the executable was removed; the next build links it again)")
endfunction()

function(strip_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(STRIP "${out}" out)
    list(JOIN ARGN " " command)
    strip_fail("${command}: ${rc} ${out}")
  endif()
endfunction()

get_filename_component(symbols_name "${SYMBOLS}" NAME)
get_filename_component(symbols_dir "${SYMBOLS}" DIRECTORY)
get_filename_component(exe_name "${EXECUTABLE}" NAME)
# A folder of its own beside the symbols, so that the debug link records the
# final file name while the file is still being made.
set(work "${symbols_dir}/.${symbols_name}.strip")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

if(DEFINED DSYMUTIL)
  if(NOT DEFINED NM)
    message(FATAL_ERROR "StripExecutable.cmake needs -DNM=... with -DDSYMUTIL=...")
  endif()
  # Stripping twice would put an empty dSYM in place of the real one: without
  # its debug map (the OSO entries naming the objects) it is stripped already.
  execute_process(COMMAND "${NM}" -ap "${EXECUTABLE}" RESULT_VARIABLE rc OUTPUT_VARIABLE stabs ERROR_QUIET)
  if(NOT rc EQUAL 0)
    strip_fail("${NM} cannot read it")
  endif()
  if(NOT stabs MATCHES " OSO ")
    file(REMOVE_RECURSE "${work}")
    message(STATUS "${exe_name} is stripped already (it has no debug map)")
    return()
  endif()
  strip_run("${DSYMUTIL}" "${EXECUTABLE}" -o "${work}/${symbols_name}")
  file(COPY_FILE "${EXECUTABLE}" "${work}/${exe_name}")
  strip_run("${STRIP}" -S -x "${work}/${exe_name}")
else()
  if(NOT DEFINED OBJCOPY OR NOT DEFINED READELF)
    message(FATAL_ERROR "StripExecutable.cmake needs -DOBJCOPY=... and -DREADELF=... (or -DDSYMUTIL=... for Mach-O)")
  endif()
  # Stripping twice would put an empty symbols file in place of the real one.
  execute_process(COMMAND "${READELF}" -S --wide "${EXECUTABLE}" RESULT_VARIABLE rc OUTPUT_VARIABLE sections ERROR_QUIET)
  if(NOT rc EQUAL 0)
    strip_fail("${READELF} cannot read it")
  endif()
  if(sections MATCHES "\\.gnu_debuglink")
    file(REMOVE_RECURSE "${work}")
    message(STATUS "${exe_name} is stripped already (it has a .gnu_debuglink)")
    return()
  endif()
  strip_run("${OBJCOPY}" --only-keep-debug "${EXECUTABLE}" "${work}/${symbols_name}")
  strip_run("${STRIP}" --strip-unneeded -o "${work}/${exe_name}" "${EXECUTABLE}")
  strip_run("${OBJCOPY}" "--add-gnu-debuglink=${work}/${symbols_name}" "${work}/${exe_name}")
endif()

file(REMOVE_RECURSE "${SYMBOLS}")
file(RENAME "${work}/${symbols_name}" "${SYMBOLS}" RESULT renamed)
if(NOT renamed EQUAL 0)
  strip_fail("cannot move the symbols to ${SYMBOLS}: ${renamed}")
endif()
file(RENAME "${work}/${exe_name}" "${EXECUTABLE}" RESULT renamed)
if(NOT renamed EQUAL 0)
  strip_fail("cannot replace the executable: ${renamed}")
endif()
file(REMOVE_RECURSE "${work}")
