# vexl_add_test(NAME SOURCES... [LIBS libs...])
# One GoogleTest executable. Natively every test case is its own CTest test;
# in the Windows build the whole executable runs once under Wine (a Wine
# process start is too dear to pay per case).
enable_testing()
find_package(GTest REQUIRED)

function(vexl_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    VEXL_BUILD_DIR="${PROJECT_BINARY_DIR}" VEXL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES LABELS "windows;${T_LABELS}" TIMEOUT 900)
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "native;${T_LABELS}" TIMEOUT 600)
  endif()
endfunction()
