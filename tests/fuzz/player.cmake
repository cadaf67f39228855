# In-band ad commands come from the stream's data packets.
qeb_fuzzer(player_ad_command_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/player_ad_command_fuzz.cc
  DEPS qeb_stream_player
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/player_ad_command_corpus
  SECONDS 20
)
