# Read by ctest when it starts (a TEST_INCLUDE_FILES script written by
# korvel_add_wine_cases in WinePrefix.cmake, which sets the variables used
# here): each GoogleTest case of one program becomes a ctest entry of its
# own, run in a prefix of its own. The program lists its cases itself
# (--gtest_list_tests, in a copy of the 32-bit template), again whenever it
# is newer than its last listing.

if(NOT EXISTS "${cases_exe}")
  add_test("${cases_name}.cases_not_listed" sh -c "echo '${cases_exe} is not built'; exit 1")
  return()
endif()
if(NOT EXISTS "${cases_listing}" OR "${cases_exe}" IS_NEWER_THAN "${cases_listing}")
  file(REMOVE "${cases_listing}")
  # The program runs in a copy of the template: made now if it is not yet.
  execute_process(COMMAND "${cases_cmake}" --build "${cases_build}" --target wine_template wine_template64
                  RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT failed)
    execute_process(COMMAND "${cases_wine_test}" "${cases_exe}" --gtest_list_tests
                    RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 120)
  endif()
  set(cases)
  if(NOT failed)
    # "Suite." (or "Instance/Suite."), then "  Case" (or "  Case/Param"),
    # either with a "# GetParam() = ..." comment.
    string(REPLACE "\r" "" output "${output}")
    string(REPLACE "\n" ";" lines "${output}")
    set(suite "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
      elseif(suite AND line MATCHES "^  ([A-Za-z0-9_/]+)")
        set(case "${CMAKE_MATCH_1}")
        # Disabled cases, or cases of a disabled suite, do not run.
        if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
          list(APPEND cases "${suite}.${case}")
        endif()
      endif()
    endforeach()
  endif()
  if(failed OR NOT cases)
    # Quoted once in sh -c: no quotes of its own, no list separators.
    string(REGEX REPLACE "['\";]" " " output "${output}${errors}")
    add_test("${cases_name}.cases_not_listed" sh -c "echo 'listing the cases failed (${failed}): ${output}'; exit 1")
    return()
  endif()
  file(WRITE "${cases_listing}" "${cases}")
endif()

file(READ "${cases_listing}" cases)
set(named)
foreach(case IN LISTS cases)
  # Dpis/FolderPage.SaysWhyInstallIsGrey/96 runs as <name>.FolderPage.SaysWhyInstallIsGrey.96.
  string(REGEX REPLACE "^[A-Za-z0-9_]+/" "" test "${case}")
  string(REPLACE "/" "." test "${cases_name}.${test}")
  add_test("${test}" "${cases_wine_test}" "${cases_exe}" "--gtest_filter=${case}")
  set_tests_properties("${test}" PROPERTIES TIMEOUT ${cases_timeout} FIXTURES_REQUIRED wine_template
                       FAIL_REGULAR_EXPRESSION "${cases_fail}")
  list(APPEND named "${test}")
endforeach()
# The longest cases start first: a cost given to a case that is not there
# fails, so a renamed case keeps its place at the start.
foreach(cost IN LISTS cases_costs)
  string(REGEX MATCH "^([^=]+)=([0-9]+)$" _ "${cost}")
  set(test "${cases_name}.${CMAKE_MATCH_1}")
  list(FIND named "${test}" found)
  if(found GREATER -1)
    set_tests_properties("${test}" PROPERTIES COST ${CMAKE_MATCH_2})
  else()
    add_test("${cases_name}.cost_of_no_case" sh -c "echo 'COSTS names ${test}, which is no case'; exit 1")
  endif()
endforeach()
