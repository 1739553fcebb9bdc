# Install rules: `cmake --install <build> [--prefix P]` puts the program in bin/, the sync
# agent beside it (where the program looks for it), the desktop entry in
# share/applications/, the icon in the hicolor theme sizes and in the program's resource
# directory (lib/velmora-desktop/icons/icon.png, where notifications find it), and the
# licence of the fonts compiled into the program in share/doc/velmora-desktop/.
set(velmora_resource_dir ${CMAKE_INSTALL_LIBDIR}/velmora-desktop)

install(TARGETS velmora-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The sync agent's resource folder. The agent's own build (with its folder) installs the
# agent beside the program and its files into this folder; nothing here depends on it.
install(DIRECTORY DESTINATION ${velmora_resource_dir}/sidecar)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora-desktop.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

foreach(size 32 128)
  if(EXISTS ${PROJECT_SOURCE_DIR}/icons/${size}x${size}.png)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${size}x${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME velmora-desktop.png)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps RENAME velmora-desktop.png)
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.png DESTINATION ${velmora_resource_dir}/icons)

# The licence of the page's fonts (Work Sans and Sora, SIL Open Font License 1.1), which
# the program carries compiled in: one text per family, with its copyright line.
include(${PROJECT_SOURCE_DIR}/cmake/VelmoraFontList.cmake)
set(velmora_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/velmora-desktop)
foreach(package IN LISTS VELMORA_FONT_PACKAGES)
  install(FILES ${PROJECT_SOURCE_DIR}/fonts/node_modules/@fontsource/${package}/LICENSE
    DESTINATION ${velmora_doc_dir} RENAME OFL-${package}.txt)
endforeach()
