#!/usr/bin/env bash
# The state bridge against a running quillmere --serve: the watch getters, the settings and
# close-behaviour commands, their change events on /events, the source-folder records, and a
# config.json that does not read is kept as it is.
source "$(dirname "$0")/lib.sh"

check "serve starts" start_serve B
T="$(sed -n 's/.*token=//p' <<<"$B_URL")"
P="$B_PORT"
check "event stream open" events_stream "$P" "$T" "$WORK/events.txt" 120

check "memory pressure getter" test "$(ipc "$P" "$T" get_memory_pressure '{}')" != "200 null"
check "index state getter" grep -q '^200 {"db_count":0,"cleared":false,' <<<"$(ipc "$P" "$T" get_index_state '{}')"
check "model state getter" grep -q '^200 {"exists":' <<<"$(ipc "$P" "$T" get_model_state '{}')"
check "system load watch on the stream" wait_log "$WORK/events.txt" 'event: bridge:watch:SystemLoad' 20
ipc "$P" "$T" notify_ui_ready '{}' >/dev/null
check "model state watch on the stream" wait_log "$WORK/events.txt" 'event: bridge:watch:ModelState' 60
check "settings without a file" test "$(ipc "$P" "$T" sync_get_settings '{}')" = \
  '200 {"image_dirs":[],"language":"","photos_per_page":0,"theme":""}'

check "settings saved" test "$(ipc "$P" "$T" sync_set_settings '{"data":{"theme":"dark","image_dirs":["/tmp/Pics"]}}')" = "200 null"
check "settings read back" test "$(ipc "$P" "$T" sync_get_settings '{}')" = \
  '200 {"image_dirs":["/tmp/Pics"],"language":"","photos_per_page":0,"theme":"dark"}'
check "settings event on the stream" wait_log "$WORK/events.txt" 'event: bridge:sync-changed:settings' 10
check "wrong type refused" grep -q '^422 "设置无效' <<<"$(ipc "$P" "$T" sync_set_settings '{"data":{"theme":5}}')"
check "data is required" grep -q '^422 "invalid args `data`' <<<"$(ipc "$P" "$T" sync_set_settings '{}')"

check "api key saved" test "$(ipc "$P" "$T" sync_set_ai_config '{"data":{"api_key":"sk-e2e-secret"}}')" = "200 null"
check "api key not in the file" bash -c '! grep -q sk-e2e-secret "$1"' _ "$B_DIR/data/quillmere/config.json"
check "api key answered to the UI" grep -q '"api_key":"sk-e2e-secret"' <<<"$(ipc "$P" "$T" sync_get_ai_config '{}')"
check "api key not logged" bash -c '! grep -rq sk-e2e-secret "$1" "$2"' _ "$B_DIR/err.txt" "$B_DIR/data/quillmere/logs"

check "behaviour saved" test "$(ipc "$P" "$T" sync_set_behavior '{"data":{"minimize_on_close":false}}')" = "200 null"
check "behaviour read back" test "$(ipc "$P" "$T" sync_get_behavior '{}')" = \
  '200 {"close_action_prompted":true,"minimize_on_close":false,"show_tray_icon":true}'
check "behaviour event on the stream" wait_log "$WORK/events.txt" 'event: bridge:sync-changed:behavior' 10
check "behaviour file in the bridge folder" test -s "$B_DIR/data/quillmere/bridge/behavior.json"

check "library database opened" wait_log "$B_DIR/err.txt" "[Startup] 只读元数据库已就绪" 30
check "source status of a folder outside the sources refused" grep -q '^422 .*dir' \
  <<<"$(ipc "$P" "$T" update_source_status '{"dir":"/tmp/NoSuchPics","status":"done"}')"
check "refused source status not listed" bash -c '! grep -q NoSuchPics <<<"$1"' _ "$(ipc "$P" "$T" sync_get_sources '{}')"
check "display size of an unknown photo" test "$(ipc "$P" "$T" get_photo_display_size '{"path":"/x.jpg"}')" = \
  '200 {"width":0,"height":0}'
check "ml config" grep -q '"compute_backend":"auto"' <<<"$(ipc "$P" "$T" get_ml_config '{}')"
check "batch size range" grep -q '^422 "推理批大小必须在 1 到 256 之间，当前为 0"' <<<"$(ipc "$P" "$T" set_embed_batch '{"value":0}')"

# A config.json that does not read stays as it is.
printf '{"theme": 5}' >"$B_DIR/data/quillmere/config.json"
check "defaults for an unreadable file" grep -q '"theme":""' <<<"$(ipc "$P" "$T" sync_get_settings '{}')"
check "unreadable file refused" grep -q '^422 "config.json 无法解析' <<<"$(ipc "$P" "$T" sync_set_settings '{"data":{"theme":"x"}}')"
check "unreadable file kept" test "$(cat "$B_DIR/data/quillmere/config.json")" = '{"theme": 5}'

kill -TERM "$B_PID"
check "serve exits on SIGTERM" wait_gone "$B_PID" 20
finish
