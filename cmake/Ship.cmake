# What ships, in two install components:
#   product  the console, the library and the runtime DLLs
#   tryout   the stand-in gate driver (i386\korvel.sys, amd64\korvel.sys) and korvelctl
# Nothing else is installed. bin/ holds each shipped file as it ships:
# stripped, its debug information in symbols/ (found through the file's
# .gnu_debuglink), then signed (cmake/Signing.cmake). The packages take the
# files from there unchanged, so they must never be stripped again.

# The COMMAND lists that make `file` what ships: debug information split off
# into <debug dir>/, the file stripped and linked to it, signed, and copied
# into test-bin/<destination>/ for the test programs, which find what they
# drive beside themselves, as a user's folder has it. objcopy and strip are
# the ones for the file's machine.
function(korvel_finish_commands var file name destination debug_dir objcopy strip)
  set(debug ${debug_dir}/${name}.debug)
  korvel_sign_commands(sign ${file})
  # objcopy and strip write the current time into the PE header unless
  # SOURCE_DATE_EPOCH names one: they get the build's.
  set(stamp ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KORVEL_SOURCE_DATE_EPOCH})
  set(${var}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${debug_dir} ${KORVEL_TEST_BIN_DIR}/${destination}
    COMMAND ${stamp} ${objcopy} --only-keep-debug ${file} ${debug}
    COMMAND ${stamp} ${strip} --strip-all ${file}
    COMMAND ${stamp} ${objcopy} --add-gnu-debuglink=${debug} ${file}
    ${sign}
    COMMAND ${CMAKE_COMMAND} -E copy ${file} ${KORVEL_TEST_BIN_DIR}/${destination}/${name}
    PARENT_SCOPE)
endfunction()

# korvel_ship(target COMPONENT product|tryout [DESTINATION dir])
function(korvel_ship target)
  cmake_parse_arguments(PARSE_ARGV 1 _s "" "COMPONENT;DESTINATION" "")
  if(NOT _s_DESTINATION)
    set(_s_DESTINATION .)
  endif()
  install(TARGETS ${target}
    RUNTIME DESTINATION ${_s_DESTINATION} COMPONENT ${_s_COMPONENT}
    LIBRARY DESTINATION ${_s_DESTINATION} COMPONENT ${_s_COMPONENT}
    # The import library is for building against the DLL, not for users.
    ARCHIVE DESTINATION lib COMPONENT devel EXCLUDE_FROM_ALL)
  korvel_finish_commands(commands $<TARGET_FILE:${target}> $<TARGET_FILE_NAME:${target}> ${_s_DESTINATION}
                         ${KORVEL_SYMBOLS_DIR} ${CMAKE_OBJCOPY} ${CMAKE_STRIP})
  add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
  add_dependencies(${target} signing_certificate)
  # Linked, and so finished and signed, again when the certificate changes.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KORVEL_SIGN_DEPENDS})
endfunction()
