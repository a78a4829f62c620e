# The concurrency stress test once more under its own name with the label that `make tsan` runs.
add_test(NAME vec_stress COMMAND ${target} --gtest_filter=VecStoreStress.*)
set_tests_properties(vec_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 600)
