cmake_minimum_required(VERSION 3.25)
# cmake -DSRC=<src dir> -DOUT=<output dir> -P AssemblePage.cmake
# Joins the page sources listed in src/page.cmake into index.html and main.js.
# The window reads both before the page's first statement runs, so what only a reader of the
# sources needs is left out: comment-only lines of the scripts become empty lines (every
# statement keeps its line and column, for stack traces and the linter), comments of the
# stylesheets go, and lines of the document lose their indentation (no element of the
# document holds preformatted text of its own).
include(${SRC}/page.cmake)

set(css "")
foreach(f IN LISTS PAGE_CSS)
  file(READ "${SRC}/${f}" part)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" part "${part}")
  string(APPEND css "/* ${f} */\n${part}\n")
endforeach()

file(READ "${SRC}/${PAGE_HTML}" html)
string(FIND "${html}" "/*@PAGE_CSS@*/" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE_HTML} has no /*@PAGE_CSS@*/ marker inside its <style>")
endif()
string(REPLACE "/*@PAGE_CSS@*/" "${css}" html "${html}")
string(REGEX REPLACE "\n[ \t]+" "\n" html "${html}")

set(js "'use strict';\n")
foreach(f IN LISTS PAGE_JS)
  file(READ "${SRC}/${f}" part)
  string(REGEX REPLACE "\n[ \t]*//[^\n]*" "\n" part "\n${part}")
  string(SUBSTRING "${part}" 1 -1 part)
  string(APPEND js "// ---- ${f}\n${part}\n")
endforeach()

file(MAKE_DIRECTORY "${OUT}")
# Write through temporary files so a failed run never leaves a half page behind.
file(WRITE "${OUT}/index.html.tmp" "${html}")
file(WRITE "${OUT}/main.js.tmp" "${js}")
file(RENAME "${OUT}/index.html.tmp" "${OUT}/index.html")
file(RENAME "${OUT}/main.js.tmp" "${OUT}/main.js")
