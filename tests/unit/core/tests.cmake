# The concurrency cases once more under the label that the ThreadSanitizer run (make tsan) picks.
add_test(NAME core_stress
         COMMAND ${target} --gtest_filter=OnceCell.*:AsyncNotify.*:AsyncMutex.*:Runtime.*:SharedState.*)
set_tests_properties(core_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 300)

# Concurrent writers of config.json, also run by the ThreadSanitizer build (`make tsan`).
add_test(NAME config.concurrent_edits_stress
         COMMAND ${target} --gtest_filter=ConfigFile.ConcurrentEditsLoseNothing)
set_tests_properties(config.concurrent_edits_stress PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" LABELS stress TIMEOUT 300)

# Permit waits across threads, also run by the ThreadSanitizer build (`make tsan`).
add_test(NAME governor_permits_stress COMMAND ${target} --gtest_filter=GovernorPermits.*)
set_tests_properties(governor_permits_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 300)

# init_logging() as start-up calls it: the data folder from XDG_DATA_HOME, the QUILLMERE_LOG override.
add_test(NAME core_logger_env COMMAND ${target} --gtest_filter=LoggerEnv.*)
set_tests_properties(core_logger_env PROPERTIES TIMEOUT 120 ENVIRONMENT
  "${QM_TEST_ENV};QM_LOGGER_ENV_TEST=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/logger-env-xdg;QUILLMERE_LOG=warn,quillmere_lib::test=debug;NO_COLOR=1"
  FAIL_REGULAR_EXPRESSION "SKIPPED")

# The queue under many threads (dispatch, limits, holds, retries, close) for the ThreadSanitizer run.
add_test(NAME taskqueue_stress COMMAND ${target} --gtest_filter=TaskQueueTest.*)
set_tests_properties(taskqueue_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 300)

# Listeners coming and going while other threads emit, for the ThreadSanitizer run.
add_test(NAME ui_events_stress COMMAND ${target} --gtest_filter=UiEvents.*)
set_tests_properties(ui_events_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 300)
