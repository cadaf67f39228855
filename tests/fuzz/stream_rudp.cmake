# Datagram reader and receive rules of the reliable-UDP host.
qeb_fuzzer(stream_rudp_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_rudp_fuzz.cc
  DEPS qeb_stream_rudp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/stream_rudp_corpus
  SECONDS 20
)
