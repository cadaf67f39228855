# Time-client reply parser and the arithmetic fed by server answers.
qeb_fuzzer(stream_sys_time_reply_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_sys_time_reply_fuzz.cc
  DEPS qeb_stream_sys
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stream_sys_time_reply
  SECONDS 20
)
