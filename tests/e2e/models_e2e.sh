#!/usr/bin/env bash
# quillmere --serve with and without models: after the UI-ready signal the start-up load
# brings the tiny models (placed in the user's model folder) into service, and the
# ModelState watch says so on get_model_state and on /events; without models the load
# fails with the missing folder named and the process keeps serving.
# Usage: models_e2e.sh QUILLMERE_BIN FIXTURE_MODEL_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"

mkdir -p "$WORK/M/data/quillmere/models"
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$WORK/M/data/quillmere/models/"
check "instance with models starts" start_serve M QUILLMERE_IPC_TOKEN=m QUILLMERE_MODEL_DIR=
before="$(ipc "$M_PORT" m get_model_state '{}')"
check "before the UI is ready the models are loading" grep -q '"loading":true' <<<"$before"
check "the files are seen before loading" grep -q '"exists":true' <<<"$before"
curl -s -N -m 120 -H "Authorization: Bearer m" "http://127.0.0.1:$M_PORT/events" >"$WORK/events.txt" &
PIDS+=($!)
sleep 0.5
check "UI ready answers" test "$(ipc "$M_PORT" m notify_ui_ready '{}')" = "200 null"
check "models ready" wait_log "$M_DIR/err.txt" "[MlService] Models loaded, service ready" 120
after="$(ipc "$M_PORT" m get_model_state '{}')"
check "state: ready" grep -q '"clip_ready":true' <<<"$after"
check "state: no longer loading" grep -q '"loading":false' <<<"$after"
check "state: the user's model folder" grep -qF "\"model_dir\":\"$M_DIR/data/quillmere/models\"" <<<"$after"
check "the watch event reached /events" wait_log "$WORK/events.txt" 'event: bridge:watch:ModelState' 10
check "the event says ready" grep -q '"clip_ready":true' "$WORK/events.txt"

check "instance without models starts" start_serve N QUILLMERE_IPC_TOKEN=n QUILLMERE_MODEL_DIR=
ipc "$N_PORT" n notify_ui_ready '{}' >/dev/null
check "the load fails naming the folder" wait_log "$N_DIR/err.txt" "[MlService] Failed to load models: 模型文件未找到: $N_DIR/data/quillmere/models" 60
none="$(ipc "$N_PORT" n get_model_state '{}')"
check "state: files missing" grep -q '"exists":false' <<<"$none"
check "state: not loading" grep -q '"loading":false' <<<"$none"
check "still serving" test "$(ipc "$N_PORT" n get_embed_batch '{}')" = "200 null"
kill -TERM "$M_PID" "$N_PID"
wait_gone "$M_PID" 20
wait_gone "$N_PID" 20
finish
