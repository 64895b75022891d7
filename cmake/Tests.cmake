# pell_add_gtest(<name> SOURCES ... LIBS ...): a GoogleTest program whose cases
# are registered with CTest one by one (discovered when the tests run).
find_package(GTest REQUIRED)
include(GoogleTest)
function(pell_add_gtest name)
  cmake_parse_arguments(T "" "WORKDIR" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${PELL_WARNINGS})
  if(NOT T_WORKDIR)
    set(T_WORKDIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${T_WORKDIR}
    PROPERTIES ENVIRONMENT "PELL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "PELL_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()
