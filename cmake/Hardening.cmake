# Hardening of every user-mode module (the stand-in driver turns the stack
# protector off for itself: kernel mode has no libssp).
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>)
# libssp's archive itself, at the end of every link line, so that no module
# needs libssp-0.dll beside it (-Wl,-Bstatic there would leave the link mode
# changed for the libraries the driver adds after it).
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libssp.a
                OUTPUT_VARIABLE KORVEL_LIBSSP OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${KORVEL_LIBSSP}" OR NOT EXISTS "${KORVEL_LIBSSP}")
  message(FATAL_ERROR "${CMAKE_C_COMPILER} has no libssp.a")
endif()
string(APPEND CMAKE_C_STANDARD_LIBRARIES " \"${KORVEL_LIBSSP}\"")
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " \"${KORVEL_LIBSSP}\"")
# Programs say they are terminal-server aware: korvel_program() gives each
# KORVEL_TSAWARE (a driver image, an executable too, has no use for it).
set(KORVEL_TSAWARE -Wl,--tsaware)
