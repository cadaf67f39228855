# The ad server's readers of outside text: targeting rules (from the ad
# service), request queries and request heads (from any local client).
qeb_fuzzer(fuzz_ads_rules
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ads_rules_fuzz.cc
  DEPS qeb_ads
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ads_rules
  SECONDS 20
)
qeb_fuzzer(fuzz_ads_query
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ads_query_fuzz.cc
  DEPS qeb_ads
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ads_query
  SECONDS 20
)
qeb_fuzzer(fuzz_ads_request_head
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ads_request_head_fuzz.cc
  DEPS qeb_ads
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ads_request_head
  SECONDS 20
)
