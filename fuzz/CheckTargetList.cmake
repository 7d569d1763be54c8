cmake_minimum_required(VERSION 3.20)
# Holds the targets `make fuzz` runs (fuzz/run-fuzzers --list) against the
# fuzz targets a build made and against the sources in fuzz/:
#   cmake -DRUNNER=<run-fuzzers> -DFUZZ_DIR=<fuzz/> -DMADE=<a;b> -DLEFT_OUT=<c> -P CheckTargetList.cmake
# MADE are the targets the build made, LEFT_OUT those whose library it does
# not have; together they must be exactly the listed targets, and every
# fuzz_*.cpp in FUZZ_DIR must be listed.
set(ENV{FUZZ_TARGETS} "")
execute_process(COMMAND ${RUNNER} --list OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "run-fuzzers --list failed (${rc}): ${err}")
endif()
string(REGEX REPLACE "[ \t\r\n]+" ";" listed "${out}")
list(REMOVE_ITEM listed "")
list(SORT listed)
if(NOT listed)
  message(FATAL_ERROR "run-fuzzers --list names no target")
endif()

set(built ${MADE} ${LEFT_OUT})
list(SORT built)
if(NOT listed STREQUAL built)
  message(FATAL_ERROR "make fuzz runs [${listed}], the build has [${built}] (made [${MADE}], left out [${LEFT_OUT}])")
endif()

file(GLOB sources RELATIVE ${FUZZ_DIR} ${FUZZ_DIR}/fuzz_*.cpp)
string(REPLACE ".cpp" "" sources "${sources}")
list(SORT sources)
if(NOT listed STREQUAL sources)
  message(FATAL_ERROR "make fuzz runs [${listed}], fuzz/ holds the sources of [${sources}]")
endif()
list(LENGTH listed n)
message(STATUS "make fuzz runs the ${n} targets of the build: ${listed}")
