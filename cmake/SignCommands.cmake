# korvel_sign_commands(<var> <file>...): COMMAND lists that sign each file in
# place (none when KORVEL_SIGN is off), for add_custom_command() and
# ExternalProject steps. KORVEL_SIGN and KORVEL_SIGN_COMMAND come from
# cmake/Signing.cmake, or from its settings.cmake in another tree.
function(korvel_sign_commands var)
  set(commands)
  if(KORVEL_SIGN)
    foreach(file ${ARGN})
      list(APPEND commands
        COMMAND ${CMAKE_COMMAND} -E rm -f ${file}.signed
        COMMAND ${KORVEL_SIGN_COMMAND} -in ${file} -out ${file}.signed
        COMMAND ${CMAKE_COMMAND} -E rename ${file}.signed ${file})
    endforeach()
  endif()
  set(${var} ${commands} PARENT_SCOPE)
endfunction()
