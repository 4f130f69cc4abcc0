# Cross-build for 64-bit Windows with Debian's mingw-w64: only the amd64
# stand-in driver (standin/amd64), which the main tree builds with it.
set(KORVEL_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake)
