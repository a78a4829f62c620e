# The date and local-time tests once more in a process of their own with a fixed time zone.
add_test(NAME db_dates_tz_berlin COMMAND ${target} --gtest_filter=TzBerlin*)
set_tests_properties(db_dates_tz_berlin PROPERTIES ENVIRONMENT "${QM_TEST_ENV};TZ=Europe/Berlin" TIMEOUT 300)
# The facade's writers-and-readers test once more with the label that `make tsan` runs.
add_test(NAME db_facade_stress COMMAND ${target} --gtest_filter=PhotoLibraryTest.Stress*)
set_tests_properties(db_facade_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 600)
# The vector store's concurrency stress test once more under its own name, for `make tsan`.
add_test(NAME vec_stress COMMAND ${target} --gtest_filter=VecStoreStress.*)
set_tests_properties(vec_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 600)
