# The hub's readers of play strings and of the ad server's answers.
if(TARGET qeb_app_hub)
  qeb_fuzzer(fuzz_app_hub_answers
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_hub_answers_fuzz.cc
    DEPS qeb_app_hub
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/app_hub_answers
    SECONDS 20
  )
  qeb_fuzzer(fuzz_app_hub_play_string
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_hub_play_string_fuzz.cc
    DEPS qeb_app_hub
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/app_hub_play_string
    SECONDS 20
  )
endif()
