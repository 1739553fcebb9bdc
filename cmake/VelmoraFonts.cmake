# The page's web fonts, embedded into the program like the page: the font stylesheet
# ${PAGE_OUT_DIR}/fonts/fonts.css (written by AssembleFonts.cmake from the font packages,
# part of the page_assets target) and the WOFF2 file of every face. app/CMakeLists.txt
# compresses them into a generated source that defines velmora::shell::embedded_fonts()
# from VELMORA_FONT_EMBED_ARGS (key=file pairs) and VELMORA_FONT_FILES.
# The packages come from npm through fonts/package-lock.json (scripts/setup runs npm ci
# there); without them, or with other versions, the configure step stops and says so.
include(${CMAKE_CURRENT_LIST_DIR}/VelmoraFontList.cmake)
set(velmora_font_pkgs ${PROJECT_SOURCE_DIR}/fonts/node_modules/@fontsource)
foreach(package IN LISTS VELMORA_FONT_PACKAGES)
  set(manifest ${velmora_font_pkgs}/${package}/package.json)
  set(version "")
  if(EXISTS ${manifest})
    file(READ ${manifest} text)
    string(REGEX MATCH "\"version\": *\"([^\"]*)\"" _ "${text}")
    set(version "${CMAKE_MATCH_1}")
  endif()
  if(NOT version STREQUAL VELMORA_FONT_VERSION)
    if(version STREQUAL "")
      set(found "is not installed")
    else()
      set(found "is version ${version}")
    endif()
    message(FATAL_ERROR "The page's font package @fontsource/${package} ${found} in fonts/node_modules "
      "(${VELMORA_FONT_VERSION} is needed). Run scripts/setup, or `npm ci` in fonts/.")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
endforeach()

set(velmora_fonts_out ${PAGE_OUT_DIR}/fonts)
set(font_sheets "")
set(font_args /fonts/fonts.css=${velmora_fonts_out}/fonts.css)
set(font_files "")
foreach(face IN LISTS VELMORA_FONT_FACES)
  string(REPLACE ":" ";" parts "${face}")
  list(GET parts 0 package)
  list(GET parts 1 weight)
  list(APPEND font_sheets ${velmora_font_pkgs}/${package}/${weight}.css)
  foreach(subset IN LISTS VELMORA_FONT_SUBSETS)
    set(name ${package}-${subset}-${weight}-normal.woff2)
    list(APPEND font_files ${velmora_font_pkgs}/${package}/files/${name})
    list(APPEND font_args /fonts/${name}=${velmora_font_pkgs}/${package}/files/${name})
  endforeach()
endforeach()
add_custom_command(
  OUTPUT ${velmora_fonts_out}/fonts.css
  COMMAND ${CMAKE_COMMAND} -DPKGS=${velmora_font_pkgs} -DOUT=${velmora_fonts_out}
          -P ${PROJECT_SOURCE_DIR}/cmake/AssembleFonts.cmake
  DEPENDS ${font_sheets} ${font_files} ${PROJECT_SOURCE_DIR}/cmake/AssembleFonts.cmake
          ${PROJECT_SOURCE_DIR}/cmake/VelmoraFontList.cmake
  COMMENT "Assembling the font stylesheet"
  VERBATIM)
set(VELMORA_FONT_STYLESHEET ${velmora_fonts_out}/fonts.css CACHE INTERNAL "the assembled font stylesheet")
set(VELMORA_FONT_EMBED_ARGS ${font_args} CACHE INTERNAL "key=file of every embedded font file")
set(VELMORA_FONT_FILES ${font_files} CACHE INTERNAL "the embedded font faces")

