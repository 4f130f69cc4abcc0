# Test programs run under Wine, each in a copy of one template prefix and on
# a display of its own (scripts/wine-test.sh.in), so ctest can run them at once.
set(KORVEL_TEST_SCRATCH ${CMAKE_BINARY_DIR}/test-runs)
set(KORVEL_WINE_TEST ${CMAKE_BINARY_DIR}/wine-test.sh)
set(KORVEL_WINE_TEMPLATE64 ${CMAKE_BINARY_DIR}/wine-template64)
# Debian puts no wine64 on PATH; 32-bit programs run with wine in either prefix.
set(KORVEL_WINE64 /usr/lib/wine/wine64)
configure_file(${PROJECT_SOURCE_DIR}/scripts/wine-test.sh.in ${KORVEL_WINE_TEST}
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
               @ONLY)

# Made once each, by scripts/wine-template.sh (what they hold and why is
# written there), and made again when it or this file changes. Nothing may
# depend on a window manager except the tests that start one
# (korvel_add_wine_test(... WINDOW_MANAGER)). No syswow64\drivers is made in
# the 64-bit one: a fresh 64-bit Windows has none either, and a driver copied
# there by mistake must fail to arrive; its 32-bit programs run under WOW64.
foreach(_template win32:${KORVEL_WINE_TEMPLATE}:wine win64:${KORVEL_WINE_TEMPLATE64}:${KORVEL_WINE64})
  string(REPLACE ":" ";" _template ${_template})
  list(GET _template 0 _arch)
  list(GET _template 1 _prefix)
  list(GET _template 2 _wine)
  add_custom_command(OUTPUT ${_prefix}/system.reg
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/wine-template.sh ${_prefix} ${_arch} ${_wine}
    DEPENDS ${CMAKE_CURRENT_LIST_FILE} ${PROJECT_SOURCE_DIR}/scripts/wine-template.sh
    COMMENT "Creating the ${_arch} template Wine prefix for the tests"
    VERBATIM)
endforeach()
# Only the tests need Wine. The build makes the templates beside the
# compiling (some 20 s of wineboot that the suite's first run would
# otherwise wait for before its first entry); a build folder that only
# builds (the Debug check's) says OFF. The first test (a fixture of both)
# makes them where the build did not; one build command for both, as two at
# once in one build tree would share its logs.
option(KORVEL_BUILD_TEST_PREFIXES "Make the tests' template Wine prefixes as part of the build" ON)
set(_in_build)
if(KORVEL_BUILD_TEST_PREFIXES)
  set(_in_build ALL)
endif()
add_custom_target(wine_template ${_in_build} DEPENDS ${KORVEL_WINE_TEMPLATE}/system.reg)
add_custom_target(wine_template64 ${_in_build} DEPENDS ${KORVEL_WINE_TEMPLATE64}/system.reg)
add_test(NAME wine_template
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target wine_template wine_template64)
set_tests_properties(wine_template PROPERTIES FIXTURES_SETUP "wine_template;wine_template64")

# What GoogleTest and Python's unittest print for a skipped test. A test
# skips only when it cannot run, and then it fails: the suite passes only
# when every test in it ran.
set(KORVEL_SKIPPED_OUTPUT "\\[  SKIPPED \\];skipped=")

# korvel_add_wine_test(<target> [NAME <name>] [TIMEOUT <s>] [SHARDS <n>] [WIN64]
#                      [WINDOW_MANAGER] [COST <s>] [RESOURCE_LOCK <lock>...] [ARGS <arg>...])
# SHARDS splits a GoogleTest program into n ctest entries <name>.0 ...,
# each running every n-th case in a prefix of its own, so that a long
# program does not hold up the whole run. WIN64 runs it in a copy of the
# 64-bit template instead. COST, about the seconds an entry takes, starts
# the longest first even in a build folder's first run, when ctest has no
# times of its own yet.
function(korvel_add_wine_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WINDOW_MANAGER;WIN64" "NAME;TIMEOUT;SHARDS;COST" "ARGS;RESOURCE_LOCK")
  if(NOT arg_NAME)
    set(arg_NAME ${target})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(options)
  if(arg_WINDOW_MANAGER)
    list(APPEND options --window-manager)
  endif()
  set(fixture wine_template)
  if(arg_WIN64)
    list(APPEND options --win64)
    set(fixture wine_template64)
  endif()
  set(command ${KORVEL_WINE_TEST} ${options} $<TARGET_FILE:${target}> ${arg_ARGS})
  if(arg_SHARDS AND arg_SHARDS GREATER 1)
    math(EXPR last "${arg_SHARDS} - 1")
    set(names)
    foreach(index RANGE ${last})
      add_test(NAME ${arg_NAME}.${index} COMMAND ${command})
      set_tests_properties(${arg_NAME}.${index} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND names ${arg_NAME}.${index})
    endforeach()
  else()
    add_test(NAME ${arg_NAME} COMMAND ${command})
    set(names ${arg_NAME})
  endif()
  set_tests_properties(${names} PROPERTIES TIMEOUT ${arg_TIMEOUT} FIXTURES_REQUIRED ${fixture}
                       FAIL_REGULAR_EXPRESSION "${KORVEL_SKIPPED_OUTPUT}")
  if(arg_RESOURCE_LOCK)
    set_tests_properties(${names} PROPERTIES RESOURCE_LOCK "${arg_RESOURCE_LOCK}")
  endif()
  if(arg_COST)
    set_tests_properties(${names} PROPERTIES COST ${arg_COST})
  endif()
endfunction()

# korvel_add_wine_cases(<target> NAME <name> [TIMEOUT <s>] [COSTS <case>=<s>...]):
# each GoogleTest case of <target> as a ctest entry of its own,
# <name>.<Suite>.<Case>[.<Param>], each in a fresh copy of the 32-bit
# template, for programs whose cases must not share a prefix (the
# installer's). The program says its cases when ctest starts
# (cmake/WineCases.cmake), so a case added in C++ runs without being named
# here too. COSTS starts the named cases first, as COST does above.
function(korvel_add_wine_cases target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;TIMEOUT" "COSTS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(fail ${KORVEL_SKIPPED_OUTPUT} "\\] 0 tests from 0 test suites ran")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-cases.cmake)
  file(GENERATE OUTPUT ${script} CONTENT "# Made by korvel_add_wine_cases (cmake/WinePrefix.cmake).
set(cases_exe [==[$<TARGET_FILE:${target}>]==])
set(cases_name [==[${arg_NAME}]==])
set(cases_timeout ${arg_TIMEOUT})
set(cases_costs [==[${arg_COSTS}]==])
set(cases_fail [==[${fail}]==])
set(cases_listing [==[${CMAKE_CURRENT_BINARY_DIR}/${target}-cases.txt]==])
set(cases_cmake [==[${CMAKE_COMMAND}]==])
set(cases_build [==[${CMAKE_BINARY_DIR}]==])
set(cases_wine_test [==[${KORVEL_WINE_TEST}]==])
include([==[${KORVEL_CMAKE_DIR}/WineCases.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
