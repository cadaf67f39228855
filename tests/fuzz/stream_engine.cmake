# Channel URLs and stream-id texts come from play strings the page hands us.
qeb_fuzzer(fuzz_stream_url
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_url_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_url
  SECONDS 20
)
# Engine messages arrive from brokers and peers we do not control: every
# reader of the message codec, per protocol.
qeb_fuzzer(fuzz_stream_engine_broker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_engine_broker_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_engine_broker
  SECONDS 15
)
qeb_fuzzer(fuzz_stream_engine_v2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_engine_v2_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_engine_v2
  SECONDS 15
)
qeb_fuzzer(fuzz_stream_engine_v1
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_engine_v1_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_engine_v1
  SECONDS 15
)
# Broker answers reach the broker hooks straight from the network.
qeb_fuzzer(fuzz_stream_engine_broker_hooks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_engine_broker_hooks_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_engine_broker
  SECONDS 15
)

# Block pieces carry peer-chosen numbers, sizes and offsets into the window.
qeb_fuzzer(fuzz_stream_block_assembly
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_block_assembly_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_block_assembly
  SECONDS 20
)

# One version-2 connection's handler fed scripted messages from a peer, the
# window sliding and the scheduler running between them.
qeb_fuzzer(fuzz_stream_engine_v2_hook
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_engine_v2_hook_fuzz.cc
  DEPS qeb_stream_engine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_engine_v2_hook
  SECONDS 20
)
