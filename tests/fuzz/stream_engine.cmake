# Channel URLs and stream-id texts come from play strings the page hands us.
qeb_fuzzer(fuzz_stream_url
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_url_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_url
  SECONDS 20
)
