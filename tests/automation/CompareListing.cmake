# Runs PROGRAM and compares its standard output with the file EXPECTED; on a
# difference the output is left in ACTUAL for a diff.
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE actual ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${rc}): ${errors}")
endif()
if(NOT EXISTS ${EXPECTED})
  message(FATAL_ERROR "${EXPECTED} is missing; write it with: ${PROGRAM} > ${EXPECTED}")
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  file(WRITE ${ACTUAL} "${actual}")
  message(FATAL_ERROR "${EXPECTED} differs from the output of ${PROGRAM}: diff ${EXPECTED} ${ACTUAL}\n"
                      "If the description changed on purpose, regenerate it with: ${PROGRAM} > ${EXPECTED}")
endif()
