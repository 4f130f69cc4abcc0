# The build tree's own 32-bit Wine prefix, made once.
add_custom_command(OUTPUT ${KORVEL_WINEPREFIX}/system.reg
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${KORVEL_WINEPREFIX} WINEARCH=win32 WINEDEBUG=-all wineboot -i
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${KORVEL_WINEPREFIX} wineserver -w
  COMMENT "Creating the Wine prefix")
add_custom_target(wine_prefix ALL DEPENDS ${KORVEL_WINEPREFIX}/system.reg)
