# Wall-clock dates read in a fixed zone: UTC+8 without daylight saving.
add_test(NAME indexing_tz COMMAND ${target} --gtest_filter=PhotoMetadataTz.*)
set_tests_properties(indexing_tz PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_INDEXING_TZ_TEST=1;TZ=Asia/Shanghai"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 120)
