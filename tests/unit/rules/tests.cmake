# The local-calendar cutoff once more in a process of its own with a fixed time zone.
add_test(NAME rules_tz_shanghai COMMAND ${target} --gtest_filter=*TzShanghai*)
set_tests_properties(rules_tz_shanghai PROPERTIES ENVIRONMENT "${QM_TEST_ENV};TZ=Asia/Shanghai" TIMEOUT 300)
