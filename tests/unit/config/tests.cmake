# Concurrent writers of config.json, also run by the ThreadSanitizer build (`make tsan`).
add_test(NAME config.concurrent_edits_stress
         COMMAND ${target} --gtest_filter=ConfigFile.ConcurrentEditsLoseNothing)
set_tests_properties(config.concurrent_edits_stress PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" LABELS stress TIMEOUT 300)
