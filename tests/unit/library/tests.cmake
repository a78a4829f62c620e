# The sync commands once more through a running quillmere --serve.
add_dependencies(${target} quillmere)
add_test(NAME library.sync_e2e COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/library_sync_e2e.sh $<TARGET_FILE:quillmere>)
set_tests_properties(library.sync_e2e PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 180)
