#!/usr/bin/env bash
# quillmere --serve with the tiny models finds byte copies and near-duplicates with progress on
# the channel, regroups from its cache, verifies deletions byte by byte (a same-file and an
# out-of-scope path never pass), deletes to the Trash of the same data folder, scores blur on the
# thumbnails, lists the blurred copies under a threshold and picks the best of a set.
# Usage: cleanup_e2e.sh QUILLMERE_BIN FIXTURE_MODEL_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"
PHOTOS="$WORK/photos"
mkdir -p "$PHOTOS" "$WORK/P/data/quillmere/models"
noise() { convert -size 1024x768 xc:"$1" -seed "$2" -attenuate 0.3 +noise Gaussian -quality 92 "$3"; }
noise 'rgb(200,40,40)' 1 "$PHOTOS/red.jpg"
cp "$PHOTOS/red.jpg" "$PHOTOS/red_copy.jpg"
noise 'rgb(40,60,210)' 2 "$PHOTOS/blue1.jpg"
noise 'rgb(40,60,210)' 3 "$PHOTOS/blue2.jpg"
noise 'rgb(230,220,40)' 4 "$PHOTOS/yellow.jpg"
# Blurred copies compress well: stored uncompressed, they stay large enough to be indexed.
convert "$PHOTOS/yellow.jpg" -blur 0x12 -define png:compression-level=0 "$PHOTOS/yellow_blurred.png"
noise 'rgb(40,200,60)' 5 "$PHOTOS/green.jpg"
convert "$PHOTOS/green.jpg" -blur 0x12 -define png:compression-level=0 "$PHOTOS/green_blurred.png"
noise white 6 "$WORK/outside.jpg"
mkdir -p "$PHOTOS/sub"
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$WORK/P/data/quillmere/models/"
printf '{"image_dirs": ["%s"]}' "$PHOTOS" >"$WORK/P/data/quillmere/config.json"
small=0
for f in "$PHOTOS"/*.*; do (($(stat -c %s "$f") >= 51200)) || small=1; done
check "every photo is at least 51,200 bytes" test "$small" = 0

check "instance starts" start_serve P QUILLMERE_IPC_TOKEN=p QUILLMERE_MODEL_DIR=
ERR="$P_DIR/err.txt"
TRASH="$P_DIR/data/Trash"
ipc "$P_PORT" p notify_ui_ready '{}' >/dev/null
check "models ready" wait_log "$ERR" "[MlService] Models loaded, service ready" 120
check "event stream open" events_stream "$P_PORT" p "$WORK/events.txt" 300
curl -s -m 200 -H "Authorization: Bearer p" -H 'Content-Type: application/json' \
  -d '{"onProgress":{"__channel__":3}}' "http://127.0.0.1:$P_PORT/ipc/embed_images_stream" >/dev/null
check "indexing completes" wait_log "$WORK/events.txt" '"status":"索引完成 (扫描 8 张, 新增 8 张)"' 120

# py EXPR BODY: evaluates EXPR over the answer's JSON `r` (the status stripped).
py() { /usr/bin/python3 -c "import json,sys; r=json.loads(sys.stdin.read().split(' ',1)[1]); print($1)" <<<"$2"; }
groups_of() { py "';'.join(sorted(g['group_type']+':'+','.join(sorted(p['path'].rsplit('/',1)[1] for p in g['photos'])) for g in r['groups']))" "$1"; }

scan="$(ipc "$P_PORT" p find_duplicates_all '{"threshold":0.9,"onProgress":{"__channel__":11}}')"
echo "first scan: $(groups_of "$scan")"
check "the scan answers" grep -q '^200 {"groups":\[' <<<"$scan"
check "the byte copies form an exact group" grep -qF 'exact:red.jpg,red_copy.jpg' <<<"$(groups_of "$scan")"
check "the near-duplicates form a similar group" grep -qF 'similar:blue1.jpg,blue2.jpg' <<<"$(groups_of "$scan")"
check "the exact copies are in no similar group" test "$(groups_of "$scan" | grep -oE '\bred(_copy)?\.jpg' | wc -l)" = 2
check "progress reached done on the channel" wait_log "$WORK/events.txt" '"stage":"done","current":' 10
check "the first scan ran both stages" wait_log "$ERR" "[Duplicates] Stage 1 (exact): 1 groups" 5
again="$(ipc "$P_PORT" p find_duplicates_all '{"threshold":0.95}')"
check "a higher threshold regroups from the cache" wait_log "$ERR" "[Duplicates] cache hit (key=all), re-cluster only: threshold=0.950" 5
check "the cached regroup keeps the exact group" grep -qF 'exact:red.jpg,red_copy.jpg' <<<"$(groups_of "$again")"
check "a scope of one path is empty at once" test "$(ipc "$P_PORT" p find_duplicates_all "{\"scope\":[\"$PHOTOS/red.jpg\"]}")" = \
  '200 {"groups":[],"total":0,"totalPhotos":0,"totalSaveableBytes":0,"cancelled":false}'
check "cancel answers true" test "$(ipc "$P_PORT" p cancel_dedup_scan '{}')" = "200 true"
check "the cancel is logged" wait_log "$ERR" "[Duplicates] Cancel requested" 5
check "a bad threshold is refused" grep -q '^422 ' <<<"$(ipc "$P_PORT" p find_duplicates_all '{"threshold":"high"}')"

verdicts="$(ipc "$P_PORT" p verify_dedup_deletions "{\"intents\":[{\"group_type\":\"exact\",\"keep\":[\"$PHOTOS/red.jpg\"],\"delete\":[\"$PHOTOS/red_copy.jpg\",\"$PHOTOS/sub/../red.jpg\",\"$WORK/outside.jpg\",\"$PHOTOS/blue1.jpg\"]},{\"group_type\":\"similar\",\"keep\":[\"$PHOTOS/blue1.jpg\"],\"delete\":[\"$PHOTOS/blue2.jpg\"]}]}")"
echo "verdicts: $verdicts"
check "the byte copy is identical" grep -qF "{\"path\":\"$PHOTOS/red_copy.jpg\",\"verdict\":\"identical\",\"detail\":\"与保留项逐字节相同\"}" <<<"$verdicts"
check "the kept file under another name is never identical" grep -qF "{\"path\":\"$PHOTOS/sub/../red.jpg\",\"verdict\":\"different\",\"detail\":\"无法读取比对（与保留项是同一个文件），请人工确认\"}" <<<"$verdicts"
check "a path outside the library cannot be compared" grep -qF "{\"path\":\"$WORK/outside.jpg\",\"verdict\":\"different\",\"detail\":\"无法读取比对（" <<<"$verdicts"
check "another photo differs" grep -qF "{\"path\":\"$PHOTOS/blue1.jpg\",\"verdict\":\"different\"" <<<"$verdicts"
check "a similar group gets similar" grep -qF "{\"path\":\"$PHOTOS/blue2.jpg\",\"verdict\":\"similar\",\"detail\":\"视觉相似组（按相似度选择删除）\"}" <<<"$verdicts"

deleted="$(ipc "$P_PORT" p delete_images "{\"paths\":[\"$PHOTOS/red_copy.jpg\"]}")"
check "the verified copy is deleted" grep -qF "\"deleted\":[\"$PHOTOS/red_copy.jpg\"]" <<<"$deleted"
check "the copy is in the Trash" test -f "$TRASH/files/red_copy.jpg"
check "the deletion dropped the cache" wait_log "$ERR" "[Duplicates] cache invalidated" 5
after="$(ipc "$P_PORT" p find_duplicates_all '{"threshold":0.9}')"
check "after the deletion the exact group is gone" test -z "$(groups_of "$after" | grep exact)"

status="$(ipc "$P_PORT" p get_blur_scan_status '{}')"
check "the blur status answers" grep -qE '^200 \{"remaining":[0-9]+\}$' <<<"$status"
scored="$(ipc "$P_PORT" p scan_blur_scores '{"onProgress":{"__channel__":12}}')"
check "the blur scan answers its count" grep -qE '^200 [0-9]+$' <<<"$scored"
check "every photo with a thumbnail is scored" test "$(ipc "$P_PORT" p get_blur_scan_status '{}')" = '200 {"remaining":0}'
all="$(ipc "$P_PORT" p get_blurry_photos '{"threshold":1e9,"limit":2000}')"
order="$(py "','.join(p['path'].rsplit('/',1)[1] for p in r['photos'])" "$all")"
echo "blurriest first: $order"
check "the blurred copies come first" grep -qE '^(green|yellow)_blurred.png,(green|yellow)_blurred.png,' <<<"$order"
cut="$(py "(r['photos'][1]['blurScore'] + r['photos'][2]['blurScore']) / 2" "$all")"
few="$(ipc "$P_PORT" p get_blurry_photos "{\"threshold\":$cut}")"
check "a lower threshold lists only the blurred copies" test "$(py "len(r['photos'])" "$few")" = 2
check "their sizes are measured" test "$(py "all(p['fileSize'] > 51200 for p in r['photos'])" "$few")" = True
check "the saveable bytes are their sum" test "$(py "r['totalSaveableBytes'] == sum(p['fileSize'] for p in r['photos'])" "$few")" = True

pick="$(ipc "$P_PORT" p smart_pick "{\"paths\":[\"$PHOTOS/yellow_blurred.png\",\"$PHOTOS/yellow.jpg\"]}")"
check "the sharp photo is picked" test "$(py "r[0]['path'].rsplit('/',1)[1] + ':' + str(r[0]['isBest'])" "$pick")" = "yellow.jpg:True"
check "smart_pick answers in its form" grep -qE '^200 \[\{"path":"[^"]*","score":[0-9.]+,"isBest":true,"clarity":' <<<"$pick"
finish
