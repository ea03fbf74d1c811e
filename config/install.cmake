# What a Linux desktop expects beside the host binary (installed with its target): a desktop
# entry and the icons in the hicolor theme, named after the application identifier.
include(GNUInstallDirs)
set(_qi_icons ${PROJECT_SOURCE_DIR}/config/icons)
install(FILES ${PROJECT_SOURCE_DIR}/config/com.quorai.code.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_qi_icons}/32x32.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME com.quorai.code.png)
install(FILES ${_qi_icons}/128x128.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME com.quorai.code.png)
install(FILES ${_qi_icons}/128x128@2x.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME com.quorai.code.png)
# The AppStream data software centres show; the release entry carries the project's version.
configure_file(${PROJECT_SOURCE_DIR}/config/com.quorai.code.metainfo.xml.in
  ${PROJECT_BINARY_DIR}/com.quorai.code.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/com.quorai.code.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
