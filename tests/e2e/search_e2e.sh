#!/usr/bin/env bash
# Search on quillmere --serve with the tiny colour-aware models: index a generated folder of
# red, green and blue photos, search a colour word (that colour first, similarities as the
# threshold keeps them), page with search_next_page until hasMore is false, repeat within 30 s
# (the same searchId, answered from the recent replies, paging again after another listing), and
# combine rules (date, camera, rating, tag) with the text in composite_search; a rule the reader
# refuses answers its text. Then ratings through their commands, browsing by date, the colour
# backfill and colour search, search by a pasted image and the path diagnostics.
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
check "a rating is set" test "$(ipc "$S_PORT" s set_photo_rating "{\"path\":\"$PHOTOS/blue_2.jpg\",\"rating\":4}")" = "200 null"
check "a batch rating is set" test "$(ipc "$S_PORT" s batch_set_rating "{\"paths\":[\"$PHOTOS/red_1.jpg\",\"$PHOTOS/red_1.jpg\"],\"rating\":2}")" = "200 null"
for bad in -1 2.5 '"3"'; do
  check "rating $bad is refused before the command runs" grep -q '^422 "invalid args `rating` for command `set_photo_rating`' <<<"$(ipc "$S_PORT" s set_photo_rating "{\"path\":\"$PHOTOS/blue_2.jpg\",\"rating\":$bad}")"
done
check "a bad batch changes nothing" grep -q '^422 "invalid args `paths`' <<<"$(ipc "$S_PORT" s batch_set_rating "{\"paths\":[\"$PHOTOS/blue_2.jpg\",7],\"rating\":1}")"
check "a minimum rating with a text keeps the starred photo" test "$(composite '{"semantic":"blue","filters":[{"type":"rating_min","value":3}]}' | json "[(r['path'].rsplit('/',1)[1], r['rating']) for r in d['results']]")" = "[('blue_2.jpg', 4)]"
check "a minimum rating alone lists both starred photos" test "$(composite '{"filters":[{"type":"rating_min","value":2}]}' | paths_of)" = "['blue_2.jpg', 'red_1.jpg']"
refused="$(composite '{"filters":[{"type":"Camera","model":"Alpha"}]}')"
check "a refused rule answers the reader's text" test "$refused" = '422 "invalid args `query` for command `composite_search`: unknown variant `Camera`, expected one of `date_range`, `year`, `month`, `relative_date`, `location`, `camera`, `tag`, `rating_min`, `favorite`, `color`, `rating_max`"'
check "a rating above 5 is stored as 5" test "$(ipc "$S_PORT" s set_photo_rating "{\"path\":\"$PHOTOS/green_3.jpg\",\"rating\":7}")" = "200 null"
check "the listing shows the ratings" test "$(ipc "$S_PORT" s get_recent_photos '{"sort":"rating","pageSize":3}' | json "[(r['path'].rsplit('/',1)[1], r['rating']) for r in d['results']]")" = "[('green_3.jpg', 5), ('blue_2.jpg', 4), ('red_1.jpg', 2)]"

# Browsing by date: a year pages through search_next_page; the timeline and the calendar count days.
year="$(ipc "$S_PORT" s search_by_date '{"year":"2024","pageSize":5}')"
check "the 2024 photos, newest first" test "$(json "(d['total'], len(d['results']), d['hasMore'], d['results'][0]['datetime'])" <<<"$year")" = "(8, 5, True, '2024-05-04 10:00:00')"
check "their second page" test "$(ipc "$S_PORT" s search_next_page "{\"searchId\":$(json "d['searchId']" <<<"$year"),\"page\":1}" | json "(len(d['results']), d['hasMore'])")" = "(3, False)"
check "one day" test "$(ipc "$S_PORT" s search_by_date '{"year":"2023","month":"05","day":"02"}' | json "[r['path'].rsplit('/',1)[1] for r in d['results']]")" = "['red_1.jpg']"
check "a bad year" test "$(ipc "$S_PORT" s search_by_date '{"year":"23"}')" = '422 "Invalid year: 23"'
check "a bad month" test "$(ipc "$S_PORT" s search_by_date '{"year":"2023","month":"5"}')" = '422 "Invalid month/day: 5"'
check "the timeline" test "$(ipc "$S_PORT" s get_timeline '{}')" = '200 {"2023":{"05":4},"2024":{"05":8}}'
check "the calendar" test "$(ipc "$S_PORT" s get_photo_dates '{}' | json "sorted(d.items())")" = "[('2023-05-01', 1), ('2023-05-02', 1), ('2023-05-03', 1), ('2023-05-04', 1), ('2024-05-01', 2), ('2024-05-02', 2), ('2024-05-03', 2), ('2024-05-04', 2)]"

