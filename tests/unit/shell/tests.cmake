# The shell's GTK-free modules are compiled into the test binary itself; the end-to-end
# scripts run the built quillmere (--serve, a headless browser, the window under Xvfb).
target_sources(${target} PRIVATE
  ${CMAKE_SOURCE_DIR}/src/shell/single_instance.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/autostart.cpp)
add_dependencies(${target} quillmere)
foreach(script serve_e2e browser_e2e window_e2e)
  add_test(NAME shell.${script}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/${script}.sh $<TARGET_FILE:quillmere>)
  # The browser and the window start heavy processes: alone, they neither slow down
  # other tests' timing nor get slowed down themselves.
  set_tests_properties(shell.${script} PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 180 RUN_SERIAL TRUE)
endforeach()
