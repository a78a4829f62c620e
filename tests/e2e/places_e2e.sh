#!/usr/bin/env bash
# quillmere --serve with the tiny models names the places of indexed photos from their EXIF GPS
# (a Beijing district, a city abroad), lists them in the city footprint, upgrades stale names
# once, answers memories and statistics, and stores moments.json as its answer, whole even when
# the server is killed during a generation.
# Usage: places_e2e.sh QUILLMERE_BIN FIXTURE_MODEL_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"
PHOTOS="$WORK/photos"
mkdir -p "$PHOTOS" "$WORK/P/data/quillmere/models"
year_ago="$(date -d '1 year ago' '+%Y:%m:%d')"
# photo NAME COLOUR DATETIME [LAT_DMS LAT_REF LON_DMS LON_REF]
photo() {
  convert -size 1024x768 xc:"$2" -attenuate 0.3 +noise Gaussian -quality 92 "$PHOTOS/$1.jpg"
  local args=(-M"set Exif.Photo.DateTimeOriginal Ascii $3")
  if [[ $# -gt 3 ]]; then
    args+=(-M"set Exif.GPSInfo.GPSLatitude Rational $4" -M"set Exif.GPSInfo.GPSLatitudeRef Ascii $5"
      -M"set Exif.GPSInfo.GPSLongitude Rational $6" -M"set Exif.GPSInfo.GPSLongitudeRef Ascii $7")
  fi
  exiv2 "${args[@]}" "$PHOTOS/$1.jpg"
}
photo shunyi 'rgb(200,120,60)' "$year_ago 10:00:00" "40/1 780/100 0/1" N "116/1 3900/100 0/1" E
photo tokyo 'rgb(202,122,62)' "$year_ago 10:05:00" "35/1 4080/100 0/1" N "139/1 4140/100 0/1" E
photo plain 'rgb(40,90,200)' "2020:01:02 03:04:05"
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$WORK/P/data/quillmere/models/"
printf '{"image_dirs": ["%s"]}' "$PHOTOS" >"$WORK/P/data/quillmere/config.json"

check "photos are big enough to count" test "$(stat -c %s "$PHOTOS/shunyi.jpg")" -ge 51200
check "instance starts" start_serve P QUILLMERE_IPC_TOKEN=p QUILLMERE_MODEL_DIR=
DB="$P_DIR/data/quillmere/photo_db.sqlite"
ipc "$P_PORT" p notify_ui_ready '{}' >/dev/null
check "models ready" wait_log "$P_DIR/err.txt" "[MlService] Models loaded, service ready" 120
check "event stream open" events_stream "$P_PORT" p "$WORK/events.txt" 300
curl -s -m 280 -H "Authorization: Bearer p" -H 'Content-Type: application/json' \
  -d '{"onProgress":{"__channel__":3}}' "http://127.0.0.1:$P_PORT/ipc/embed_images_stream" >/dev/null
check "indexing completes" wait_log "$WORK/events.txt" '"status":"索引完成 (扫描 3 张, 新增 3 张)"' 120

names() { sqlite3 "$DB" "SELECT location || '|' || location_district FROM photos WHERE path LIKE '%/$1.jpg'"; }
check "a Beijing district photo stores its city and district" test "$(names shunyi)" = "北京市|顺义区"
check "a photo abroad stores its country" test "$(names tokyo)" = "Japan|"
check "a photo without GPS has no place" test "$(names plain)" = "|"

fp="$(ipc "$P_PORT" p get_city_footprint '{}')"
check "the footprint lists Beijing with its count, dates and sample" grep -qF \
  "{\"location\":\"北京市\",\"photoCount\":1,\"firstDate\":\"${year_ago//:/-} 10:00:00\",\"lastDate\":\"${year_ago//:/-} 10:00:00\",\"sampleGps\":\"40.13,116.65\",\"samplePath\":\"$PHOTOS/shunyi.jpg\"}" <<<"$fp"
check "the footprint lists the country" grep -qF '"location":"Japan","photoCount":1' <<<"$fp"

sqlite3 "$DB" "UPDATE photos SET location_district = '' WHERE path LIKE '%/shunyi.jpg'; UPDATE photos SET location = 'Old' WHERE path LIKE '%/tokyo.jpg'"
check "the upgrade rewrites the stale names" test "$(ipc "$P_PORT" p migrate_locations_to_district '{}')" = "200 2"
check "the upgrade restored the names" test "$(names shunyi)/$(names tokyo)" = "北京市|顺义区/Japan|"
check "the upgrade set its marker" test "$(sqlite3 "$DB" "SELECT v FROM app_kv WHERE k = 'district_level_migrated_v2'")" = 1
check "a second upgrade changes nothing" test "$(ipc "$P_PORT" p migrate_locations_to_district '{}')" = "200 0"

mem="$(ipc "$P_PORT" p get_memories '{}')"
check "memories hold last year's day" grep -qF "{\"id\":\"on_this_day_${year_ago:0:4}\",\"title\":\"${year_ago:0:4}年的今天\",\"subtitle\":\"2 张照片\",\"memoryType\":\"on_this_day\",\"coverPath\":\"$PHOTOS/tokyo.jpg\"" <<<"$mem"
stats="$(ipc "$P_PORT" p get_photo_stats '{}')"
check "statistics answer in their form" grep -qE '^200 \{"totalPhotos":3,"embeddedPhotos":3,"favoritesCount":0,"cameraStats":\[\],' <<<"$stats"
check "statistics count the places" grep -qF '"locationStats":[{"label":"' <<<"$stats"

check "no moments before the first generation" test "$(ipc "$P_PORT" p get_moments '{}')" = "200 []"
gen="$(ipc "$P_PORT" p generate_moments '{"minPhotos":1,"vectorSimThreshold":-1}')"
MOMENTS="$P_DIR/data/quillmere/moments.json"
check "generate_moments answers the moments" grep -qF "\"start\":\"${year_ago//:/-} 10:00:00\",\"end\":\"${year_ago//:/-} 10:05:00\"" <<<"$gen"
check "moments.json is the answer byte for byte" test "200 $(cat "$MOMENTS")" = "$gen"
check "get_moments reads it back" test "$(ipc "$P_PORT" p get_moments '{}')" = "$gen"
check "a wrong argument type is refused" grep -q '^422 ' <<<"$(ipc "$P_PORT" p generate_moments '{"minPhotos":-1}')"

# kill -9 while a generation may be writing: the file stays a whole list.
curl -s -m 20 -H "Authorization: Bearer p" -H 'Content-Type: application/json' -d '{"minPhotos":1}' \
  "http://127.0.0.1:$P_PORT/ipc/generate_moments" >/dev/null &
PIDS+=($!)
kill -KILL "$P_PID"
check "the killed server is gone" wait_gone "$P_PID" 30
check "moments.json survives the kill whole" /usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$MOMENTS"
finish
