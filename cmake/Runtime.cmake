# Usage requirements of our user-mode modules, as interface targets:
#   korvel_win32           the Windows API selection (wide, lean, Windows 7)
#   korvel_runtime         one exception runtime for the whole process, and
#                          its DLLs beside the program
#   korvel_static_runtime  the whole runtime linked in, for a program that
#                          takes no exception across a module boundary and
#                          so needs no DLL beside it
add_library(korvel_win32 INTERFACE)
target_compile_definitions(korvel_win32 INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

# libgcc is shared so that an exception thrown in the exe can be caught in the
# DLL; libstdc++ stays static.
add_library(korvel_runtime INTERFACE)
target_link_options(korvel_runtime INTERFACE -shared-libgcc -static-libstdc++)

add_library(korvel_static_runtime INTERFACE)
target_link_options(korvel_static_runtime INTERFACE -static)

# The compiler knows where its own runtime lies.
function(korvel_runtime_dll var name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know ${name}")
  endif()
  get_filename_component(path "${path}" REALPATH)
  set(${var} "${path}" PARENT_SCOPE)
endfunction()
korvel_runtime_dll(KORVEL_LIBGCC_DLL libgcc_s_dw2-1.dll)
korvel_runtime_dll(KORVEL_WINPTHREAD_DLL libwinpthread-1.dll)
set(KORVEL_RUNTIME_DLLS ${KORVEL_LIBGCC_DLL} ${KORVEL_WINPTHREAD_DLL})

# Copied beside the programs and finished as our own shipped files are
# (korvel_ship()).
set(_copies)
foreach(dll ${KORVEL_RUNTIME_DLLS})
  get_filename_component(name ${dll} NAME)
  korvel_finish_commands(finish ${KORVEL_BIN_DIR}/${name} ${name} . ${KORVEL_SYMBOLS_DIR} ${CMAKE_OBJCOPY} ${CMAKE_STRIP})
  add_custom_command(OUTPUT ${KORVEL_BIN_DIR}/${name} ${KORVEL_SYMBOLS_DIR}/${name}.debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_BIN_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${dll} ${KORVEL_BIN_DIR}/${name}
    ${finish}
    DEPENDS ${dll} ${KORVEL_SIGN_DEPENDS}
    COMMENT "Copying ${name} beside the programs"
    VERBATIM)
  list(APPEND _copies ${KORVEL_BIN_DIR}/${name})
  install(FILES ${KORVEL_BIN_DIR}/${name} DESTINATION . COMPONENT product)
endforeach()
set(KORVEL_RUNTIME_COPIES ${_copies})
add_custom_target(runtime_dlls ALL DEPENDS ${_copies})
add_dependencies(runtime_dlls signing_certificate)
add_dependencies(korvel_runtime runtime_dlls)
