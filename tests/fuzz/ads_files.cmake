# Readers of the file updaters: the channel-file list answers, the index
# file of the channel files, and the ad and template list answers.
qeb_fuzzer(fuzz_ads_file_list
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ads_file_list_fuzz.cc
  DEPS qeb_ads
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ads_file_list
  SECONDS 20
)
qeb_fuzzer(fuzz_ads_file_index
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ads_file_index_fuzz.cc
  DEPS qeb_ads
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ads_file_index
  SECONDS 20
)
qeb_fuzzer(fuzz_ads_ad_lists
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ads_ad_lists_fuzz.cc
  DEPS qeb_ads
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ads_ad_lists
  SECONDS 20
)
