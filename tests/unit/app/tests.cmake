# The built executable's mode dispatch, end to end: each case runs quillmere with arguments
# and matches its error stream and exit status (printed as "exit=N").
set(_qm_app_env "${QM_TEST_ENV}" "XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/app-xdg")

function(qm_exe_case name args expected)
  add_test(NAME app_exe.${name}
           COMMAND sh -c "\"$0\" ${args} 2>&1; echo \"exit=$?\"" $<TARGET_FILE:quillmere>)
  set_tests_properties(app_exe.${name} PROPERTIES ENVIRONMENT "${_qm_app_env}"
                       PASS_REGULAR_EXPRESSION "${expected}" TIMEOUT 120)
endfunction()

# The probe loads ONNX Runtime between its two lines (ORT_DYLIB_PATH is set): nothing else may
# appear, on either stream; a child sets up no logging.
qm_exe_case(probe_without_provider "--probe-ep"
  "^\\[Probe\\] Starting: ep=, model_dir=None\n\\[Probe\\] Model dir not found: [^\n]+\nexit=1\n$")
qm_exe_case(probe_model_dir_last "--probe-ep directml --model-dir"
  "^\\[Probe\\] Starting: ep=directml, model_dir=None\n\\[Probe\\] Model dir not found: [^\n]+\nexit=1\n$")
qm_exe_case(probe_model_dir_first "--model-dir /opt/m --probe-ep directml --clip-worker"
  "^\\[Probe\\] Starting: ep=directml, model_dir=Some\\(\"/opt/m\"\\)\n\\[Probe\\] Model dir not found: [^\n]+\nexit=1\n$")
qm_exe_case(probe_missing_model_dir "--probe-ep cpu --model-dir /nonexistent/models"
  "^\\[Probe\\] Starting: ep=cpu, model_dir=Some\\(\"/nonexistent/models\"\\)\n\\[Probe\\] Model dir not found: [^\n]+\nexit=1\n$")
# A probe that builds a session and runs it writes its own five lines and nothing else.
qm_exe_case(probe_cpu_runs "--probe-ep cpu --model-dir ${QM_TINY_CLIP_DIR}"
  "^\\[Probe\\] Starting: ep=cpu, model_dir=Some\\(\"[^\n]+\"\\)\n\\[Probe\\] Creating session: ep=cpu, model=[^\n]+/image_encoder_dml\\.onnx, threads=[0-9]+\n\\[Probe\\] Session created, running dummy inference\\.\\.\\.\n\\[Probe\\] Inference OK, [0-9]+ non-zero values out of 512\n\\[Probe\\] EP 'cpu' OK\nexit=0\n$")
# The text-recognition worker wins over the CLIP worker; "--clip-worker" is then its model folder,
# which holds no models: the ready line says so and the worker ends.
qm_exe_case(ocr_worker_wins "--ocr-worker --clip-worker </dev/null"
  "^\\{\"ready\":false,\"error\":\"[^\n]+\"\\}\nexit=0\n$")
qm_exe_case(version "--version" "^quillmere [0-9]+\\.[0-9]+\\.[0-9]+\nexit=0\n$")

# The probe writes nothing to its standard output.
add_test(NAME app_exe.probe_stdout_is_empty
         COMMAND sh -c "\"$0\" --probe-ep cpu 2>/dev/null; echo \"exit=$?\"" $<TARGET_FILE:quillmere>)
set_tests_properties(app_exe.probe_stdout_is_empty PROPERTIES ENVIRONMENT "${_qm_app_env}"
                     PASS_REGULAR_EXPRESSION "^exit=1\n$" TIMEOUT 120)

# The CLIP worker with the fixture models, one request: its standard output is the ready line and
# the reply, its error stream stays empty (the engine's log messages go nowhere in a child).
add_test(NAME app_exe.clip_worker_streams
         COMMAND sh -c "o=$(mktemp) e=$(mktemp); printf '{\"id\":1,\"kind\":\"text\",\"text\":\"cat\"}\\n' | \"$0\" --clip-worker \"$1\" >\"$o\" 2>\"$e\"; echo \"exit=$?\"; sed 's/\\[\\[[^]]*\\]\\]/[[V]]/' \"$o\"; echo stderr:; cat \"$e\"; rm -f \"$o\" \"$e\""
                 $<TARGET_FILE:quillmere> ${QM_TINY_CLIP_DIR})
