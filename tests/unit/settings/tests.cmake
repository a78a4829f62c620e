# The settings and bridge commands write config.json and the bridge stores of the data folder:
# they run once more in a process of their own with a data folder of their own.
add_test(NAME settings_ipc COMMAND ${target} --gtest_filter=SettingsIpc.*)
set_tests_properties(settings_ipc PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_SETTINGS_IPC=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/settings-ipc"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 300)
# The bridge commands against the built quillmere --serve.
add_dependencies(${target} quillmere)
add_test(NAME settings.bridge_e2e COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/bridge_e2e.sh $<TARGET_FILE:quillmere>)
set_tests_properties(settings.bridge_e2e PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 180)
