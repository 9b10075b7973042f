include(GoogleTest)

# zelk_add_test(<name> SOURCES a_test.cpp ... LIBS lib ... [LABEL l])
# LABEL is one CTest label (default "unit"); "tsan" marks tests that scripts/test-tsan.sh runs too.
# One executable per subsystem test set; every TEST becomes a CTest case.
function(zelk_add_test name)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zelk_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zelk_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(label ${ARG_LABEL})
  if(NOT label)
    set(label unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT 300
    ENVIRONMENT "ZELK_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZELK_BINARY_DIR=${CMAKE_BINARY_DIR};ZELK_PYTHON3=${ZELK_PYTHON3}")
endfunction()
