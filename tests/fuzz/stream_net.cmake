# The peer sockets' framed-message reader sees bytes straight from peers.
qeb_fuzzer(fuzz_stream_net_frames
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_net_fuzz.cc
  DEPS qeb_stream_net
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_net_frames
  SECONDS 20
)
