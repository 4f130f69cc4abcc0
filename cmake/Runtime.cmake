# One exception runtime for the whole process: libgcc is shared so that an
# exception thrown in the exe can be caught in the DLL. libstdc++ stays static.
set(KORVEL_RUNTIME_LINK -shared-libgcc -static-libstdc++)

find_file(KORVEL_LIBGCC_DLL libgcc_s_dw2-1.dll
  PATHS /usr/lib/gcc/i686-w64-mingw32/12-posix NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_file(KORVEL_WINPTHREAD_DLL libwinpthread-1.dll
  PATHS /usr/i686-w64-mingw32/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

add_custom_target(runtime_dlls ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_BIN_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KORVEL_LIBGCC_DLL} ${KORVEL_WINPTHREAD_DLL} ${KORVEL_BIN_DIR}
  COMMENT "Copying the runtime DLLs beside the binaries")

# A user-mode module of ours: shared runtime, runtime DLLs beside it.
function(korvel_module target)
  target_link_options(${target} PRIVATE ${KORVEL_RUNTIME_LINK})
  add_dependencies(${target} runtime_dlls)
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endfunction()
