# The packages a Windows user downloads, made into packages/ by
# packaging/CMakeLists.txt from the install components:
#   KorvelGUI-<version>-win32.zip         the product, in a folder KorvelGUI\
#   KorvelGUI-<version>-win32-tryout.zip  the stand-in driver and korvelctl,
#                                         in the same folder KorvelGUI\
#   KorvelGUI-<version>-win32-setup.exe   an installer of both into Program
#                                         Files; the try-out is an unticked
#                                         option (/TRYOUT ticks it)
#   KorvelGUI-<version>-win32.msi         the same as a Windows Installer
#                                         package (packaging/msi/), the
#                                         try-out a feature that is off
set(KORVEL_PRODUCT_NAME KorvelGUI)
set(KORVEL_VENDOR Korvel)
set(KORVEL_SYSTEM_NAME win32)
# Add/Remove Programs' "about" and help links, and the signatures' link.
# The product's web pages, for Add/Remove Programs and the signatures. None
# by default: Add/Remove Programs then opens the installed Help.txt.
set(KORVEL_URL_ABOUT "" CACHE STRING "The product's web page (empty: the installed Help.txt)")
set(KORVEL_URL_HELP "" CACHE STRING "The product's help page (empty: the installed Help.txt)")
set(KORVEL_PACKAGE_BASE ${KORVEL_PRODUCT_NAME}-${PROJECT_VERSION}-${KORVEL_SYSTEM_NAME})
set(KORVEL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)
set(KORVEL_PRODUCT_ZIP ${KORVEL_PACKAGE_DIR}/${KORVEL_PACKAGE_BASE}.zip)
set(KORVEL_TRYOUT_ZIP ${KORVEL_PACKAGE_DIR}/${KORVEL_PACKAGE_BASE}-tryout.zip)
set(KORVEL_SETUP_EXE ${KORVEL_PACKAGE_DIR}/${KORVEL_PACKAGE_BASE}-setup.exe)
# The Windows Installer package, and its UpgradeCode: the same for every
# version for ever, as every upgrade finds the installed one by it.
set(KORVEL_MSI ${KORVEL_PACKAGE_DIR}/${KORVEL_PACKAGE_BASE}.msi)
set(KORVEL_MSI_UPGRADE_CODE DBDED167-31D8-4F57-8012-F87EDF886DAB)
# The uninstaller as the installer writes it, kept for the suite's checks.
set(KORVEL_UNINSTALLER_COPY ${CMAKE_BINARY_DIR}/packaging/Uninstall.exe)
# run.sh and screenshots.sh install this very installer, not any left from an older version.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/installer-path CONTENT "${KORVEL_SETUP_EXE}\n")

# makensis must be one that builds a safe uninstaller (Makensis.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/Makensis.cmake)
