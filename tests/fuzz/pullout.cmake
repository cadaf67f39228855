# The reader of the commander's command records.
qeb_fuzzer(fuzz_pullout_record
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pullout_record_fuzz.cc
  DEPS qeb_pullout
  SECONDS 10
)
