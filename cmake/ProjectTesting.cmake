# Test helpers shared by every area.
#
#   add_unit_test(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>] [LABELS <labels...>])
#     A GoogleTest program (gtest_main and gmock linked) built into build*/tests/; every test case
#     becomes one CTest test, so CTest spreads them over the cores.
#
#   add_script_test(<name> COMMAND <program> [args...] [ENV <VAR=value...>] [LABELS ...]
#                   [TIMEOUT <s>] [RUN_SERIAL])
#     A black-box test: any program or script. Exit status 77 means "skipped" for a missing
#     capability, and only with a line "SKIP: <why>" (or "skipped: <why>") printed first
#     (testing/skip_guard.sh); any other 77 fails.
#
# Every test sees BIN_DIR, LIB_DIR, TEST_BIN_DIR (build*/tests), KERNEL_DIR, SOURCE_DIR and
# BUILD_DIR in its environment, and sanitizer options that fail the test on any report.

enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

set(PROJECT_TEST_ENV
  "BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  "LIB_DIR=${CMAKE_BINARY_DIR}/lib"
  "TEST_BIN_DIR=${TEST_OUTPUT_DIRECTORY}"
  "KERNEL_DIR=${KERNEL_OUTPUT_DIRECTORY}"
  "SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "BUILD_DIR=${CMAKE_BINARY_DIR}"
  "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

function(add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  # The environment goes in through env(1) as the test program's launcher: a list-valued ENVIRONMENT
  # property does not survive test discovery whole.
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${TEST_OUTPUT_DIRECTORY}
    CROSSCOMPILING_EMULATOR "env;${PROJECT_TEST_ENV};${T_ENV}")
  # A test case skips through GTEST_SKIP() (with its reason); a program that exits 77 fails.
  set(properties)
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  # Listing a sanitized program's tests takes seconds on a loaded machine: CTest's 5 s default
  # would fail the whole run there.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    TEST_PREFIX "${name}."
    PROPERTIES ${properties})
endfunction()

function(add_script_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT" "COMMAND;ENV;LABELS" ${ARGN})
  list(GET T_COMMAND 0 program)
  if(TARGET ${program})
    list(POP_FRONT T_COMMAND)
    list(PREPEND T_COMMAND $<TARGET_FILE:${program}>)
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/testing/skip_guard.sh ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${PROJECT_TEST_ENV};${T_ENV}" SKIP_RETURN_CODE 77 LABELS "${T_LABELS}")
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL ON)
  endif()
endfunction()
