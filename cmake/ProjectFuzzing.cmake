# Fuzzing with libFuzzer, which needs clang while the rest of the build uses g++.
#
#   add_fuzz_test(<name> SOURCES <files...> [INCLUDES <dirs...>] [LIBS <link options...>]
#                 [SEED_CORPUS <dir>] [SECONDS <s>] [ARGS <libFuzzer options...>] [RUNNER <script>])
#     Compiles the sources with clang++ (-fsanitize=fuzzer,address,undefined) by custom commands,
#     one object per source with its own dependency file, into the program build*/tests/<name>;
#     the CMake target <name> builds it. The CTest test <name> fuzzes for SECONDS (default 10),
#     starting from SEED_CORPUS when given, in a fresh working directory below the build tree where
#     reproducers of any finding are left. Any finding fails the test. Without clang++ the test is
#     skipped. A finding of any kind (crash, abort, leak, time-out, sanitizer report) ends the
#     fuzzer with status 1: libFuzzer's own default, 77, would read as "skipped". With RUNNER, the test is instead `<script> <program>`, for a component that makes its
#     seed corpus at run time and runs the fuzzer itself. LIBS go to the link as they stand (-lre2).
#     Sources ending in .c are compiled as C (gnu11), the others as C++20.

find_program(FUZZ_CLANGXX NAMES clang++-14 clang++)

function(add_fuzz_test name)
  cmake_parse_arguments(F "" "SEED_CORPUS;SECONDS;RUNNER" "SOURCES;INCLUDES;ARGS;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  if(NOT FUZZ_CLANGXX)
    add_script_test(${name} COMMAND sh -c "echo 'SKIP: clang++ is not installed'; exit 77")
    return()
  endif()

  set(flags -g -O1 -Wall -Wextra -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  if(TEST_FLAVOUR)
    list(APPEND flags -Werror)
  endif()
  # The directories every target gets (include_directories() of the top level).
  get_directory_property(common_includes DIRECTORY ${CMAKE_SOURCE_DIR} INCLUDE_DIRECTORIES)
  foreach(dir IN LISTS common_includes F_INCLUDES)
    list(APPEND flags -I${dir})
  endforeach()

  set(object_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.objects)
  set(objects)
  foreach(source IN LISTS F_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${object_dir}/${stem}.o)
    set(language -std=c++20)
    if(source MATCHES "\\.c$")
      set(language -x c -std=gnu11)
    endif()
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
      COMMAND ${FUZZ_CLANGXX} ${language} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${stem} for the fuzzer ${name}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(program ${TEST_OUTPUT_DIRECTORY}/${name})
  add_custom_command(OUTPUT ${program}
    COMMAND ${FUZZ_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${F_LIBS} -o ${program}
    DEPENDS ${objects}
    COMMENT "Linking the fuzzer ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${program})

  math(EXPR timeout "${F_SECONDS} * 3 + 60")
  if(F_RUNNER)
    add_script_test(${name} COMMAND ${F_RUNNER} ${program} TIMEOUT ${timeout})
    return()
  endif()

  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.run)
  set(seed ${work}/corpus)
  if(F_SEED_CORPUS)
    get_filename_component(seed ${F_SEED_CORPUS} ABSOLUTE)
  endif()
  # sh -c <script> <program> <work directory> <seed corpus> <options...>
  add_script_test(${name}
    COMMAND sh -c [[p=$0 w=$1 s=$2 && shift 2 && rm -rf "$w" && mkdir -p "$w/corpus" && exec "$p" "$@" "$w/corpus" "$s"]]
            ${program} ${work} ${seed} -max_total_time=${F_SECONDS} -artifact_prefix=${work}/
            -error_exitcode=1 -timeout_exitcode=1 ${F_ARGS}
    TIMEOUT ${timeout})
endfunction()
