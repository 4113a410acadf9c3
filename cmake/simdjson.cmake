# simdjson, linked in statically: simdjson::simdjson.
#
# Debian ships simdjson as a shared object only, which brings the shared C++
# runtime into every program that links it, while chgr links its runtime in
# (tool/CMakeLists.txt): two runtimes in one process, or a start paid for
# loading and binding the shared one at every step of a backup script. So
# the build compiles simdjson itself, from Debian's own source package of it
# (the one-file form its upstream ships in singleheader/), which
# scripts/fetch-debian-source fetches once, checked by apt, into a cache
# that every build folder and clone shares.
set(CHGR_DEBIAN_SOURCES "" CACHE PATH "Where Debian source packages the build needs are unpacked (default: ~/.cache/chgr/debian-sources)")
if(NOT CHGR_DEBIAN_SOURCES)
  if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(CHGR_DEBIAN_SOURCES "$ENV{XDG_CACHE_HOME}/chgr/debian-sources")
  elseif(DEFINED ENV{HOME} AND IS_ABSOLUTE "$ENV{HOME}")
    set(CHGR_DEBIAN_SOURCES "$ENV{HOME}/.cache/chgr/debian-sources")
  endif()
  # A home that cannot be written (a locked-down build user) keeps them in
  # the build folder instead.
  if(CHGR_DEBIAN_SOURCES)
    execute_process(COMMAND mkdir -p ${CHGR_DEBIAN_SOURCES} RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT CHGR_DEBIAN_SOURCES OR NOT made EQUAL 0)
    set(CHGR_DEBIAN_SOURCES "${CMAKE_BINARY_DIR}/debian-sources")
  endif()
endif()

set(CHGR_SIMDJSON_SOURCE "" CACHE PATH "An unpacked source tree of simdjson to build (default: fetched from Debian)")
if(NOT CHGR_SIMDJSON_SOURCE)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source simdjson ${CHGR_DEBIAN_SOURCES}
                  OUTPUT_VARIABLE CHGR_SIMDJSON_SOURCE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR "simdjson's Debian source could not be fetched (above); once online, configure again, "
                        "or pass -DCHGR_SIMDJSON_SOURCE=DIR naming an unpacked source of simdjson")
  endif()
endif()
set(simdjson_single "${CHGR_SIMDJSON_SOURCE}/singleheader")
if(NOT EXISTS "${simdjson_single}/simdjson.cpp" OR NOT EXISTS "${simdjson_single}/simdjson.h")
  message(FATAL_ERROR "${CHGR_SIMDJSON_SOURCE} has no singleheader/simdjson.cpp and simdjson.h; "
                      "name an unpacked source of simdjson 3 with -DCHGR_SIMDJSON_SOURCE=DIR")
endif()
message(STATUS "simdjson from ${CHGR_SIMDJSON_SOURCE}")

add_library(simdjson_static STATIC "${simdjson_single}/simdjson.cpp")
# Its headers are outside code: their warnings are simdjson's, not ours.
target_include_directories(simdjson_static SYSTEM PUBLIC "${simdjson_single}")
# The header turns its development checks on in any file compiled without
# optimization, which changes the layout of its parser; the build mixes
# levels (-Os for the tool's start-up code, -O0 or -O1 for the sanitizers),
# so every file that includes it says the same.
target_compile_definitions(simdjson_static PUBLIC SIMDJSON_DEVELOPMENT_CHECKS=0)
set_target_properties(simdjson_static PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(simdjson_static PRIVATE -w)
add_library(simdjson::simdjson ALIAS simdjson_static)
