# The probe child end to end: its exit code is the verdict the parent reads.
set(_qm_clip_env "${QM_TEST_ENV}" "XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/clip-xdg")
function(qm_probe_case name args expected)
  add_test(NAME clip_probe.${name}
           COMMAND sh -c "\"$0\" ${args} 2>&1; echo \"exit=$?\"" $<TARGET_FILE:quillmere>)
  set_tests_properties(clip_probe.${name} PROPERTIES ENVIRONMENT "${_qm_clip_env}"
                       PASS_REGULAR_EXPRESSION "${expected}" TIMEOUT 120)
endfunction()
qm_probe_case(cpu_tiny_models "--probe-ep cpu --model-dir ${QM_TINY_CLIP_DIR}"
  "\\[Probe\\] Inference OK, [0-9]+ non-zero values out of 512\n.*\\[Probe\\] EP 'cpu' OK\nexit=0\n$")
qm_probe_case(directml_never_present "--probe-ep directml --model-dir ${QM_TINY_CLIP_DIR}"
  "\\[Probe\\] EP 'directml' FAILED: DirectML runtime not available\n\\[Probe\\] EP 'directml' failure is transient \\(device-hung/TDR\\), exit=2 \\(no blacklist\\)\nexit=2\n$")
qm_probe_case(unknown_provider "--probe-ep cuda --model-dir ${QM_TINY_CLIP_DIR}"
  "\\[Probe\\] EP 'cuda' FAILED: Unknown EP: cuda\nexit=1\n$")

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
