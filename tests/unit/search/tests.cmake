# Search end to end on quillmere --serve with the tiny colour-aware models: index, search,
# page, repeat within 30 s, composite rules and a refused rule.
add_test(NAME search.serve_e2e
  COMMAND bash ${area_dir}/search_e2e.sh $<TARGET_FILE:quillmere> ${QM_TINY_CLIP_DIR})
set_tests_properties(search.serve_e2e PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 300 RUN_SERIAL TRUE)
add_dependencies(${target} quillmere)
