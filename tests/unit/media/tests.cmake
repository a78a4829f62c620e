# The image commands on a data folder of their own: process-wide caches live under XDG_DATA_HOME.
add_test(NAME media_serving COMMAND ${target} --gtest_filter=ServingIpc.*)
set_tests_properties(media_serving PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_MEDIA_SERVING=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/media-serving"
  TIMEOUT 300)

# Thumbnails in quillmere --serve: indexing, serving, events, and the queue across a kill -9,
# a SIGTERM and a restart.
add_dependencies(${target} quillmere)
add_test(NAME media.thumbnails_e2e
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/thumbnails_e2e.sh $<TARGET_FILE:quillmere>)
set_tests_properties(media.thumbnails_e2e PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 600 RUN_SERIAL TRUE)
