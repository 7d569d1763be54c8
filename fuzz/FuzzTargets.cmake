# The fuzz targets. Each <name>.cpp defines LLVMFuzzerTestOneInput and links
# the library named by ITARNVALE_FUZZ_LIB_<name>; its seed corpus lives in
# corpus/<name>/. A target whose library is not in the build is left out.
set(ITARNVALE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ITARNVALE_FUZZ_TARGETS fuzz_upload_frame fuzz_upload_record fuzz_endpoint_message
  fuzz_endpoint_upgrade)
set(ITARNVALE_FUZZ_LIB_fuzz_upload_frame itarnvale_realtime_protocol)
set(ITARNVALE_FUZZ_LIB_fuzz_upload_record itarnvale_realtime_protocol)
set(ITARNVALE_FUZZ_LIB_fuzz_endpoint_message itarnvale_server_model)
set(ITARNVALE_FUZZ_LIB_fuzz_endpoint_upgrade itarnvale_endpoint)
# The push protocol of active upload.
list(APPEND ITARNVALE_FUZZ_TARGETS fuzz_push_frame)
set(ITARNVALE_FUZZ_LIB_fuzz_push_frame tarnvale_protocol)
