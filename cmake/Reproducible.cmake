# The same commit gives the same bytes, whatever folder it is built in:
#   no link time in the PE headers;
#   the source and build folders named "." and "build" in debug information
#   and in __FILE__ (the build folder, usually inside the source, last: the
#   last matching map wins);
#   KORVEL_SOURCE_DATE_EPOCH, from SOURCE_DATE_EPOCH at configure time or
#   else the last commit's time: the PE header time that strip, objcopy and
#   the installer's header get (cmake/Ship.cmake, packaging/), the file times
#   in the packages and the signing time. The build itself reads no
#   SOURCE_DATE_EPOCH, so building with or without it gives the same bytes.
# A tree that another builds (standin/amd64) gives the outer tree's folders
# and time.
if(NOT KORVEL_SOURCE_ROOT)
  set(KORVEL_SOURCE_ROOT ${CMAKE_SOURCE_DIR})
endif()
if(NOT KORVEL_BUILD_ROOT)
  set(KORVEL_BUILD_ROOT ${CMAKE_BINARY_DIR})
endif()
add_link_options(-Wl,--no-insert-timestamp)
add_compile_options(
  $<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${KORVEL_SOURCE_ROOT}=.>
  $<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${KORVEL_BUILD_ROOT}=build>)

if(DEFINED KORVEL_SOURCE_DATE_EPOCH)
  return()
endif()
find_package(Git QUIET)
set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(_epoch STREQUAL "" AND GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                  WORKING_DIRECTORY ${KORVEL_SOURCE_ROOT}
                  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _git_result ERROR_QUIET)
  if(NOT _git_result EQUAL 0)
    set(_epoch "")
  endif()
  # A new commit changes the time: configure again when HEAD moves.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                  WORKING_DIRECTORY ${KORVEL_SOURCE_ROOT}
                  OUTPUT_VARIABLE _git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_git_dir AND EXISTS ${_git_dir}/logs/HEAD)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_git_dir}/logs/HEAD)
  endif()
endif()
if(NOT _epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No SOURCE_DATE_EPOCH and no git commit to take the time from: set SOURCE_DATE_EPOCH")
endif()
set(KORVEL_SOURCE_DATE_EPOCH ${_epoch})
