# The image commands on a data folder of their own: process-wide caches live under XDG_DATA_HOME.
add_test(NAME media_serving COMMAND ${target} --gtest_filter=ServingIpc.*)
set_tests_properties(media_serving PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_MEDIA_SERVING=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/media-serving"
  TIMEOUT 300)
