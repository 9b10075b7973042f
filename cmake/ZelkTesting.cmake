include(GoogleTest)

# zelk_add_test(<name> SOURCES a_test.cpp ... LIBS lib ... [LABEL l] [PLATFORM] [RUNS program ...])
# LABEL is one CTest label (default "unit"); "tsan" marks tests that scripts/test-tsan.sh runs too.
# RUNS names the programs the test starts or loads: each is built first and its path compiled in (see
# zelk_test_runs).
# Tests get the core's test support; PLATFORM tests (of src/os and src/runtime, below the core) get the platform
# layers' own instead.
# One executable per subsystem test set; every TEST becomes a CTest case.
function(zelk_add_test name)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "PLATFORM" "LABEL" "SOURCES;LIBS;RUNS" ${ARGN})
  set(support zelk_testsupport)
  if(ARG_PLATFORM)
    set(support zelk_os_testsupport)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  zelk_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${support} GTest::gtest GTest::gmock GTest::gtest_main)
  _zelk_test_headers_precompiled(${name})
  if(ARG_RUNS)
    zelk_test_runs(${name} ${ARG_RUNS})
  endif()
  set(label ${ARG_LABEL})
  if(NOT label)
    set(label unit)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZELK_TESTS_${label} ${name})
  set(environment "ZELK_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZELK_BINARY_DIR=${CMAKE_BINARY_DIR};ZELK_PYTHON3=${ZELK_PYTHON3}")
  if(label STREQUAL "e2e")
    # End-to-end cases mostly wait on a daemon's timers: one CTest test each, so they overlap one another, and a
    # high cost so that a fresh build tree (no CTest cost data yet) starts them first instead of last. Time-outs
    # here and below only catch a hang, so they hold on a machine loaded tenfold: there a case that restarts the
    # daemon 23 times (80 s on two cores) and a whole suite of the registration take over 300 s.
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 300
      PROPERTIES LABELS ${label} TIMEOUT 900 COST 100 ENVIRONMENT "${environment}")
  else()
    # Other cases take milliseconds, while each process pays the sanitizer's start and a suite's fixture (a
    # simulated service, a PKI): one CTest test per suite. Such a suite keeps a core busy: each takes one "cpus"
    # slot, so that a run given a resource file with one slot a core (scripts/test.sh) runs more end-to-end cases
    # at once than it has cores, but never more suites. Without the file CTest ignores the slots.
    _zelk_discover_suites(${name} ${label} "${environment}")
  endif()
endfunction()

# _zelk_discover_suites(<target> <label> <environment>): one CTest test per GoogleTest suite of <target>, found
# when it is built (cmake/ZelkTestSuites.cmake), the way gtest_discover_tests finds cases.
set(ZELK_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ZelkTestSuites.cmake)
function(_zelk_discover_suites target label environment)
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${suites_file}"
    COMMAND "${CMAKE_COMMAND}" -D "EXECUTABLE=$<TARGET_FILE:${target}>" -D "OUT=${suites_file}"
            -P "${ZELK_TEST_SUITES_SCRIPT}"
    VERBATIM)
  file(WRITE "${include_file}" "if(EXISTS [=[${suites_file}]=])
  include([=[${suites_file}]=])
  set_tests_properties(\${zelk_suites} PROPERTIES LABELS ${label} TIMEOUT 900 ENVIRONMENT \"${environment}\"
    RESOURCE_GROUPS cpus:1)
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# zelk_label_target(<label>): a target that builds every test program of that label (and what they run), so a
# pass over one label builds nothing else. Called once all subfolders are in.
function(zelk_label_target label)
  get_property(programs GLOBAL PROPERTY ZELK_TESTS_${label})
  add_custom_target(zelk_tests_${label})
  if(programs)
    add_dependencies(zelk_tests_${label} ${programs})
  endif()
endfunction()

# zelk_test_runs(<target> program ...): <target> is built after the programs and knows where the build put them,
# each under one macro name: epp_daemon ZELK_DAEMON_PATH; epp_gui ZELK_EPP_GUI_PATH and its signing anchor
# ZELK_GUI_ANCHOR; epsdk_standin ZELK_EPSDK_STANDIN_PATH; epsdk_standin_missing_entry ZELK_EPSDK_MISSING_ENTRY_PATH
# and the file that is no library, ZELK_EPSDK_NOT_A_LIBRARY_PATH; epsdk_standin_burst_child ZELK_EPSDK_BURST_CHILD;
# epp_pkg_installer ZELK_PKG_INSTALLER_BUILD_PATH.
function(zelk_test_runs target)
  foreach(program IN LISTS ARGN)
    if(program STREQUAL "epp_daemon")
      set(definitions ZELK_DAEMON_PATH="$<TARGET_FILE:epp_daemon>")
    elseif(program STREQUAL "epp_gui")
      set(definitions ZELK_EPP_GUI_PATH="$<TARGET_FILE:epp_gui>" ZELK_GUI_ANCHOR="${ZELK_GUI_PKI_DIR}/ca.crt")
    elseif(program STREQUAL "epsdk_standin")
      set(definitions ZELK_EPSDK_STANDIN_PATH="$<TARGET_FILE:epsdk_standin>")
    elseif(program STREQUAL "epsdk_standin_missing_entry")
      set(definitions ZELK_EPSDK_MISSING_ENTRY_PATH="$<TARGET_FILE:epsdk_standin_missing_entry>"
                      ZELK_EPSDK_NOT_A_LIBRARY_PATH="${ZELK_EPSDK_NOT_A_LIBRARY}")
    elseif(program STREQUAL "epsdk_standin_burst_child")
      set(definitions ZELK_EPSDK_BURST_CHILD="$<TARGET_FILE:epsdk_standin_burst_child>")
    elseif(program STREQUAL "epp_pkg_installer")
      set(definitions ZELK_PKG_INSTALLER_BUILD_PATH="$<TARGET_FILE:epp_pkg_installer>")
    else()
      message(FATAL_ERROR "zelk_test_runs: no macro for the program '${program}'")
    endif()
    target_compile_definitions(${target} PRIVATE ${definitions})
    add_dependencies(${target} ${program})
  endforeach()
endfunction()

# The outside headers every test program reads (GoogleTest, JSON, logging, formatting) are parsed once for all of
# them: parsing them took about a fifth of compiling a test program. One precompiled header, made with the flags of
# every test program (warnings, sanitizer, the logging library's definitions), which each one reuses.
set(ZELK_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h>
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread>
  <vector>)
function(_zelk_test_headers_precompiled target)
  if(NOT TARGET zelk_test_pch)
    set(source "${CMAKE_BINARY_DIR}/zelk_test_pch.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// The precompiled headers of the test programs.\n")
    add_library(zelk_test_pch STATIC "${source}")
    zelk_warnings(zelk_test_pch)
    target_link_libraries(zelk_test_pch PRIVATE zelk_spdlog fmt::fmt nlohmann_json::nlohmann_json GTest::gtest
                                                GTest::gmock)
    target_precompile_headers(zelk_test_pch PRIVATE ${ZELK_TEST_PCH_HEADERS})
    # Compiled as the test programs are, position-independent for an executable.
    set_target_properties(zelk_test_pch PROPERTIES UNITY_BUILD OFF POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(zelk_test_pch PRIVATE -fPIE)
  endif()
  target_precompile_headers(${target} REUSE_FROM zelk_test_pch)
endfunction()
