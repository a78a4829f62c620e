# The embedded web UI: every file of the UI's output folder, gzip-compressed into a
# generated source of the quillmere executable. The built UI (ui/dist) wins over the
# static page skeleton (ui/static) once it exists; QM_UI_DIR names another folder.
if(NOT QM_UI_DIR)
  if(EXISTS ${CMAKE_SOURCE_DIR}/ui/dist/index.html)
    set(QM_UI_DIR ${CMAKE_SOURCE_DIR}/ui/dist)
  else()
    set(QM_UI_DIR ${CMAKE_SOURCE_DIR}/ui/static)
  endif()
endif()
find_program(QM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
file(GLOB_RECURSE QM_UI_FILES CONFIGURE_DEPENDS ${QM_UI_DIR}/*)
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
