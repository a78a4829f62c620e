#!/usr/bin/env bash
# quillmere --serve without any CLIP model (basic mode): a generated folder is indexed with
# rows but no vectors; the library still lists, sorts and filters every photo, and text
# search answers by file name (composite search by file name within its filters) instead of
# failing on the query it cannot embed.
# Usage: basic_e2e.sh QUILLMERE_BIN
source "$(dirname "$0")/lib.sh"
PHOTOS="$WORK/photos"
mkdir -p "$PHOTOS/sunset" "$WORK/B/data/quillmere"
for photo in Sunset_Beach:Alpha forest_path:Beta city_night:Alpha harbour:Beta; do
  IFS=: read -r name camera <<<"$photo"
  f="$PHOTOS/$name.jpg"
  convert -size 1024x768 xc:'#7a6a5a' -attenuate 0.3 +noise Gaussian -quality 92 "$f"
  exiv2 -M"set Exif.Image.Model $camera" "$f"
done
# A folder named like the query: its photo's own name does not match.
convert -size 1024x768 xc:'#5a6a7a' -attenuate 0.3 +noise Gaussian -quality 92 "$PHOTOS/sunset/IMG_0001.jpg"
printf '{"image_dirs":["%s"]}' "$PHOTOS" >"$WORK/B/data/quillmere/config.json"

json() { /usr/bin/python3 -c "import json,sys; d=json.loads(sys.stdin.read().split(' ',1)[1]); print($1)"; }
names() { json "[r['path'].rsplit('/',1)[1] for r in d['results']]"; }
json_list_reversed() { /usr/bin/python3 -c "import ast,sys; print(list(reversed(ast.literal_eval(sys.stdin.read()))))"; }

check "instance without models starts" start_serve B QUILLMERE_IPC_TOKEN=b QUILLMERE_MODEL_DIR=
ipc "$B_PORT" b notify_ui_ready '{}' >/dev/null
check "no model files" grep -q '"exists":false' <<<"$(ipc "$B_PORT" b get_model_state '{}')"
indexed="$(curl -s -m 280 -H 'Authorization: Bearer b' -H 'Content-Type: application/json' -d '{}' \
  "http://127.0.0.1:$B_PORT/ipc/embed_images_stream")"
check "indexing ran in basic mode" test "$indexed" = '{"status":"started"}'
check "every photo has a row" test "$(ipc "$B_PORT" b get_photo_total '{}')" = "200 5"
check "no photo has a search vector" test "$(ipc "$B_PORT" b get_db_count '{}')" = "200 0"
check "the index state counts the rows" grep -qF '"db_count":5' <<<"$(ipc "$B_PORT" b get_index_state '{}')"

listed="$(ipc "$B_PORT" b get_recent_photos '{"limit":2000,"offset":0,"sort":"path","dir":"asc","pageSize":100}')"
check "the default listing shows every photo" test "$(json "d['totalMatches']" <<<"$listed")" = 5
descending="$(ipc "$B_PORT" b get_recent_photos '{"limit":2000,"offset":0,"sort":"path","dir":"desc","pageSize":100}')"
check "sorted by name both ways" test "$(names <<<"$listed" | json_list_reversed)" = "$(names <<<"$descending")"
check "the filter candidates name every camera" test "$(ipc "$B_PORT" b get_filter_candidates '{}' | json "sorted(c if isinstance(c, str) else c.get('name', c.get('value')) for c in d['cameras'])")" = "['Alpha', 'Beta']"
check "filters list the light rows" test "$(ipc "$B_PORT" b composite_search \
  '{"query":{"filters":[{"type":"camera","model":"Alpha"}]},"topK":10000,"pageSize":100}' | json "sorted(r['path'].rsplit('/',1)[1] for r in d['results'])")" \
  = "['Sunset_Beach.jpg', 'city_night.jpg']"

found="$(ipc "$B_PORT" b search '{"keyword":"sunset","topK":10000,"offset":0,"pageSize":100}')"
check "a text search answers without a model" test "${found%% *}" = 200
check "it finds the photo by its file name only" test "$(names <<<"$found")" = "['Sunset_Beach.jpg']"
check "the search pages like any other" test "$(json "(d['total'], d['hasMore'], d['searchId'] > 0)" <<<"$found")" = "(1, False, True)"
check "the fallback is logged" wait_log "$B_DIR/err.txt" "按文件名匹配 keyword='sunset'" 5
check "two words must both be in the name" test "$(ipc "$B_PORT" b search '{"keyword":"night city","topK":100}' | names)" = "['city_night.jpg']"
check "no match is an empty page, not an error" test "$(ipc "$B_PORT" b search '{"keyword":"mountain","topK":100}' | json "(d['total'], d['results'])")" = "(0, [])"
composite() { ipc "$B_PORT" b composite_search "{\"query\":$1,\"topK\":10000,\"pageSize\":100}" | names; }
check "a text with filters matches names within them" test "$(composite '{"semantic":"path","filters":[{"type":"camera","model":"Beta"}]}')" = "['forest_path.jpg']"
check "a name outside the filters stays out" test "$(composite '{"semantic":"sunset","filters":[{"type":"camera","model":"Beta"}]}')" = "[]"
kill -TERM "$B_PID"
check "exits after SIGTERM" wait_gone "$B_PID" 20
finish
