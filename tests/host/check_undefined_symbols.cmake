# Fails unless every symbol that LIBRARY needs from outside itself is a class
# service, RtlCompareMemory, or one of the four memory routines the compiler
# may call. Run as: cmake -DNM=... -DLIBRARY=... [-DSANITIZED=ON] -P <this file>
set(allowed
  ChangerClassInitialize ChangerClassAllocatePool ChangerClassFreePool ChangerClassSendSrbSynchronous
  RtlCompareMemory memset memcpy memcmp memmove)

function(symbols_of library options out)
  execute_process(COMMAND ${NM} ${options} --format=posix ${library}
    OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm could not read ${library}: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    # Member headers end in ':'; symbol lines are "name type [value size]".
    if(line MATCHES "^([^ ]+) [A-Za-z]( |$)")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbols_of("${LIBRARY}" "-u" undefined)
# A reference from one member of the archive to another is no outside need.
symbols_of("${LIBRARY}" "--defined-only" defined)
# _GLOBAL_OFFSET_TABLE_ is made by the linker for position-independent code,
# not taken from any library.
list(REMOVE_ITEM undefined ${defined} ${allowed} _GLOBAL_OFFSET_TABLE_)

set(foreign "")
foreach(name IN LISTS undefined)
  if(SANITIZED AND name MATCHES "^__(asan|ubsan|sanitizer|lsan|msan|tsan)_")
    continue()
  endif()
  list(APPEND foreign "${name}")
endforeach()

if(foreign)
  list(JOIN foreign "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} needs symbols outside the platform interface:\n  ${shown}\n"
    "The miniport may call only the class services, RtlCompareMemory and memset/memcpy/memcmp/memmove.")
endif()
message(STATUS "${LIBRARY}: only the platform interface is referenced")
