cmake_minimum_required(VERSION 3.20)
# Prints the fuzz targets of FuzzTargets.cmake, one a line:
#   cmake -P fuzz/ListTargets.cmake
include(${CMAKE_CURRENT_LIST_DIR}/FuzzTargets.cmake)
list(JOIN ITARNVALE_FUZZ_TARGETS "\n" lines)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${lines}")
