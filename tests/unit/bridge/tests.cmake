# Watches and the throttled channel under racing threads, also run by the ThreadSanitizer build (make tsan).
add_test(NAME bridge_stress COMMAND ${target} --gtest_filter=WatchStress.*:ThrottledChannel.*:Watch.RealThreads*)
set_tests_properties(bridge_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 300)
