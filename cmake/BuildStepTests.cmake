# Tests of the build's own steps: building and embedding the page stop with a
# clear message instead of leaving a pellapp without its page.
set(dir ${CMAKE_BINARY_DIR}/build_step_tests)
file(MAKE_DIRECTORY ${dir}/page_without_packages/dist)

add_test(NAME build_steps.embedding_refuses_an_empty_page
  COMMAND ${CMAKE_COMMAND} -DEMBED_OUT=${dir}/embedded.cpp -DEMBED_DIRS=
    -DEMBED_BUILT=page=${dir}/page_without_packages/dist -P ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake)
add_test(NAME build_steps.page_build_asks_for_setup_without_packages
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${dir}/page_without_packages -DNPM=${CMAKE_COMMAND}
    -P ${CMAKE_SOURCE_DIR}/cmake/Page.cmake)
add_test(NAME build_steps.page_build_asks_for_npm_without_it
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${dir}/page_without_packages -DNPM=
    -P ${CMAKE_SOURCE_DIR}/cmake/Page.cmake)
set_tests_properties(build_steps.embedding_refuses_an_empty_page PROPERTIES
  PASS_REGULAR_EXPRESSION "Nothing to embed under")
set_tests_properties(build_steps.page_build_asks_for_setup_without_packages PROPERTIES
  PASS_REGULAR_EXPRESSION "run scripts/setup")
set_tests_properties(build_steps.page_build_asks_for_npm_without_it PROPERTIES
  PASS_REGULAR_EXPRESSION "npm was not found")