# Colours: the backfill loop fills every photo's colour and a red query ranks the red photos first.
for step in 1 2 3 4 5 6 7 8; do
  progress="$(ipc "$S_PORT" s backfill_colors '{"batchSize":5}')"
  [[ "$(json "d['remaining']" <<<"$progress")" == 0 ]] && break
done
check "the backfill ends with every colour" test "$progress" = '200 {"processed":12,"total":12,"remaining":0}'
check "red first for a red query" test "$(ipc "$S_PORT" s search_by_color '{"r":216,"g":27,"b":27,"limit":4}' | json "[r['path'].rsplit('/',1)[1][:4] for r in d]")" = "['red_', 'red_', 'red_', 'red_']"
check "a colour channel above 255 is refused" grep -q '^422 "invalid args `r`' <<<"$(ipc "$S_PORT" s search_by_color '{"r":256,"g":0,"b":0}')"

# A pasted image: its look-alikes first, pageable, and no private file left behind.
convert -size 64x48 'xc:#1b3fd8' "$WORK/paste.png"
printf '{"data":"%s","topK":10000,"pageSize":4}' "$(base64 -w0 "$WORK/paste.png")" >"$WORK/paste.json"
pasted="$(curl -s -m 60 -o "$WORK/body" -w '%{http_code}' -H 'Authorization: Bearer s' -H 'Content-Type: application/json' \
  --data-binary "@$WORK/paste.json" "http://127.0.0.1:$S_PORT/ipc/search_similar_from_base64") $(cat "$WORK/body")"
check "the pasted image's colour first" test "$(json "[r['path'].rsplit('/',1)[1][:4] for r in d['results']]" <<<"$pasted")" = "['blue', 'blue', 'blue', 'blue']"
check "the pasted search pages" test "$(ipc "$S_PORT" s search_next_page "{\"searchId\":$(json "d['searchId']" <<<"$pasted"),\"page\":1}" | cut -c1-3)" = 200
check "the pasted image went to a private file in the data folder" grep -q "external image saved to $WORK/S/data/quillmere/paste/quillmere_paste_[0-9]*_.*\.png" "$S_DIR/err.txt"
check "no pasted file is left" test -d "$WORK/S/data/quillmere/paste" -a -z "$(ls -A "$WORK/S/data/quillmere/paste")"
check "a data-URL prefix is refused" grep -q '^422 "base64 decode failed: Invalid symbol' <<<"$(ipc "$S_PORT" s search_similar_from_base64 '{"data":"data:image/png;base64,iVBORw0KGgo="}')"
check "text that is no image is refused" test "$(ipc "$S_PORT" s search_similar_from_base64 '{"data":"aGVsbG8gd29ybGQ="}')" = '422 "无法识别图片格式: The image format could not be determined"'
check "a stored path's vector line" grep -Eq '^200 "dim=[0-9]+ norm=[01]\.[0-9]{4} cos\(first_row\)=-?[0-9]\.[0-9]{4}"$' <<<"$(ipc "$S_PORT" s debug_path_match "{\"imagePath\":\"$PHOTOS/red_0.jpg\"}")"
check "an unknown path" test "$(ipc "$S_PORT" s debug_path_match '{"imagePath":"/nope.jpg"}')" = '422 "path 不在 vec.f16 中: /nope.jpg"'
kill -TERM "$S_PID"
wait_gone "$S_PID" 20
finish
