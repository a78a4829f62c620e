#!/usr/bin/env bash
# Every object answer of quillmere --serve, and the events and channel messages of an indexing
# run, in its record's form: the raw bytes the UI receives are compared with the record (keys in
# the record's order, 32-bit floats at their shortest float32 text, compact), one row a command.
# The bridge's stores answer their value form (keys in byte order), which is their record's.
# Usage: record_forms_e2e.sh QUILLMERE_BIN FIXTURE_MODEL_DIR
source "$(dirname "$0")/lib.sh"
FIXTURES="$2"
FORMS="/usr/bin/python3 $(dirname "$0")/record_forms.py"
PHOTOS="$WORK/photos"
mkdir -p "$PHOTOS" "$WORK/R/data/quillmere/models"
cp "$FIXTURES/image_encoder_dml.onnx" "$FIXTURES/text_encoder.onnx" "$FIXTURES/vocab.txt" "$WORK/R/data/quillmere/models/"
for photo in red:'#d81b1b':Alpha green:'#1fa33a':Beta blue:'#1b3fd8':Beta; do
  IFS=: read -r name hex camera <<<"$photo"
  convert -size 1024x768 "xc:$hex" -attenuate 0.15 +noise Gaussian -quality 92 "$PHOTOS/$name.jpg"
  exiv2 -M"set Exif.Image.Model $camera" -M"set Exif.Photo.DateTimeOriginal 2024:05:01 10:00:00" "$PHOTOS/$name.jpg"
done
printf '{"image_dirs":["%s"]}' "$PHOTOS" >"$WORK/R/data/quillmere/config.json"

check "instance starts" start_serve R QUILLMERE_IPC_TOKEN=r QUILLMERE_MODEL_DIR=
ipc "$R_PORT" r notify_ui_ready '{}' >/dev/null
check "models ready" wait_log "$R_DIR/err.txt" "[MlService] Models loaded, service ready" 120
check "event stream open" events_stream "$R_PORT" r "$WORK/events.txt" 300
indexed="$(curl -s -m 280 -H 'Authorization: Bearer r' -d '{"onProgress":{"__channel__":5}}' \
  "http://127.0.0.1:$R_PORT/ipc/embed_images_stream")"
check "indexing ran" test "$indexed" = '{"status":"started"}'
check "the run's last progress event" wait_log "$WORK/events.txt" '"status":"索引完成 (扫描 3 张, 新增 3 张)"' 30

# form COMMAND ARGS FORM: the answer is 200 and its body has the record's form.
form() {
  local answer
  answer="$(ipc "$R_PORT" r "$1" "$2")"
  if [[ "${answer%% *}" != 200 ]]; then
    fail "$1: answered ${answer:0:300}"
    return
  fi
  if printf '%s' "${answer#* }" | $FORMS "$3"; then echo "ok: $1 answers $3"; else fail "$1 answers $3"; fi
}

# search_next_page pages the newest search: its id is taken right before that row.
search_id() {
  ipc "$R_PORT" r search '{"keyword":"red","topK":10,"pageSize":1}' |
    /usr/bin/python3 -c "import json,sys; print(json.loads(sys.stdin.read().split(' ',1)[1])['searchId'])"
}

