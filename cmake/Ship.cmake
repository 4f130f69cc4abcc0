# What ships, in two install components:
#   product  the console, the library and the runtime DLLs
#   tryout   the stand-in gate driver (i386\korvel.sys, amd64\korvel.sys) and korvelctl
# Nothing else is installed. Shipped files are stripped when installed
# (cmake --install --strip, and CPack); their debug information stays in
# symbols/ in the build tree, found through each file's .gnu_debuglink.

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
  set(debug ${KORVEL_SYMBOLS_DIR}/$<TARGET_FILE_NAME:${target}>.debug)
  # The test programs find what they drive beside themselves, as a user's
  # folder has it.
  set(copy ${KORVEL_TEST_BIN_DIR}/${_s_DESTINATION}/$<TARGET_FILE_NAME:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_SYMBOLS_DIR} ${KORVEL_TEST_BIN_DIR}/${_s_DESTINATION}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${debug} $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${copy}
    VERBATIM)
endfunction()
