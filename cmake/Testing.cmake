# One helper registers a GoogleTest program: measure_add_gtest(<name> SOURCES ... LIBS ... [PROPERTIES ...])
# Every case becomes its own ctest test through gtest_discover_tests.
if(CMAKE_CROSSCOMPILING)
  # Debian ships GoogleTest built for the host only; for another target it is built from its sources,
  # with the project's warning flags left out (they are not its warnings to fix).
  set(MEASURE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${MEASURE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

function(measure_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;DEFINITIONS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main measure_options)
  if(WIN32)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/winsock_init.cpp)
    target_link_libraries(${name} PRIVATE platform)
  endif()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  # Every program under tests/unit or tests/e2e carries its suite's label besides its own ones.
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/(unit|e2e)(/|$)")
    list(APPEND ARG_LABELS ${CMAKE_MATCH_1})
    list(REMOVE_DUPLICATES ARG_LABELS)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Under wine every process start costs seconds: each program is one test there, its cases run in
    # one process (the output names each failing case).
    add_test(NAME ${name} COMMAND ${name})
    math(EXPR program_timeout "${ARG_TIMEOUT} * 4")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${program_timeout} LABELS "${ARG_LABELS}")
    return()
  endif()
  # A parameterised case is named by its suite's name generator; NO_PRETTY_VALUES keeps gtest's
  # printout of the parameter (the bytes of a struct) out of the ctest name.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # The labels are set by a script that ctest reads after the discovered tests (their names are in
  # <name>_TESTS by then): passed through the discovery's PROPERTIES, a list of labels loses all but
  # its first item.
  if(ARG_LABELS)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${script}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# A fuzz target: <name>.cpp defines LLVMFuzzerTestOneInput. With MEASURE_FUZZ (clang) it becomes a
# libFuzzer binary; in every other build it is linked with the replay driver and its committed corpus
# (tests/fuzz/corpus/<name>) is replayed as an ordinary test.
function(measure_add_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(MEASURE_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS} measure_options)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(replay_${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_include_directories(replay_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
    target_link_libraries(replay_${name} PRIVATE ${ARG_LIBS} measure_options)
    add_test(NAME fuzz_replay.${name} COMMAND replay_${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()
