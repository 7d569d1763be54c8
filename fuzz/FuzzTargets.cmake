# The fuzz targets of the upload codec. Each <name>.cpp defines
# LLVMFuzzerTestOneInput; its seed corpus lives in corpus/<name>/.
set(ITARNVALE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ITARNVALE_FUZZ_TARGETS fuzz_upload_frame fuzz_upload_record)
