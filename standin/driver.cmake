# The stand-in gate driver's image, for whichever toolchain the tree has: the
# same sources and flags, into <output_dir>/korvel.sys. Read by the main tree
# (i386) and by standin/amd64 (amd64).
#
# A plain image, not -shared: a driver carries no IMAGE_FILE_DLL flag, and
# Wine chooses the 32- or 64-bit winedevice only for an image without it.
# Kernel mode: no C runtime, nothing imported but ntoskrnl and hal.
set(KORVEL_STANDIN_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(KORVEL_COMMON_DIR ${CMAKE_CURRENT_LIST_DIR}/../common ABSOLUTE)

function(korvel_stand_in_driver target output_dir)
  set(src ${KORVEL_STANDIN_DIR})
  add_executable(${target}
    ${src}/driver.c ${src}/gate_device.c ${src}/control_device.c ${src}/shared_state.c ${src}/pended.c
    ${src}/csq.c)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME korvel SUFFIX ".sys"
    RUNTIME_OUTPUT_DIRECTORY ${output_dir})
  target_include_directories(${target} PRIVATE ${src} ${KORVEL_COMMON_DIR})
  target_include_directories(${target} SYSTEM PRIVATE ${CMAKE_FIND_ROOT_PATH}/include/ddk)
  target_compile_options(${target} PRIVATE -fno-stack-protector)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # x86 unwinds without tables in kernel mode.
    target_compile_options(${target} PRIVATE -fno-asynchronous-unwind-tables)
    set(entry _DriverEntry@8)
    set(base -Wl,--image-base,0x10000)
  else()
    # x64 keeps its unwind tables (.pdata, .xdata): the kernel's stack walks need them.
    set(entry DriverEntry)
    set(base)
  endif()
  target_link_options(${target} PRIVATE
    -nostdlib -Wl,--subsystem,native -Wl,--entry,${entry} -Wl,--dynamicbase ${base})
  # libgcc only for 64-bit division on x86; it is code, not an import.
  target_link_libraries(${target} PRIVATE ntoskrnl hal gcc)
  target_link_libraries(${target} PRIVATE korvel_warnings)
  korvel_version_resource(${target} DRIVER DESCRIPTION "Stand-in gate driver, for trying the console")
endfunction()
