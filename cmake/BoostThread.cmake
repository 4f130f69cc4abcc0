# Boost headers are Debian's; Boost.Thread is built here from the sources of
# Debian's boost1.81 source package, since Debian has no mingw build of it.
set(KORVEL_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${KORVEL_BOOST_INCLUDE}/boost)
  # Only "boost" may be visible to mingw: /usr/include holds glibc's headers.
  file(MAKE_DIRECTORY ${KORVEL_BOOST_INCLUDE})
  file(CREATE_LINK /usr/include/boost ${KORVEL_BOOST_INCLUDE}/boost SYMBOLIC)
endif()

set(BOOST_THREAD_SOURCE_DIR ${CMAKE_BINARY_DIR}/_deps/boost-thread CACHE PATH "Unpacked boost1.81 thread sources")
if(NOT EXISTS ${BOOST_THREAD_SOURCE_DIR}/libs/thread/src/win32/thread.cpp)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-boost-thread.sh ${BOOST_THREAD_SOURCE_DIR}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Could not fetch the Boost.Thread sources")
  endif()
endif()

set(_bt ${BOOST_THREAD_SOURCE_DIR}/libs/thread/src)
add_library(boost_thread STATIC
  ${_bt}/win32/thread.cpp ${_bt}/win32/thread_primitives.cpp ${_bt}/win32/tss_pe.cpp ${_bt}/future.cpp)
target_include_directories(boost_thread SYSTEM PUBLIC ${KORVEL_BOOST_INCLUDE})
target_compile_definitions(boost_thread
  PRIVATE BOOST_THREAD_BUILD_LIB
  PUBLIC BOOST_THREAD_USE_LIB BOOST_ALL_NO_LIB)
target_compile_options(boost_thread PRIVATE -w)
