# The guide page's sign-in hand-over (hex, cipher, XML record).
if(TARGET qeb_app_subscribe)
  qeb_fuzzer(fuzz_app_subscribe_guide
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_subscribe_guide_fuzz.cc
    DEPS qeb_app_subscribe
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/app_subscribe_guide
    SECONDS 20
  )
endif()