# command                    arguments                                                   record
form get_index_state           '{}'                                                         IndexState
form get_model_state           '{}'                                                         ModelState
form get_power_state           '{}'                                                         PowerState
form get_backfill_state        '{}'                                                         BackfillState
form get_ocr_backfill_state    '{}'                                                         BackfillState
form get_thumbnail_gen_state   '{}'                                                         ThumbnailGenState
form get_auto_categorize_state '{}'                                                         AutoCategorizeState
form get_system_load_state     '{}'                                                         SystemLoad
form get_memory_pressure       '{}'                                                         MemoryPressureState
form get_system_load           '{}'                                                         GovernorStatus
form get_governor_config       '{}'                                                         ResourceGovernorConfig
form get_ml_config             '{}'                                                         MlConfig
form get_inference_info        '{}'                                                         InferenceInfo
form load_models               '{}'                                                         ModelLoadResult
form get_photo_display_size    "{\"path\":\"$PHOTOS/red.jpg\"}"                             PhotoDisplaySize
form search                    '{"keyword":"red","topK":10,"pageSize":2}'                   SearchPage
form search_next_page          "{\"searchId\":$(search_id),\"page\":0}"                      SearchPage
form composite_search          '{"query":{"semantic":"blue","filters":[{"type":"camera","model":"Beta"}]},"topK":10}' SearchPage
form composite_search          '{"query":{"filters":[{"type":"camera","model":"Alpha"}]},"topK":10}' SearchPage
form search_similar_images     "{\"imagePath\":\"$PHOTOS/green.jpg\",\"topK\":10}"          SearchPage
form get_recent_photos         '{"pageSize":2}'                                             SearchPage
form search_by_date            '{"year":"2024","pageSize":1}'                               SearchPage
form backfill_colors           '{}'                                                         BatchProgress
form search_by_color           '{"r":200,"g":10,"b":10,"limit":3}'                          "[ColorMatch]"
form get_photos_by_tag         '{"tag":"none"}'                                             SearchPage
form get_photos_by_paths       "{\"paths\":[\"$PHOTOS/red.jpg\",\"$PHOTOS/blue.jpg\"]}"     '[SearchResult]'
form get_on_this_day_photos    '{}'                                                         '[SearchResult]'
form get_filter_candidates     '{}'                                                         FilterCandidates
form prescan_dir               "{\"dir\":\"$PHOTOS\"}"                                      PrescanResult
form get_dir_stats             "{\"dirs\":[\"$PHOTOS\"]}"                                   '[DirCount]'
form get_image                 "{\"path\":\"$PHOTOS/red.jpg\"}"                             ThumbnailRef
form get_images_batch          "{\"paths\":[\"$PHOTOS/red.jpg\"]}"                          '{ThumbnailRef}'
form sync_get_settings         '{}'                                                         AppSettings
form sync_get_ai_config        '{}'                                                         AiConfig
form sync_get_behavior         '{}'                                                         BehaviorState
form sync_get_sources          '{}'                                                         SourceStatuses

# The rows must see real content, not only empty lists.
check "the search rows carry results" grep -q '"results":\[{"path":' <<<"$(ipc "$R_PORT" r search '{"keyword":"red","topK":10}')"
check "the filter candidates name the cameras" grep -qF '"cameras":["Alpha","Beta"]' <<<"$(ipc "$R_PORT" r get_filter_candidates '{}')"

# events FILTER NAME FORM: every data line of the named events (after FILTER) has the form.
events() {
  local name="$1" form_name="$2" count=0 line
  while IFS= read -r line; do
    count=$((count + 1))
    if ! printf '%s' "$line" | $FORMS "$form_name"; then
      fail "$name event $count is no $form_name"
      return
    fi
  done < <(awk -v want="event: $name" '$0 == want { getline; sub(/^data: /, ""); print }' "$WORK/events.txt")
  if ((count)); then echo "ok: $count $name events in the $form_name form"; else fail "no $name event seen"; fi
}
events embed-progress EmbedProgress
events channel EmbedChannelMessage
# A photo the run never saw has no BlurHash yet: asking for it announces one on blurhash-ready.
convert -size 1024x768 'xc:#777777' -attenuate 0.15 +noise Gaussian -quality 92 "$PHOTOS/late.jpg"
ipc "$R_PORT" r ensure_blurhashes "{\"paths\":[\"$PHOTOS/late.jpg\"]}" >/dev/null
check "blurhash-ready reaches /events" wait_log "$WORK/events.txt" 'event: blurhash-ready' 60
events blurhash-ready BlurhashReady
kill -TERM "$R_PID"
check "exits on SIGTERM" wait_gone "$R_PID" 30
finish
