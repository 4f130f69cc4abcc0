# Every program of the project is one call:
#   korvel_program(target [TEST] [WIN32] [WMAIN] [STATIC_RUNTIME] SOURCES src... [LIBRARIES lib...])
# It puts the program where it belongs (bin/ for what ships, test-bin/ for
# tests, benchmarks and their helpers), links the one exception runtime,
# the Win32 API selection and the hardening, and makes warnings errors. WMAIN: the entry point
# is wmain. STATIC_RUNTIME: the whole runtime linked in instead, for a
# program that takes no exception across a module boundary.
#
# korvel_warnings, an interface target: warnings are errors in our own code;
# third-party sources get their own flags.
add_library(korvel_warnings INTERFACE)
target_compile_options(korvel_warnings INTERFACE -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)

function(korvel_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST;WIN32;WMAIN;STATIC_RUNTIME" "" "SOURCES;LIBRARIES")
  set(kind)
  if(arg_WIN32)
    set(kind WIN32)
  endif()
  add_executable(${target} ${kind} ${arg_SOURCES})
  set(runtime korvel_runtime)
  if(arg_STATIC_RUNTIME)
    set(runtime korvel_static_runtime)
  endif()
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} ${runtime} korvel_win32 korvel_warnings korvel_hardening)
  target_link_options(${target} PRIVATE ${KORVEL_TSAWARE})
  if(arg_WMAIN)
    target_link_options(${target} PRIVATE -municode)
  endif()
  if(arg_TEST)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_TEST_BIN_DIR})
  else()
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_BIN_DIR})
  endif()
endfunction()

# Every library of ours, likewise:
#   korvel_library(target STATIC|SHARED SOURCES src... [PUBLIC lib...] [PRIVATE lib...])
# links, privately, the Win32 API selection, the warnings and the hardening,
# and a DLL the one exception runtime as well (an archive takes the runtime
# of the program it goes into).
function(korvel_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STATIC;SHARED" "" "SOURCES;PUBLIC;PRIVATE")
  set(kind STATIC)
  set(own korvel_win32 korvel_warnings korvel_hardening)
  if(arg_SHARED)
    set(kind SHARED)
    list(APPEND own korvel_runtime)
  endif()
  add_library(${target} ${kind} ${arg_SOURCES})
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE} ${own})
endfunction()
