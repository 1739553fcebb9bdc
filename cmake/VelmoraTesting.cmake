# Test helpers shared by every layer.
#
#   velmora_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS unit] [ENVIRONMENT K=V ...]
#                 [RUN_WITH wrapper])
#
# builds one GoogleTest program and registers each of its test cases with ctest, labelled
# (default label "unit"), so `ctest -L unit` runs one layer. Tests that need the session bus,
# the keyring or a display get the label "session"; scripts/test provides those.
# RUN_WITH names a program each test case runs under (`wrapper PROGRAM ARGS...`), for example
# one that gives the case a keyring of its own.
include(GoogleTest)

# Builds every unit-test program (the sanitizer pass builds only this).
add_custom_target(unit_tests)

function(velmora_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;RUN_WITH" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if("unit" IN_LIST T_LABELS)
    add_dependencies(unit_tests ${name})
  endif()
  # The discovery reads the wrapper when it is declared, so it is set before.
  if(T_RUN_WITH)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${T_RUN_WITH}")
  endif()
  # Labels and environment are applied after discovery by a small include file of our
  # own: gtest_discover_tests flattens list-valued PROPERTIES, which would split
  # "unit;session" or several ENVIRONMENT entries into separate words.
  gtest_discover_tests(${name}
    TEST_LIST ${name}_cases
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(GENERATE OUTPUT "${props}" CONTENT
"foreach(case IN LISTS ${name}_cases)
  set_tests_properties(\"\${case}\" PROPERTIES LABELS [==[${T_LABELS}]==] ENVIRONMENT [==[${T_ENVIRONMENT}]==])
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
endfunction()
