# larkwell_write_if_changed(<file> <content>): writes <content> to <file>
# only when the file does not hold it already, so that an unchanged generated
# source keeps its time stamp and rebuilds nothing. Usable at configure time
# and in script mode (cmake -P).
function(larkwell_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()
