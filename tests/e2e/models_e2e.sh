#!/usr/bin/env bash
# quillmere --serve with and without models: after the UI-ready signal the start-up load
# brings the tiny models (placed in the user's model folder) into service, and the
# ModelState watch says so on get_model_state and on /events; without models the load
# fails with the missing folder named and the process keeps serving; load_models answers from
# the files and the engine; download_model without an address fails at once naming the setting,
# and with an address (a loopback server) installs the models, reports progress on its channel
# and brings them into service.
# Usage: models_e2e.sh QUILLMERE_BIN FIXTURE_MODEL_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"

mkdir -p "$WORK/M/data/quillmere/models"
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$WORK/M/data/quillmere/models/"
check "instance with models starts" start_serve M QUILLMERE_IPC_TOKEN=m QUILLMERE_MODEL_DIR=
before="$(ipc "$M_PORT" m get_model_state '{}')"
check "before the UI is ready the models are loading" grep -q '"loading":true' <<<"$before"
check "the files are seen before loading" grep -q '"exists":true' <<<"$before"
check "event stream open" events_stream "$M_PORT" m "$WORK/events.txt" 120
check "UI ready answers" test "$(ipc "$M_PORT" m notify_ui_ready '{}')" = "200 null"
check "models ready" wait_log "$M_DIR/err.txt" "[MlService] Models loaded, service ready" 120
# The load logs its end before it refreshes the watch's value: the state is asked until it has.
loaded_state() { after="$(ipc "$M_PORT" m get_model_state '{}')"; grep -q '"loading":false' <<<"$after"; }
wait_for 30 loaded_state
check "state: ready" grep -q '"clip_ready":true' <<<"$after"
check "state: no longer loading" grep -q '"loading":false' <<<"$after"
check "state: the user's model folder" grep -qF "\"model_dir\":\"$M_DIR/data/quillmere/models\"" <<<"$after"
check "the watch event reached /events" wait_log "$WORK/events.txt" 'event: bridge:watch:ModelState' 10
# The first one may be the loading state's; the ready one follows it.
check "the event says ready" wait_log "$WORK/events.txt" '"clip_ready":true' 10
check "load_models: already loaded" test "$(ipc "$M_PORT" m load_models '{}')" = '200 {"started":true,"loaded":true,"load_error":null}'
similar="$(ipc "$M_PORT" m search_similar_images "{\"imagePath\":\"$WORK/none.jpg\"}")"
check "similar search of a missing file answers its text" grep -q '^422 "Failed to read image: ' <<<"$similar"

check "instance without models starts" start_serve N QUILLMERE_IPC_TOKEN=n QUILLMERE_MODEL_DIR=
ipc "$N_PORT" n notify_ui_ready '{}' >/dev/null
check "the load fails naming the folder" wait_log "$N_DIR/err.txt" "[MlService] Failed to load models: 模型文件未找到: $N_DIR/data/quillmere/models" 60
settled_state() { none="$(ipc "$N_PORT" n get_model_state '{}')"; grep -q '"loading":false' <<<"$none"; }
wait_for 30 settled_state
check "state: files missing" grep -q '"exists":false' <<<"$none"
check "state: not loading" grep -q '"loading":false' <<<"$none"
check "still serving" test "$(ipc "$N_PORT" n get_embed_batch '{}')" = "200 null"
check "load_models: files incomplete" test "$(ipc "$N_PORT" n load_models '{}')" = \
  "200 {\"started\":false,\"loaded\":false,\"load_error\":\"AI 模型文件不完整，请重新下载: $N_DIR/data/quillmere/models\"}"
no_url="$(ipc "$N_PORT" n download_model '{"force":false}')"
check "download without an address fails at once" grep -q '^422 .*model_download_url.*'"$N_DIR/data/quillmere/models" <<<"$no_url"
check "cancel_download answers" test "$(ipc "$N_PORT" n cancel_download '{}')" = "200 true"

# A download from a loopback server (plain http is accepted for 127.0.0.1 only).
mkdir -p "$WORK/mirror/dl"
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$WORK/mirror/dl/"
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$WORK/mirror" >"$WORK/mirror.txt" 2>&1 &
PIDS+=($!)
check "mirror serving" wait_log "$WORK/mirror.txt" "Serving HTTP" 20
MIRROR_PORT="$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$WORK/mirror.txt" | head -n1)"
/usr/bin/python3 - "$N_DIR/data/quillmere/config.json" "http://127.0.0.1:$MIRROR_PORT/dl/image_encoder_dml.onnx" <<'PY'
import json, os, sys
path, url = sys.argv[1], sys.argv[2]
config = json.load(open(path)) if os.path.exists(path) else {}
config["model_download_url"] = url
json.dump(config, open(path + ".tmp", "w"))
os.replace(path + ".tmp", path)
PY
check "second event stream open" events_stream "$N_PORT" n "$WORK/n-events.txt" 120
downloaded="$(curl -s -m 120 -H 'Authorization: Bearer n' -H 'Content-Type: application/json' \
  -d '{"force":false,"onProgress":{"__channel__":7}}' "http://127.0.0.1:$N_PORT/ipc/download_model")"
check "download installs and loads" test "$downloaded" = '{"started":true,"loaded":true,"load_error":null}'
for f in image_encoder_dml.onnx text_encoder.onnx vocab.txt; do
  check "installed $f" cmp -s "$FIXTURES/$f" "$N_DIR/data/quillmere/models/$f"
done
text_size="$(stat -c %s "$FIXTURES/text_encoder.onnx")"
check "progress reached the channel" wait_log "$WORK/n-events.txt" \
  '"message":{"filename":"text_encoder.onnx","progress":100,"downloaded":'"$text_size"',"total":'"$text_size"',"cancelled":null}}' 10
check "state after the download: ready" grep -q '"clip_ready":true' <<<"$(ipc "$N_PORT" n get_model_state '{}')"
kill -TERM "$M_PID" "$N_PID"
wait_gone "$M_PID" 20
wait_gone "$N_PID" 20
finish
