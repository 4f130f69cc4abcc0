# Runs the configure-time makensis check on one makensis, in script mode:
#   cmake -DSOURCE=<repo> -DMAKENSIS=<file> -P check_makensis.cmake
include(${SOURCE}/cmake/Makensis.cmake)
korvel_check_makensis("${MAKENSIS}")
message(STATUS "accepted")
