#!/usr/bin/env bash
# Search on quillmere --serve with the tiny colour-aware models: index a generated folder of
# red, green and blue photos, search a colour word (that colour first, similarities as the
# threshold keeps them), page with search_next_page until hasMore is false, repeat within 30 s
# (the same searchId, answered from the recent replies, paging again after another listing), and
# combine rules (date, camera, rating, tag) with the text in composite_search; a rule the reader
# refuses answers its text.
# Usage: search_e2e.sh QUILLMERE_BIN FIXTURE_MODEL_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"
PHOTOS="$WORK/photos"
mkdir -p "$PHOTOS" "$WORK/S/data/quillmere/models"
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$WORK/S/data/quillmere/models/"
for photo in red:'#d81b1b':Alpha:2023 green:'#1fa33a':Beta:2024 blue:'#1b3fd8':Beta:2024; do
  IFS=: read -r name hex camera year <<<"$photo"
  for i in 0 1 2 3; do
    f="$PHOTOS/${name}_$i.jpg"
    convert -size 1024x768 "xc:$hex" -attenuate 0.15 +noise Gaussian -quality 92 "$f"
    exiv2 -M"set Exif.Image.Model $camera" -M"set Exif.Photo.DateTimeOriginal $year:05:0$((i + 1)) 10:00:00" "$f"
  done
done
printf '{"image_dirs":["%s"]}' "$PHOTOS" >"$WORK/S/data/quillmere/config.json"

json() { /usr/bin/python3 -c "import json,sys; d=json.loads(sys.stdin.read().split(' ',1)[1]); print($1)"; }

check "instance starts" start_serve S QUILLMERE_IPC_TOKEN=s QUILLMERE_MODEL_DIR=
ipc "$S_PORT" s notify_ui_ready '{}' >/dev/null
check "models ready" wait_log "$S_DIR/err.txt" "[MlService] Models loaded, service ready" 120
indexed="$(curl -s -m 300 -H 'Authorization: Bearer s' -d '{}' "http://127.0.0.1:$S_PORT/ipc/embed_images_stream")"
check "indexing ran" grep -q . <<<"$indexed"
check "twelve photos indexed" test "$(ipc "$S_PORT" s get_db_count '{}')" = "200 12"
check "the library total" test "$(ipc "$S_PORT" s get_photo_total '{}')" = "200 12"

first="$(ipc "$S_PORT" s search '{"keyword":"red","topK":10000,"pageSize":2}')"
check "search answers" test "${first%% *}" = 200
check "red photos rank first" test "$(json "[r['path'].rsplit('/',1)[1][:4] for r in d['results']]" <<<"$first")" = "['red_', 'red_']"
check "similarities lie in (0.2, 1] best first" test "$(json "all(0.2 <= r['similarity'] <= 1 for r in d['results']) and d['results'][0]['similarity'] >= d['results'][1]['similarity']" <<<"$first")" = True
check "semantic results carry no place" test "$(json "[r['location'] for r in d['results']]" <<<"$first")" = "[None, None]"
id="$(json "d['searchId']" <<<"$first")"
total="$(json "d['total']" <<<"$first")"
seen=2 page=1 more=True names="$(json "' '.join(r['path'] for r in d['results'])" <<<"$first")"
while [[ "$more" == True && $page -lt 20 ]]; do
  next="$(ipc "$S_PORT" s search_next_page "{\"searchId\":$id,\"page\":$page}")"
  more="$(json "d['hasMore']" <<<"$next")"
  seen=$((seen + $(json "len(d['results'])" <<<"$next")))
  names="$names $(json "' '.join(r['path'] for r in d['results'])" <<<"$next")"
  page=$((page + 1))
