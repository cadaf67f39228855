# The ASF parsers: header walk, packet reader, time rebasing, key-frame
# finder and the play port's stream rewriter.
qeb_fuzzer(stream_asf_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_asf_fuzz.cc
  DEPS qeb_stream_asf qeb_stream_playport
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/stream_asf_corpus
  SECONDS 20
)
