#!/usr/bin/env bash
# A read-only data folder (a backup mounted read-only): after a clean run the data folder is
# served through a read-only bind mount; the server lists, counts and searches the library and
# refuses a write with a clear text. A bind mount needs root: without it the folder's write
# permissions are taken away instead (root ignores those, so root without mount skips: exit 77).
# Usage: read_only.sh QUILLMERE_BIN TINY_CLIP_DIR
source "$(dirname "$0")/../e2e/lib.sh"
MODELS="$2"
PHOTOS="$WORK/photos"
mkdir -p "$PHOTOS" "$WORK/RW/data/quillmere/models"
for i in $(seq 1 6); do
  convert -size 1024x768 xc:"rgb($((i * 30)),100,$((200 - i * 20)))" -attenuate 0.4 +noise Gaussian -quality 92 "$PHOTOS/p$i.jpg"
done
cp "$MODELS/image_encoder_dml.onnx" "$MODELS/text_encoder.onnx" "$MODELS/vocab.txt" "$WORK/RW/data/quillmere/models/"
printf '{"image_dirs":["%s"],"auto_index_enabled":false,"auto_index_default_applied":true}' "$PHOTOS" >"$WORK/RW/data/quillmere/config.json"
serve() {
  start_serve "$1" QUILLMERE_IPC_TOKEN=t QUILLMERE_MODEL_DIR= || return 1
  local port="${1}_PORT" dir="${1}_DIR"
  ipc "${!port}" t notify_ui_ready '{}' >/dev/null
  wait_log "${!dir}/err.txt" "[MlService] Models loaded, service ready" 120
}
check "the writable run starts" serve RW
check "it indexes" test "$(curl -s -m 280 -H 'Authorization: Bearer t' -d '{}' "http://127.0.0.1:$RW_PORT/ipc/embed_images_stream")" = '{"status":"started"}'
kill -TERM "$RW_PID"
wait_gone "$RW_PID" 60

RO="$WORK/RO/data"
mkdir -p "$RO"
if mount --bind "$WORK/RW/data" "$RO" 2>/dev/null && mount -o remount,ro,bind "$RO" 2>/dev/null; then
  trap 'umount -l "$RO" 2>/dev/null; cleanup' EXIT
  echo "the data folder is a read-only bind mount"
elif ((EUID != 0)); then
  rmdir "$RO"
  cp -a "$WORK/RW/data" "$WORK/RO/"
  chmod -R a-w "$RO"
  trap 'chmod -R u+w "$RO" 2>/dev/null; cleanup' EXIT
  echo "the data folder has no write permission"
else
  echo "skip: neither a read-only mount nor permissions can make the data folder read-only here"
  ((FAILS)) && finish
  exit 77
fi
# start_serve writes the steady governor's file into the data folder: on a read-only one it
# stays as the writable run left it.
check "the server starts on the read-only folder" serve RO
check "it counts the library" test "$(ipc "$RO_PORT" t get_db_count '{}')" = "200 6"
check "it lists the library" test "$(ipc "$RO_PORT" t get_photo_total '{}')" = "200 6"
search="$(ipc "$RO_PORT" t search '{"keyword":"照片","topK":10,"offset":0,"pageSize":10}')"
check "it searches the library" grep -qE "^200 .*\"total\":[1-9]" <<<"$search"
removal="$(ipc "$RO_PORT" t delete_dir_index "{\"dir\":\"$PHOTOS\"}")"
check "a write is refused with a clear text" grep -q '^422 .*readonly' <<<"$removal"
check "and loses nothing" test "$(ipc "$RO_PORT" t get_photo_total '{}')" = "200 6"
echo "read-only: count $(ipc "$RO_PORT" t get_db_count '{}'); removal answered: $removal"
kill -TERM "$RO_PID"
check "the server exits" wait_gone "$RO_PID" 60
finish
