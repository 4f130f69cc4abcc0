# What ships, in two install components:
#   product  the console, the library and the runtime DLLs
#   tryout   the stand-in gate driver (i386\korvel.sys) and korvelctl
# Nothing else is installed. bin/ holds each shipped file as it ships:
# stripped, its debug information in symbols/ (found through the file's
# .gnu_debuglink), then signed (cmake/Signing.cmake). The packages take the
# files from there unchanged, so they must never be stripped again.

# The COMMAND lists that make `file` what ships: debug information split off
# into symbols/, the file stripped and linked to it, signed, and copied into
# test-bin/<destination>/ for the test programs, which find what they drive
# beside themselves, as a user's folder has it.
function(korvel_finish_commands var file name destination)
  set(debug ${KORVEL_SYMBOLS_DIR}/${name}.debug)
  korvel_sign_commands(sign ${file})
  set(${var}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_SYMBOLS_DIR} ${KORVEL_TEST_BIN_DIR}/${destination}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${debug}
    COMMAND ${CMAKE_STRIP} --strip-all ${file}
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${debug} ${file}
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
  korvel_finish_commands(commands $<TARGET_FILE:${target}> $<TARGET_FILE_NAME:${target}> ${_s_DESTINATION})
  add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
  add_dependencies(${target} signing_certificate)
endfunction()

# korvel_ship_file(<built file> TARGET <target that makes it> COMPONENT c
#                  [DESTINATION dir]): a shipped file that another build
# makes (an ExternalProject, say) into bin/<dir>/; finished as korvel_ship()
# finishes a target's file, after <target>.
function(korvel_ship_file file)
  cmake_parse_arguments(PARSE_ARGV 1 _s "" "TARGET;COMPONENT;DESTINATION" "")
  if(NOT _s_DESTINATION)
    set(_s_DESTINATION .)
  endif()
  get_filename_component(name ${file} NAME)
  install(FILES ${file} DESTINATION ${_s_DESTINATION} COMPONENT ${_s_COMPONENT})
  korvel_finish_commands(commands ${file} ${name} ${_s_DESTINATION})
  add_custom_command(TARGET ${_s_TARGET} POST_BUILD ${commands} VERBATIM)
  add_dependencies(${_s_TARGET} signing_certificate)
endfunction()
