# The image commands on a data folder of their own: process-wide caches live under XDG_DATA_HOME.
add_test(NAME media_serving COMMAND ${target} --gtest_filter=ServingIpc.*)
set_tests_properties(media_serving PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_MEDIA_SERVING=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/media-serving"
  TIMEOUT 300)

# Wall-clock dates read in a fixed zone: UTC+8 without daylight saving.
add_test(NAME indexing_tz COMMAND ${target} --gtest_filter=PhotoMetadataTz.*)
set_tests_properties(indexing_tz PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_INDEXING_TZ_TEST=1;TZ=Asia/Shanghai"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 120)
