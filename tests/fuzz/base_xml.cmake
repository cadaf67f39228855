# The XML loader reads service answers and cache files.
qeb_fuzzer(fuzz_base_xml
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_xml_fuzz.cc
  DEPS qeb_base
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/base_xml
  SECONDS 20
)