done
check "paging ends with hasMore false" test "$more" = False
check "pages cover the list once" test "$seen" = "$total"
check "no photo is served twice" test "$(tr ' ' '\n' <<<"$names" | sort | uniq -d | wc -l)" = 0
check "red photos before the others" test "$(tr ' ' '\n' <<<"$names" | head -4 | grep -c '/red_')" = 4
page1="$(ipc "$S_PORT" s search_next_page "{\"searchId\":$id,\"page\":1}" | json "[r['path'] for r in d['results']]")"
check "another listing takes the page cache" test "$(ipc "$S_PORT" s get_recent_photos '{"pageSize":2}' | cut -c1-3)" = 200
check "the search's id has expired" test "$(ipc "$S_PORT" s search_next_page "{\"searchId\":$id,\"page\":1}")" = '422 "Search cache expired (new search issued)"'
again="$(ipc "$S_PORT" s search '{"keyword":"red","topK":10000,"pageSize":2}')"
check "a repeat within 30 s answers the same searchId" test "$(json "d['searchId']" <<<"$again")" = "$id"
check "the repeat came from the recent replies" wait_log "$S_DIR/err.txt" "命中近期结果缓存" 5
check "the repeated id pages its own list again" test "$(ipc "$S_PORT" s search_next_page "{\"searchId\":$id,\"page\":1}" | json "[r['path'] for r in d['results']]")" = "$page1"

composite() { ipc "$S_PORT" s composite_search "{\"query\":$1,\"topK\":10000,\"pageSize\":100}"; }
paths_of() { json "sorted(r['path'].rsplit('/',1)[1] for r in d['results'])"; }
check "camera filter alone lists its photos" test "$(composite '{"filters":[{"type":"camera","model":"Alpha"}]}' | paths_of)" = "['red_0.jpg', 'red_1.jpg', 'red_2.jpg', 'red_3.jpg']"
check "date range with a text keeps that year's photos" test "$(composite '{"semantic":"blue","filters":[{"type":"date_range","start":"2024-01","end":"2024-12"}]}' | json "[r['path'].rsplit('/',1)[1][:4] for r in d['results']][:4]")" = "['blue', 'blue', 'blue', 'blue']"
check "date range never lets 2023 in" test "$(composite '{"semantic":"red","filters":[{"type":"date_range","start":"2024-01","end":"2024-12"}]}' | json "any('red_' in r['path'] for r in d['results'])")" = False
check "tags stored" test "$(ipc "$S_PORT" s sync_set_tags "{\"app\":null,\"data\":{\"tags\":{\"$PHOTOS/green_1.jpg\":[\"park\"],\"$PHOTOS/red_2.jpg\":[\"park\"]}}}" | cut -c1-3)" = 200
check "tag, camera and rating combine with AND" test "$(composite '["green",[{"type":"tag","name":"park"},{"type":"camera","model":"Beta"},{"type":"rating_min","value":0}]]' | paths_of)" = "['green_1.jpg']"
check "an unrated library has nothing at rating 1" test "$(composite '{"filters":[{"type":"rating_min","value":1}]}' | json "d['total']")" = 0
# No rating command is served yet: star two photos in the library database itself.
check "two photos starred" sqlite3 -cmd ".timeout 10000" "$WORK/S/data/quillmere/photo_db.sqlite" \
  "UPDATE photos SET rating = 4 WHERE path = '$PHOTOS/blue_2.jpg'; UPDATE photos SET rating = 2 WHERE path = '$PHOTOS/red_1.jpg'"
check "a minimum rating with a text keeps the starred photo" test "$(composite '{"semantic":"blue","filters":[{"type":"rating_min","value":3}]}' | json "[(r['path'].rsplit('/',1)[1], r['rating']) for r in d['results']]")" = "[('blue_2.jpg', 4)]"
check "a minimum rating alone lists both starred photos" test "$(composite '{"filters":[{"type":"rating_min","value":2}]}' | paths_of)" = "['blue_2.jpg', 'red_1.jpg']"
refused="$(composite '{"filters":[{"type":"Camera","model":"Alpha"}]}')"
check "a refused rule answers the reader's text" test "$refused" = '422 "invalid args `query` for command `composite_search`: unknown variant `Camera`, expected one of `date_range`, `year`, `month`, `relative_date`, `location`, `camera`, `tag`, `rating_min`, `favorite`, `color`"'
kill -TERM "$S_PID"
wait_gone "$S_PID" 20
finish
