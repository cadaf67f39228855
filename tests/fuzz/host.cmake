# What a page sends to the page host.
qeb_fuzzer(fuzz_host_request
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_request_fuzz.cc
  DEPS qeb_host_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/host_request
  SECONDS 20
)
