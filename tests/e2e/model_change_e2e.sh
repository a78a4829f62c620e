#!/usr/bin/env bash
# A change of image model on quillmere --serve: a library indexed with the tiny models, the image
# encoder replaced by another file (the same network, other bytes) and the server started again.
# The first start records the model without making anything again; after the change every vector
# is made again by the vector backfill over its own row (vec.f16 keeps its size, the progress goes
# out on the BackfillState watch), and searches find the photos again, no longer incomplete.
# Usage: model_change_e2e.sh QUILLMERE_BIN FIXTURE_MODEL_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"
PHOTOS="$WORK/photos"
MODELS="$WORK/C/data/quillmere/models"
VEC="$WORK/C/data/quillmere/vec.f16"
mkdir -p "$PHOTOS" "$MODELS"
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$MODELS/"
for photo in red:'#d81b1b' blue:'#1b3fd8'; do
  IFS=: read -r name hex <<<"$photo"
  for i in 0 1 2; do
    convert -size 1024x768 "xc:$hex" -attenuate 0.15 +noise Gaussian -quality 92 "$PHOTOS/${name}_$i.jpg"
  done
done
printf '{"image_dirs":["%s"]}' "$PHOTOS" >"$WORK/C/data/quillmere/config.json"

json() { /usr/bin/python3 -c "import json,sys; d=json.loads(sys.stdin.read().split(' ',1)[1]); print($1)"; }
start_loaded() {
  start_serve C QUILLMERE_IPC_TOKEN=c QUILLMERE_MODEL_DIR= || return 1
  ipc "$C_PORT" c notify_ui_ready '{}' >/dev/null
  wait_log "$C_DIR/err.txt" "[MlService] Models loaded, service ready" 120
}
stop_server() { kill -TERM "$C_PID"; wait_gone "$C_PID" 30; }
red_first() {
  local answer
  answer="$(ipc "$C_PORT" c search '{"keyword":"red","topK":10000,"pageSize":3}')"
  test "$(json "[r['path'].rsplit('/',1)[1][:4] for r in d['results']] + [d['incomplete']]" <<<"$answer")" = "['red_', 'red_', 'red_', False]"
}

check "first start with the models" start_loaded
check "the model is recorded, nothing made again" wait_log "$C_DIR/err.txt" "[ModelId] 已记录当前图像模型" 10
indexed="$(curl -s -m 300 -H 'Authorization: Bearer c' -d '{}' "http://127.0.0.1:$C_PORT/ipc/embed_images_stream")"
check "indexing ran" grep -q . <<<"$indexed"
check "six photos indexed" test "$(ipc "$C_PORT" c get_db_count '{}')" = "200 6"
check "red photos rank first, complete" red_first
size_before="$(stat -c %s "$VEC")"
check "six vectors in the file" test "$size_before" = $((6 * 512 * 2))
check "first server stops" stop_server

# Another build of the image encoder: same network, other bytes.
/usr/bin/python3 - "$MODELS/image_encoder_dml.onnx" <<'PY'
import sys, onnx
m = onnx.load(sys.argv[1])
m.doc_string = "another build of the image encoder"
onnx.save(m, sys.argv[1])
PY
check "second start with the other model" start_loaded
check "the change is seen" wait_log "$C_DIR/err.txt" "[ModelId] 图像模型已更换，6 张照片的向量将重新生成" 10
check "the backfill makes them again" wait_log "$C_DIR/err.txt" "[Backfill] 更换模型后的向量重建已完成" 180
backfill_done() { ipc "$C_PORT" c get_backfill_state '{}' | grep -q '"done":6'; }
check "the backfill's progress says six" wait_for 30 backfill_done
check "vec.f16 kept its size" test "$(stat -c %s "$VEC")" = "$size_before"
check "still six photos" test "$(ipc "$C_PORT" c get_db_count '{}')" = "200 6"
check "red photos rank first again, complete" red_first
check "second server stops" stop_server
finish
