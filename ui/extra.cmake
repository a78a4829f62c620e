# Web UI checks for CTest: the Vitest suites and the browser end-to-end tests. They run only
# where the UI's packages are installed (scripts/install-deps.sh runs npm ci in ui/).
if(QM_BUILD_TESTS AND QM_NPM AND EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules/.bin/vitest)
  enable_testing()
  find_program(QM_NODE node REQUIRED)
  add_test(NAME ui_vitest COMMAND ${QM_NPM} test --silent WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
  set_tests_properties(ui_vitest PROPERTIES TIMEOUT 300 LABELS ui)

  # The length limits of the code (80-line functions, 400-line modules; src/ and ui/src/, not the
  # tests), with the reader of C++ functions it uses. A file listed here would only be reported,
  # not failed, while it is brought within them; none is today.
  set(QM_LENGTHS_REPORTED_ONLY)
  set(qm_lengths_args)
  foreach(path ${QM_LENGTHS_REPORTED_ONLY})
    list(APPEND qm_lengths_args --report-only ${CMAKE_SOURCE_DIR}/${path})
  endforeach()
  add_test(NAME build.function_lengths COMMAND ${QM_NODE} ${CMAKE_SOURCE_DIR}/scripts/function-lengths.mjs ${qm_lengths_args})
  add_test(NAME build.cpp_function_spans COMMAND ${QM_NODE} --test ${CMAKE_SOURCE_DIR}/tests/scripts/cpp_function_spans.test.mjs)
  set_tests_properties(build.function_lengths build.cpp_function_spans PROPERTIES TIMEOUT 120 LABELS build)

  # The end-to-end runs drive the real executable in headless Chromium; the sanitizer
  # settings of the unit tests apply to it too, so they are read at the end of configuring.
  function(qm_add_e2e_tests)
    file(GLOB qm_e2e_scripts ${CMAKE_SOURCE_DIR}/tests/e2e/*.e2e.mjs)
    foreach(script ${qm_e2e_scripts})
      get_filename_component(name ${script} NAME_WE)
      add_test(NAME e2e_${name} COMMAND env ${QM_TEST_ENV} QM_E2E_OUT=${CMAKE_BINARY_DIR}/e2e
               ${QM_NODE} ${script} $<TARGET_FILE:quillmere>
               WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
      set_tests_properties(e2e_${name} PROPERTIES TIMEOUT 900 LABELS e2e SKIP_RETURN_CODE 77)
    endforeach()
    # The text-recognition workers read with the real models on every core: run that flow alone.
    if(TEST e2e_ocr_search)
      set_tests_properties(e2e_ocr_search PROPERTIES RUN_SERIAL TRUE)
    endif()
  endfunction()
  if(EXISTS /usr/bin/chromium)
    cmake_language(DEFER CALL qm_add_e2e_tests)
  endif()
endif()
