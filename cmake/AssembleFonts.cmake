cmake_minimum_required(VERSION 3.25)
# cmake -DPKGS=<node_modules/@fontsource> -DOUT=<output dir> -P AssembleFonts.cmake
# Writes the page's font stylesheet, fonts.css, from the font packages' own stylesheets:
# for every family and weight the page uses, the @font-face rules of the latin and
# latin-ext subsets, each pointing at its WOFF2 file beside the stylesheet (the file name
# the program serves it under). The other subsets and the WOFF copies are left out.
include(${CMAKE_CURRENT_LIST_DIR}/VelmoraFontList.cmake)

set(css "/* Work Sans and Sora, SIL Open Font License 1.1 (share/doc/velmora-desktop). */\n")
foreach(face IN LISTS VELMORA_FONT_FACES)
  string(REPLACE ":" ";" parts "${face}")
  list(GET parts 0 package)
  list(GET parts 1 weight)
  set(sheet "${PKGS}/${package}/${weight}.css")
  if(NOT EXISTS "${sheet}")
    message(FATAL_ERROR "The font package ${package} has no ${weight}.css (${sheet})")
  endif()
  file(READ "${sheet}" text)
  foreach(subset IN LISTS VELMORA_FONT_SUBSETS)
    set(name "${package}-${subset}-${weight}-normal")
    # The rule after the comment that names this subset, up to its closing brace.
    string(FIND "${text}" "/* ${name} */" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${sheet} has no rule for ${name}")
    endif()
    string(SUBSTRING "${text}" ${at} -1 rule)
    string(FIND "${rule}" "}" end)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rule}" 0 ${end} rule)
    if(NOT rule MATCHES "font-display: swap;" OR NOT rule MATCHES "unicode-range:")
      message(FATAL_ERROR "The rule for ${name} in ${sheet} is not a swap rule with a unicode range")
    endif()
    string(REGEX REPLACE "src: [^;]*;" "src: url(${name}.woff2) format('woff2');" rule "${rule}")
    if(NOT EXISTS "${PKGS}/${package}/files/${name}.woff2")
      message(FATAL_ERROR "The font file ${name}.woff2 is missing in ${PKGS}/${package}/files")
    endif()
    string(APPEND css "${rule}\n")
  endforeach()
endforeach()

file(MAKE_DIRECTORY "${OUT}")
file(WRITE "${OUT}/fonts.css.tmp" "${css}")
file(RENAME "${OUT}/fonts.css.tmp" "${OUT}/fonts.css")
