# The loading-pass cases each run alone with a data folder of their own (they create and
# remove the user's model folder there); in the plain run they skip.
foreach(_case WithoutModelsStatusSaysWhatIsMissing WithTheTinyModelsTheStartUpLoadReachesReady)
  add_test(NAME models_load.${_case} COMMAND ${target} --gtest_filter=MlService.${_case})
  set_tests_properties(models_load.${_case} PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "SKIPPED" ENVIRONMENT
    "${QM_TEST_ENV};XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/models-xdg-${_case};QM_MODELS_CASE=${_case};QUILLMERE_MODEL_DIR=")
endforeach()

# The start-up load in quillmere --serve, with the tiny models and without any.
add_test(NAME models.serve_e2e
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/models_e2e.sh $<TARGET_FILE:quillmere> ${QM_TINY_CLIP_DIR})
set_tests_properties(models.serve_e2e PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 240 RUN_SERIAL TRUE)
add_dependencies(${target} quillmere)
