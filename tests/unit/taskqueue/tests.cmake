# The queue under many threads (dispatch, limits, holds, retries, close) for the ThreadSanitizer run.
add_test(NAME taskqueue_stress COMMAND ${target} --gtest_filter=TaskQueueTest.*)
set_tests_properties(taskqueue_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 300)
