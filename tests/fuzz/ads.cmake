# The store's readers: the binary text decoder and everything that reads
# stored rows back into records.
qeb_fuzzer(fuzz_ads_store_binary
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ads_store_binary_fuzz.cc
  DEPS qeb_ads
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ads_store_binary
  SECONDS 20
)
qeb_fuzzer(fuzz_ads_store_rows
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ads_store_rows_fuzz.cc
  DEPS qeb_ads
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ads_store_rows
  SECONDS 20
)
