# Channel URLs and stream-id texts come from play strings the page hands us.
qeb_fuzzer(fuzz_stream_url
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_url_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_url
  SECONDS 20
)

# Block pieces carry peer-chosen numbers, sizes and offsets into the window.
qeb_fuzzer(fuzz_stream_block_assembly
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_block_assembly_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_block_assembly
  SECONDS 20
)
