# A stand-in CLIP worker for the pool tests: the real serving loop over a fake engine, plus
# workers that misbehave (crash, hang, print garbage) on purpose.
add_executable(clipworker_fake ${area_dir}/fake/fake_clip_worker.cpp)
target_link_libraries(clipworker_fake PRIVATE quillmere_core)
add_dependencies(${target} clipworker_fake)
target_compile_definitions(${target} PRIVATE QM_FAKE_CLIP_WORKER="$<TARGET_FILE:clipworker_fake>")
