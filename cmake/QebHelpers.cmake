# Shared build settings and small helpers for every area.

function(qeb_setup_flags)
  add_compile_options(-Wall -Wextra -Werror)
  if(QEB_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "QEB_FUZZ needs clang (configure with CMAKE_CXX_COMPILER=clang++)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined)
  elseif(QEB_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
endfunction()

# qeb_library(<name> SOURCES ... [DEPS ...] [PKG ...])
# One static library per area; its headers are found from src/.
function(qeb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PKG" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# qeb_gtest(<name> LABEL <area> SOURCES ... [DEPS ...] [PROPERTIES ...])
# One GoogleTest executable; every test in it is registered with CTest
# under the area's label.
function(qeb_gtest name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # GCC 12 at -O2/-O3 reports false out-of-bounds and overlap warnings
  # inside libstdc++'s string and vector code that tests inline heavily.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-error=restrict -Wno-error=array-bounds
                                           -Wno-error=stringop-overflow)
  endif()
  target_compile_definitions(${name} PRIVATE
    QEB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QEB_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES})
endfunction()

# qeb_fuzzer(<name> SOURCES ... DEPS ... [CORPUS dir] [SECONDS n])
# A libFuzzer target and a short bounded run of it as a CTest test.
function(qeb_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  # New inputs go to a folder in the build tree; the seeds in the source
  # tree are only read.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  set(corpus_args ${work})
  if(A_CORPUS)
    list(APPEND corpus_args ${A_CORPUS})
  endif()
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -timeout=10
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${corpus_args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# One test executable per sub-folder of the calling folder that has tests:
# <folder>/*_test.cc with its *_util.cc helpers -> <prefix>_<folder>_test,
# labelled <label>, linked with the remaining arguments ("@FOLDER@" in them
# stands for the folder's name). A folder may add extras (dependencies on
# tools, fixtures) in its extra.cmake, included here in the caller's scope.
macro(qeb_folder_tests prefix label)
  file(GLOB _qeb_test_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qeb_test_dirs)
  foreach(dir IN LISTS _qeb_test_dirs)
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
    if(NOT tests)
      continue()
    endif()
    file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*_util.cc)
    get_filename_component(name ${dir} NAME)
    list(SORT tests)
    set(_qeb_test_deps ${ARGN})
    list(TRANSFORM _qeb_test_deps REPLACE "@FOLDER@" "${name}")
    qeb_gtest(${prefix}_${name}_test
      LABEL ${label}
      SOURCES ${tests} ${helpers}
      DEPS ${_qeb_test_deps}
      TIMEOUT 300
    )
    if(EXISTS ${dir}/extra.cmake)
      include(${dir}/extra.cmake)
    endif()
  endforeach()
endmacro()

# A test that drives windows under Xvfb (clicks, key presses,
# screenshots): `/usr/bin/python3 SCRIPT ARGS...`, labelled LABEL and
# "e2e", skipped when it exits 77 (no display tools or namespaces here).
# Such tests run one at a time (CTest lock gui_session): several X
# sessions with WebKit and software GL at once starve each other's timed
# input on a small machine.
function(qeb_window_test name)
  cmake_parse_arguments(W "" "LABEL;TIMEOUT;SCRIPT" "ARGS" ${ARGN})
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${W_SCRIPT} ${W_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${W_LABEL};e2e" TIMEOUT ${W_TIMEOUT} SKIP_RETURN_CODE 77
                                          RESOURCE_LOCK gui_session)
endfunction()
