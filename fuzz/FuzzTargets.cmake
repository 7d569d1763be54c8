# The fuzz targets: the one list that the fuzz build (fuzz/CMakeLists.txt),
# the seed replays of the test build (tests/CMakeLists.txt) and `make fuzz`
# (fuzz/run-fuzzers, through fuzz/ListTargets.cmake) all read. Each
# <name>.cpp defines LLVMFuzzerTestOneInput and links the library named by
# ITARNVALE_FUZZ_LIB_<name>; its seed corpus lives in corpus/<name>/. A
# target whose library is not in the build is left out.
set(ITARNVALE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ITARNVALE_FUZZ_TARGETS)
macro(itarnvale_fuzz_target name lib)
  list(APPEND ITARNVALE_FUZZ_TARGETS ${name})
  set(ITARNVALE_FUZZ_LIB_${name} ${lib})
endmacro()

# The upload codec of the terminals' records.
itarnvale_fuzz_target(fuzz_upload_frame itarnvale_realtime_protocol)
itarnvale_fuzz_target(fuzz_upload_record itarnvale_realtime_protocol)
# The endpoint: its messages and the upgrade request before them.
itarnvale_fuzz_target(fuzz_endpoint_message itarnvale_server_model)
itarnvale_fuzz_target(fuzz_endpoint_upgrade itarnvale_endpoint)
# The push protocol of active upload.
itarnvale_fuzz_target(fuzz_push_frame tarnvale_protocol)
# The texts clients write: door tables, meal tables, name-list lines, byte
# texts and date-times.
itarnvale_fuzz_target(fuzz_door_tables itarnvale_core)
itarnvale_fuzz_target(fuzz_meal_tables itarnvale_objects)
itarnvale_fuzz_target(fuzz_name_list_line itarnvale_core)
itarnvale_fuzz_target(fuzz_hex_text itarnvale_core)
itarnvale_fuzz_target(fuzz_date_time itarnvale_core)
