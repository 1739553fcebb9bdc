# End-to-end tests: one `node --test` file driving the real velmora-desktop under Xvfb
# through WebKitWebDriver (the client in tests/e2e/lib).
#
#   velmora_e2e_test(NAME e2e_x FILE x.test.mjs [SERVICE] [SCREENSHOTS] [RUN_SERIAL]
#                    [TIMEOUT seconds] [ENVIRONMENT K=V ...] [WORKING_DIRECTORY dir]
#                    [WRAPPER command words ...])
#
# FILE is relative to the calling folder. Every test is labelled "e2e", holds the display
# lock and gets VELMORA_DESKTOP_BIN. SERVICE: the test also starts the local service
# (VELMORA_DEVSERVICE_BIN) and uses the session's secret store (label "session"), and its
# files run one at a time (--test-concurrency=1). SCREENSHOTS: VELMORA_SCREENSHOT_DIR is
# ${PROJECT_BINARY_DIR}/artifacts/screenshots, kept for review. RUN_SERIAL: no other test
# runs beside it. WRAPPER: the words run node (for example a session of the test's own).
# TIMEOUT defaults to 180 seconds. Without node, WebKitWebDriver or the
# programs the test starts, no test is registered.
find_program(NODE_EXECUTABLE node)
find_program(WEBKIT_WEBDRIVER WebKitWebDriver)

function(velmora_e2e_test)
  cmake_parse_arguments(T "SERVICE;SCREENSHOTS;RUN_SERIAL" "NAME;FILE;TIMEOUT;WORKING_DIRECTORY" "ENVIRONMENT;WRAPPER" ${ARGN})
  if(NOT T_NAME OR NOT T_FILE OR T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_e2e_test: NAME and FILE are required; unknown arguments: ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT NODE_EXECUTABLE OR NOT WEBKIT_WEBDRIVER OR NOT TARGET velmora-desktop)
    return()
  endif()
  if(T_SERVICE AND NOT TARGET velmora-devservice)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()

  set(args --test --test-reporter=spec)
  set(labels e2e)
  set(env "VELMORA_DESKTOP_BIN=$<TARGET_FILE:velmora-desktop>")
  if(T_SERVICE)
    list(APPEND args --test-concurrency=1)
    list(APPEND labels session)
    list(APPEND env "VELMORA_DEVSERVICE_BIN=$<TARGET_FILE:velmora-devservice>")
  endif()
  if(T_SCREENSHOTS)
    list(APPEND env "VELMORA_SCREENSHOT_DIR=${PROJECT_BINARY_DIR}/artifacts/screenshots")
  endif()
  list(APPEND env ${T_ENVIRONMENT})
  set(where)
  if(T_WORKING_DIRECTORY)
    set(where WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  endif()

  add_test(NAME ${T_NAME}
    COMMAND ${T_WRAPPER} ${NODE_EXECUTABLE} ${args} ${CMAKE_CURRENT_SOURCE_DIR}/${T_FILE}
    ${where})
  # Quoted: LABELS and ENVIRONMENT are lists, each one property value.
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "${labels}" RESOURCE_LOCK display TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_RUN_SERIAL)
    set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
