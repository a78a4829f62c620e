# A stand-in CLIP worker for the pool tests: the real serving loop over a fake engine, plus
# workers that misbehave (crash, hang, print garbage) on purpose.
add_executable(clipworker_fake ${area_dir}/fake/fake_clip_worker.cpp)
target_link_libraries(clipworker_fake PRIVATE quillmere_core)
add_dependencies(${target} clipworker_fake)
target_compile_definitions(${target} PRIVATE QM_FAKE_CLIP_WORKER="$<TARGET_FILE:clipworker_fake>")

# Many requests in flight on one worker and racing first uses, also under ThreadSanitizer (make tsan).
add_test(NAME clipworker.pool_stress
         COMMAND ${target} --gtest_filter=PoolTest.ManyRequestsInFlightGetTheirOwnReplies:PoolTest.ConcurrentFirstUsesStartOneWorker)
set_tests_properties(clipworker.pool_stress PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" LABELS stress TIMEOUT 300)

# The built executable as the worker, with the tiny fixture models.
add_dependencies(${target} quillmere)
target_compile_definitions(${target} PRIVATE QM_QUILLMERE_EXE="$<TARGET_FILE:quillmere>"
                                             QM_TINY_CLIP_DIR="${QM_TINY_CLIP_DIR}")
