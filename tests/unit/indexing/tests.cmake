# Wall-clock dates read in a fixed zone: UTC+8 without daylight saving.
add_test(NAME indexing_tz COMMAND ${target} --gtest_filter=PhotoMetadataTz.*)
set_tests_properties(indexing_tz PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_INDEXING_TZ_TEST=1;TZ=Asia/Shanghai"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 120)

# The indexing commands against a data folder of their own.
add_test(NAME indexing_ipc COMMAND ${target} --gtest_filter=EmbedIpc.*)
set_tests_properties(indexing_ipc PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_INDEXING_IPC=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/indexing-ipc"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 300)

# The whole road in quillmere --serve with the tiny models: index a generated folder twice.
add_test(NAME indexing.serve_e2e
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/indexing_e2e.sh $<TARGET_FILE:quillmere> ${QM_TINY_CLIP_DIR})
set_tests_properties(indexing.serve_e2e PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 300 RUN_SERIAL TRUE)
add_dependencies(${target} quillmere)
