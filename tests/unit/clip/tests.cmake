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
