# pell_page_build(<page dir>) builds the page with npm whenever its built
# index.html is missing or one of its sources changed, so that pellapp never
# embeds an empty or stale page. Sets PELL_PAGE_BUILT to the built index.html,
# the file that the embedding depends on.
#
# In script mode (cmake -DPAGE_DIR=... -DNPM=... -P Page.cmake) it is the
# build step itself: it stops with a clear message when npm or the page's
# packages are missing, and when the page's build fails.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  if(NOT NPM OR NOT EXISTS "${NPM}")
    message(FATAL_ERROR "npm was not found; it builds the page that pellapp embeds. Install Node.js with npm (scripts/setup does), then configure again.")
  endif()
  if(NOT EXISTS "${PAGE_DIR}/node_modules")
    message(FATAL_ERROR "The page's packages are not installed (${PAGE_DIR}/node_modules is missing): run scripts/setup, then build again.")
  endif()
  execute_process(COMMAND "${NPM}" run --silent build WORKING_DIRECTORY "${PAGE_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The page's build failed (npm run build in ${PAGE_DIR}); see above.")
  endif()
  if(NOT EXISTS "${PAGE_DIR}/dist/index.html")
    message(FATAL_ERROR "The page's build left no ${PAGE_DIR}/dist/index.html.")
  endif()
  return()
endif()

set(PELL_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(pell_page_build dir)
  find_program(PELL_NPM npm)
  # Every file the page's build reads, except the installed packages (which
  # follow package-lock.json).
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
    "${dir}/src/*" "${dir}/public/*")
  list(APPEND sources "${dir}/index.html" "${dir}/package.json" "${dir}/package-lock.json"
    "${dir}/vite.config.ts" "${dir}/tsconfig.json")
  set(built "${dir}/dist/index.html")
  add_custom_command(OUTPUT "${built}"
    COMMAND ${CMAKE_COMMAND} "-DPAGE_DIR=${dir}" "-DNPM=${PELL_NPM}" -P "${PELL_PAGE_SCRIPT}"
    DEPENDS ${sources} "${PELL_PAGE_SCRIPT}"
    COMMENT "Building the page (npm run build in ${dir})"
    VERBATIM)
  set(PELL_PAGE_BUILT "${built}" PARENT_SCOPE)
endfunction()
