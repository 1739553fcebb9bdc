# Install rules: `cmake --install <build> [--prefix P]` puts the program in bin/, the sync
# agent beside it (where the program looks for it), the desktop entry in
# share/applications/, the AppStream metainfo in share/metainfo/, the manual pages in
# share/man/man1/, the icon in the hicolor theme sizes and in the program's resource
# directory (lib/velmora-desktop/icons/icon.png, where notifications find it), and the
# licence of the fonts compiled into the program in share/doc/velmora-desktop/.
#
# The resource directory is lib/velmora-desktop whatever the platform's library folder
# is called (lib64, lib/x86_64-linux-gnu): the program looks for it at
# {its own folder}/../lib/velmora-desktop.
set(velmora_resource_dir lib/velmora-desktop)

install(TARGETS velmora-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The sync agent's resource folder. The agent's own build (with its folder) installs the
# agent beside the program and its files into this folder; nothing here depends on it.
install(DIRECTORY DESTINATION ${velmora_resource_dir}/sidecar)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora-desktop.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/velmora-desktop.1 ${PROJECT_SOURCE_DIR}/packaging/man/velmora-sync.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The metainfo file is named after the application identifier the program itself carries.
file(STRINGS ${PROJECT_SOURCE_DIR}/app/shell/context.hpp velmora_id_line REGEX "kIdentifier = \"[^\"]+\"")
string(REGEX REPLACE ".*kIdentifier = \"([^\"]+)\".*" "\\1" VELMORA_APP_ID "${velmora_id_line}")
if(NOT VELMORA_APP_ID MATCHES "^[A-Za-z0-9_.-]+$")
  message(FATAL_ERROR "The application identifier was not found in app/shell/context.hpp")
endif()
set(VELMORA_APP_ID ${VELMORA_APP_ID} PARENT_SCOPE)
configure_file(${PROJECT_SOURCE_DIR}/packaging/metainfo.xml.in
  ${PROJECT_BINARY_DIR}/packaging/${VELMORA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${VELMORA_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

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
