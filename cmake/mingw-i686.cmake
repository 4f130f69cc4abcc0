# Cross-build for 32-bit Windows with Debian's mingw-w64: the whole tree.
set(KORVEL_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake)