set_tests_properties(app_exe.clip_worker_streams PROPERTIES ENVIRONMENT "${_qm_app_env}" TIMEOUT 240
                     PASS_REGULAR_EXPRESSION "^exit=0\n\\{\"ready\":true,\"error\":null,\"ep\":\"CPU\",\"batch\":[0-9]+\\}\n\\{\"id\":1,\"ok\":true,\"vecs\":\\[\\[V\\]\\],\"error\":null\\}\nstderr:\n$")

# The CLIP worker without a model folder: its only stdout line is the failed ready line, exit 0.
add_test(NAME app_exe.clip_worker
         COMMAND sh -c "e=$(mktemp); \"$0\" --clip-worker </dev/null 2>\"$e\"; echo \"exit=$?\"; echo stderr:; cat \"$e\"; rm -f \"$e\""
                 $<TARGET_FILE:quillmere>)
set_tests_properties(app_exe.clip_worker PROPERTIES ENVIRONMENT "${_qm_app_env}" TIMEOUT 120
                     PASS_REGULAR_EXPRESSION "^\\{\"ready\":false,\"error\":\"[^\n]+\",\"ep\":\"\",\"batch\":0\\}\nexit=0\nstderr:\n$")

# ONNX Runtime's bundled telemetry stays off: the probe loads the runtime, and nothing may appear
# under the home folder's .cache/Microsoft (a device id and an event database, sent out).
add_test(NAME app_exe.runtime_sends_no_telemetry
         COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && env -u ORT_DISABLE_TELEMETRY HOME=\"$1\" \"$0\" --probe-ep cpu >/dev/null 2>&1; ls -A \"$1\"; echo done"
                 $<TARGET_FILE:quillmere> ${CMAKE_BINARY_DIR}/test-scratch/app-telemetry-home)
set_tests_properties(app_exe.runtime_sends_no_telemetry PROPERTIES ENVIRONMENT "${_qm_app_env}"
                     PASS_REGULAR_EXPRESSION "^done\n$" TIMEOUT 120)

# The IPC adapters reach the process-wide governor: run them with a data folder of their own.
add_test(NAME governor_ipc COMMAND ${target} --gtest_filter=GovernorIpc.*)
set_tests_properties(governor_ipc PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_GOVERNOR_IPC=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data/governor-ipc"
  FIXTURES_REQUIRED governor_ipc_data TIMEOUT 300)
add_test(NAME governor_ipc_clean COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/test-data/governor-ipc)
set_tests_properties(governor_ipc_clean PROPERTIES FIXTURES_SETUP governor_ipc_data)

# The indexing commands against a data folder of their own.
add_test(NAME indexing_ipc COMMAND ${target} --gtest_filter=EmbedIpc.*)
set_tests_properties(indexing_ipc PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_INDEXING_IPC=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/indexing-ipc"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 300)

# The settings and bridge commands write config.json and the bridge stores of the data folder:
# they run once more in a process of their own with a data folder of their own.
add_test(NAME settings_ipc COMMAND ${target} --gtest_filter=SettingsIpc.*)
set_tests_properties(settings_ipc PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_SETTINGS_IPC=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/settings-ipc"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 300)

# The text-recognition worker with the real models: the ready line, then one answer a request in
# turn (a blank line gets none, a missing file fails alone), nothing on the error stream.
add_test(NAME app_exe.ocr_worker_streams
         COMMAND sh -c "o=$(mktemp) e=$(mktemp); printf '{\"id\":1,\"path\":\"%s\"}\\n\\n{\"id\":2,\"path\":\"/nonexistent.png\"}\\n' \"$2\" | \"$0\" --ocr-worker \"$1\" >\"$o\" 2>\"$e\"; echo \"exit=$?\"; sed 's/\"confidence\":[0-9.e-]*/\"confidence\":C/g' \"$o\"; echo stderr:; cat \"$e\"; rm -f \"$o\" \"$e\""
                 $<TARGET_FILE:quillmere> ${CMAKE_BINARY_DIR}/resources/models ${CMAKE_SOURCE_DIR}/tests/fixtures/ocr/lines.png)
set_tests_properties(app_exe.ocr_worker_streams PROPERTIES ENVIRONMENT "${_qm_app_env}" TIMEOUT 240
                     PASS_REGULAR_EXPRESSION "^exit=0\n\\{\"ready\":true,\"error\":null\\}\n\\{\"id\":1,\"ok\":true,\"lines\":\\[\\{\"text\":\"扫描收据\",\"confidence\":C\\},\\{\"text\":\"Total 128\\.50\",\"confidence\":C\\},\\{\"text\":\"Hello World\",\"confidence\":C\\}\\],\"error\":null\\}\n\\{\"id\":2,\"ok\":false,\"lines\":\\[\\],\"error\":\"[^\n]+\"\\}\nstderr:\n$")
