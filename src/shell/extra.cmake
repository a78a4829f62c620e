# The embedded web UI: every file of the UI's output folder, gzip-compressed into a
# generated source of the quillmere executable. With the UI's packages installed
# (ui/node_modules) the UI is built into the build tree (ui-dist); otherwise a built
# ui/dist, else the static page skeleton (ui/static); QM_UI_DIR names another folder.
find_program(QM_NPM npm)
if(NOT QM_UI_DIR AND QM_NPM AND EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules/.bin/vite)
  set(QM_UI_DIR ${CMAKE_BINARY_DIR}/ui-dist)
  file(GLOB_RECURSE QM_UI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/public/*)
  set(QM_UI_FILES ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  add_custom_command(
    OUTPUT ${QM_UI_FILES}
    COMMAND ${QM_NPM} run build -- --outDir ${QM_UI_DIR} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${QM_UI_FILES}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
    DEPENDS ${QM_UI_SOURCES} ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/vite.config.js
            ${CMAKE_SOURCE_DIR}/ui/package-lock.json
    COMMENT "Building the web UI into ${QM_UI_DIR}"
    VERBATIM)
elseif(NOT QM_UI_DIR)
  if(EXISTS ${CMAKE_SOURCE_DIR}/ui/dist/index.html)
    set(QM_UI_DIR ${CMAKE_SOURCE_DIR}/ui/dist)
  else()
    set(QM_UI_DIR ${CMAKE_SOURCE_DIR}/ui/static)
  endif()
endif()
find_program(QM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
if(NOT QM_UI_FILES)
  file(GLOB_RECURSE QM_UI_FILES CONFIGURE_DEPENDS ${QM_UI_DIR}/*)
endif()
# The UI on its own, so a build can be timed (or retried) apart from the C++ code.
add_custom_target(qm_ui DEPENDS ${QM_UI_FILES})
set(QM_EMBEDDED_UI ${CMAKE_BINARY_DIR}/generated/embedded_ui.cpp)
add_custom_command(
  OUTPUT ${QM_EMBEDDED_UI}
  COMMAND ${QM_PYTHON3} ${CMAKE_SOURCE_DIR}/src/shell/embed_ui.py ${QM_UI_DIR} ${QM_EMBEDDED_UI}
  DEPENDS ${QM_UI_FILES} ${CMAKE_SOURCE_DIR}/src/shell/embed_ui.py
  COMMENT "Embedding the web UI from ${QM_UI_DIR}"
  VERBATIM)
target_sources(quillmere PRIVATE ${QM_EMBEDDED_UI})
if(QM_BUILD_TESTS)
  # Test builds carry a few extra commands (a slow command, an event trigger) for the
  # end-to-end checks; release builds never do.
  target_compile_definitions(quillmere PRIVATE QM_TEST_HOOKS=1)
endif()
