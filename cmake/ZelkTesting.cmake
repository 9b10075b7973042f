include(GoogleTest)

# zelk_add_test(<name> SOURCES a_test.cpp ... LIBS lib ... [LABEL l] [PLATFORM])
# LABEL is one CTest label (default "unit"); "tsan" marks tests that scripts/test-tsan.sh runs too.
# Tests get the core's test support; PLATFORM tests (of src/os and src/runtime, below the core) get the platform
# layers' own instead.
# One executable per subsystem test set; every TEST becomes a CTest case.
function(zelk_add_test name)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "PLATFORM" "LABEL" "SOURCES;LIBS" ${ARGN})
  set(support zelk_testsupport)
  if(ARG_PLATFORM)
    set(support zelk_os_testsupport)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  zelk_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${support} GTest::gtest GTest::gmock GTest::gtest_main)
  set(label ${ARG_LABEL})
  if(NOT label)
    set(label unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT 300
    ENVIRONMENT "ZELK_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZELK_BINARY_DIR=${CMAKE_BINARY_DIR};ZELK_PYTHON3=${ZELK_PYTHON3}")
endfunction()
