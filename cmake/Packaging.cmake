# The packages a Windows user downloads, made by CPack into packages/:
#   KorvelGUI-<version>-win32.zip         the product
#   KorvelGUI-<version>-win32-tryout.zip  the stand-in driver and korvelctl
#   KorvelGUI-<version>-win32-setup.exe   an installer of both into Program
#                                         Files; the try-out is an unticked
#                                         option (/TRYOUT ticks it)
set(CPACK_PACKAGE_NAME KorvelGUI)
set(CPACK_PACKAGE_VENDOR Korvel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Operator console of the process gate")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win32)
set(KORVEL_PACKAGE_BASE ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(KORVEL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)
set(KORVEL_PRODUCT_ZIP ${KORVEL_PACKAGE_DIR}/${KORVEL_PACKAGE_BASE}.zip)
set(KORVEL_TRYOUT_ZIP ${KORVEL_PACKAGE_DIR}/${KORVEL_PACKAGE_BASE}-tryout.zip)
set(KORVEL_SETUP_EXE ${KORVEL_PACKAGE_DIR}/${KORVEL_PACKAGE_BASE}-setup.exe)
# run.sh and screenshots.sh install this very installer, not any left from an older version.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/installer-path CONTENT "${KORVEL_SETUP_EXE}\n")

set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_OUTPUT_FILE_PREFIX ${KORVEL_PACKAGE_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL product tryout)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/per-generator.cmake)

# One ZIP per component; unpacked into one folder they make the try-out set.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_PRODUCT_FILE_NAME ${KORVEL_PACKAGE_BASE})
set(CPACK_ARCHIVE_TRYOUT_FILE_NAME ${KORVEL_PACKAGE_BASE}-tryout)

set(CPACK_PACKAGE_INSTALL_DIRECTORY KorvelGUI)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY KorvelGUI)
set(CPACK_PACKAGE_EXECUTABLES KorvelGUI KorvelGUI)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_PACKAGE_NAME KorvelGUI)
set(CPACK_NSIS_DISPLAY_NAME KorvelGUI)
set(CPACK_NSIS_INSTALLED_ICON_NAME KorvelGUI.exe)
set(CPACK_NSIS_UNINSTALL_NAME Uninstall)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# Before any file is removed: the driver service goes, or nothing does
# (packaging/service-step.nsh).
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "!include \\\"${PROJECT_SOURCE_DIR}/packaging/remove-service.nsh\\\"")

# CPack's own installer script, with these additions: a version resource
# (packaging/version.nsh), the driver service step at the start of the
# uninstaller (packaging/service-step.nsh), the removal of the empty vendor
# key, and at the end of .onInit the command-line options of
# packaging/options.nsh.
set(_nsis_template ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in)
file(READ ${_nsis_template} _nsis)
function(korvel_nsis_replace match replacement)
  string(FIND "${_nsis}" "${match}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${_nsis_template}: \"${match}\" was not found")
  endif()
  string(REPLACE "${match}" "${replacement}" _nsis "${_nsis}")
  set(_nsis "${_nsis}" PARENT_SCOPE)
endfunction()
korvel_nsis_replace("RequestExecutionLevel admin\n"
  "RequestExecutionLevel admin\n!include \"${PROJECT_SOURCE_DIR}/packaging/version.nsh\"\n")
korvel_nsis_replace("Function un.onInit\n"
  "!include \"${PROJECT_SOURCE_DIR}/packaging/service-step.nsh\"\nFunction un.onInit\n  Call un.KorvelServiceStep\n")
# CPack's uninstaller leaves the empty vendor key behind.
korvel_nsis_replace("  DeleteRegKey /ifempty SHCTX \"Software\\@CPACK_PACKAGE_VENDOR@\\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@\"\n"
  "  DeleteRegKey /ifempty SHCTX \"Software\\@CPACK_PACKAGE_VENDOR@\\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@\"\n  DeleteRegKey /ifempty SHCTX \"Software\\@CPACK_PACKAGE_VENDOR@\"\n")
korvel_nsis_replace("  noOptionsPage:\nFunctionEnd\n"
  "  noOptionsPage:\n  Call KorvelOptions\nFunctionEnd\n!include \"${PROJECT_SOURCE_DIR}/packaging/options.nsh\"\n")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/nsis/NSIS.template.in "${_nsis}")
set(CPACK_MODULE_PATH ${CMAKE_BINARY_DIR}/packaging/nsis)

include(CPack)

cpack_add_component(product
  DISPLAY_NAME "KorvelGUI"
  DESCRIPTION "The operator console and its library."
  REQUIRED)
cpack_add_component(tryout
  DISPLAY_NAME "Try-out: stand-in gate driver"
  DESCRIPTION "A stand-in for the gate driver, in the place of the real one, and its control tool korvelctl. Any administrator can queue made-up processes through it: for trying the console, never for protecting a machine."
  DISABLED)
