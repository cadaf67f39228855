# Channel URLs and stream-id texts come from play strings the page hands us.
qeb_fuzzer(fuzz_stream_url
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_url_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_url
  SECONDS 20
)
# Broker answers reach the broker hooks straight from the network.
qeb_fuzzer(fuzz_stream_engine_broker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_engine_broker_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_engine_broker
  SECONDS 20
)
