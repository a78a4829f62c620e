# The concurrency cases once more under the label that the ThreadSanitizer run (make tsan) picks.
add_test(NAME core_stress
         COMMAND ${target} --gtest_filter=OnceCell.*:AsyncNotify.*:AsyncMutex.*:Runtime.*:SharedState.*)
set_tests_properties(core_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 300)
