# korvel_hardening, an interface target for our user-mode modules
# (korvel_program() and korvel_library() link it): the strong stack
# protector. Kernel mode has no libssp, so the stand-in driver does without.
# libssp's archive itself is linked, after whatever uses it, so that no
# module needs libssp-0.dll beside it.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libssp.a
                OUTPUT_VARIABLE KORVEL_LIBSSP OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${KORVEL_LIBSSP}" OR NOT EXISTS "${KORVEL_LIBSSP}")
  message(FATAL_ERROR "${CMAKE_C_COMPILER} has no libssp.a")
endif()
add_library(korvel_hardening INTERFACE)
target_compile_options(korvel_hardening INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>)
target_link_libraries(korvel_hardening INTERFACE "${KORVEL_LIBSSP}")
# Programs say they are terminal-server aware: korvel_program() gives each
# KORVEL_TSAWARE (a driver image, an executable too, has no use for it).
set(KORVEL_TSAWARE -Wl,--tsaware)
