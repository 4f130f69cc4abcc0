# Boost headers are Debian's; Boost.Thread is built here from the sources of
# Debian's boost1.81 source package, since Debian has no mingw build of it.
set(KORVEL_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${KORVEL_BOOST_INCLUDE}/boost)
  # Only "boost" may be visible to mingw: /usr/include holds glibc's headers.
  file(MAKE_DIRECTORY ${KORVEL_BOOST_INCLUDE})
  file(CREATE_LINK /usr/include/boost ${KORVEL_BOOST_INCLUDE}/boost SYMBOLIC)
endif()

# Configuring never downloads or installs: the tarball comes from the set-up
# (scripts/fetch-boost-thread.sh, run by scripts/setup-debian.sh).
set(_boost_tarball_name boost1.81_1.81.0.orig.tar.xz)
set(_boost_tarball_sha256 449afecf5ef98edc0a46826cde6af98d1fb95c2e92962fa8c9e3eb1e8a2928ec)
if(DEFINED ENV{KORVEL_CACHE_DIR})
  set(_boost_cache $ENV{KORVEL_CACHE_DIR})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_boost_cache $ENV{XDG_CACHE_HOME}/korvel)
else()
  set(_boost_cache $ENV{HOME}/.cache/korvel)
endif()
set(BOOST_THREAD_TARBALL ${_boost_cache}/${_boost_tarball_name} CACHE FILEPATH "Debian's boost1.81 source tarball")
set(BOOST_THREAD_SOURCE_DIR ${CMAKE_BINARY_DIR}/_deps/boost-thread CACHE PATH "Unpacked boost1.81 thread sources")
if(NOT EXISTS ${BOOST_THREAD_SOURCE_DIR}/libs/thread/src/win32/thread.cpp)
  if(NOT EXISTS ${BOOST_THREAD_TARBALL})
    message(FATAL_ERROR "Boost.Thread's sources are missing: ${BOOST_THREAD_TARBALL} does not exist. "
      "Run scripts/fetch-boost-thread.sh (scripts/setup-debian.sh runs it), or give "
      "-DBOOST_THREAD_TARBALL=<path of ${_boost_tarball_name}> or "
      "-DBOOST_THREAD_SOURCE_DIR=<a folder holding libs/thread/src>.")
  endif()
  file(SHA256 ${BOOST_THREAD_TARBALL} _boost_sha256)
  if(NOT _boost_sha256 STREQUAL _boost_tarball_sha256)
    message(FATAL_ERROR "${BOOST_THREAD_TARBALL} does not have the expected SHA-256; "
      "remove it and run scripts/fetch-boost-thread.sh again.")
  endif()
  set(_boost_unpack ${CMAKE_BINARY_DIR}/_deps/boost-unpack)
  file(REMOVE_RECURSE ${_boost_unpack} ${BOOST_THREAD_SOURCE_DIR})
  file(ARCHIVE_EXTRACT INPUT ${BOOST_THREAD_TARBALL} DESTINATION ${_boost_unpack}
       PATTERNS "boost*/libs/thread/src/*")
  file(GLOB _boost_top LIST_DIRECTORIES true ${_boost_unpack}/boost*)
  file(RENAME ${_boost_top} ${BOOST_THREAD_SOURCE_DIR})
  file(REMOVE_RECURSE ${_boost_unpack})
endif()

set(_bt ${BOOST_THREAD_SOURCE_DIR}/libs/thread/src)
add_library(boost_thread STATIC
  ${_bt}/win32/thread.cpp ${_bt}/win32/thread_primitives.cpp ${_bt}/win32/tss_pe.cpp ${_bt}/future.cpp)
target_include_directories(boost_thread SYSTEM PUBLIC ${KORVEL_BOOST_INCLUDE})
target_compile_definitions(boost_thread
  PRIVATE BOOST_THREAD_BUILD_LIB
  PUBLIC BOOST_THREAD_USE_LIB BOOST_ALL_NO_LIB)
target_compile_options(boost_thread PRIVATE -w)
# It goes into ostrel.dll, hardened as our own code is.
target_link_libraries(boost_thread PRIVATE korvel_hardening)
