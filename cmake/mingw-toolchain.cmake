# What both toolchain files share: Debian's mingw-w64 for the processor they
# name in KORVEL_MINGW_PROCESSOR (i686 or x86_64), its posix thread model
# (GoogleTest needs std::mutex), and its own sysroot for libraries and
# headers. Stands alone: CMake reads the toolchain files in try-compile trees
# too.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KORVEL_MINGW_PROCESSOR})
set(_korvel_triplet ${KORVEL_MINGW_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER   ${_korvel_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_korvel_triplet}-g++-posix)
set(CMAKE_RC_COMPILER  ${_korvel_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_korvel_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
