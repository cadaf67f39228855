# Readers of the service's answers and of the channel-list cache.
qeb_fuzzer(fuzz_service_locator
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_locator_fuzz.cc
  DEPS qeb_service
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/service_locator
  SECONDS 20
)
qeb_fuzzer(fuzz_service_static_list
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_static_list_fuzz.cc
  DEPS qeb_service
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/service_static_list
  SECONDS 20
)
qeb_fuzzer(fuzz_service_dynamic_list
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_dynamic_list_fuzz.cc
  DEPS qeb_service
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/service_dynamic_list
  SECONDS 20
)
qeb_fuzzer(fuzz_service_sub_peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_sub_peer_fuzz.cc
  DEPS qeb_service
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/service_sub_peer
  SECONDS 20
)
qeb_fuzzer(fuzz_service_account
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_account_fuzz.cc
  DEPS qeb_service
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/service_account
  SECONDS 20
)
