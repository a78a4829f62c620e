#!/usr/bin/env bash
# quillmere --serve keeps usage events in UTC day files (at a pinned clock), feedback in
# exclusive files, behaviour events after the whitelist with suggestions from them, ships its
# change log, and updates itself from a loopback HTTPS feed: the offered version with its date
# and notes, a refused bad signature and plain-http redirect, then a signed package that
# replaces the single-file package ($APPIMAGE) while progress streams on the channel; a busy
# thumbnail run refuses the install before any request. The privacy settings' data locations:
# the shell names the data folder, and exactly those places (and a folder holding automatic
# backups) open in the file manager.
# Usage: usage_e2e.sh QUILLMERE_BIN
source "$(dirname "$0")/lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
FEED="$WORK/feed"
mkdir -p "$FEED/downloads" "$WORK/app" "$WORK/keys"

# A CA and a certificate for 127.0.0.1 signed by it; the updater trusts only this CA.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=qm test CA" -keyout "$WORK/keys/ca.key" \
  -out "$WORK/keys/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$WORK/keys/srv.key" -out "$WORK/keys/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$WORK/keys/san.ext"
openssl x509 -req -in "$WORK/keys/srv.csr" -CA "$WORK/keys/ca.pem" -CAkey "$WORK/keys/ca.key" -CAcreateserial \
  -days 2 -extfile "$WORK/keys/san.ext" -out "$WORK/keys/srv.pem" 2>/dev/null
/usr/bin/python3 "$HERE/https_feed.py" "$FEED" "$WORK/keys/srv.pem" "$WORK/keys/srv.key" >"$WORK/feed.out" 2>"$WORK/feed.err" &
PIDS+=($!)
check "the feed server starts" wait_log "$WORK/feed.out" "port " 20
FEED_PORT="$(sed -n 's/^port //p' "$WORK/feed.out")"
BASE="https://127.0.0.1:$FEED_PORT"

minisign -G -W -p "$WORK/keys/up.pub" -s "$WORK/keys/up.key" >/dev/null 2>&1
minisign -G -W -p "$WORK/keys/other.pub" -s "$WORK/keys/other.key" >/dev/null 2>&1
head -c 300000 /dev/urandom >"$FEED/pkg.AppImage"
minisign -S -s "$WORK/keys/up.key" -m "$FEED/pkg.AppImage" -x "$WORK/good.minisig" -t "quillmere 9.9.9" >/dev/null
minisign -S -s "$WORK/keys/other.key" -m "$FEED/pkg.AppImage" -x "$WORK/other.minisig" >/dev/null
feed() {  # feed URL SIGFILE
  printf '{"version":"9.9.9","notes":"<img src=x onerror=alert(1)> fixes","pub_date":"2026-12-01T08:05:09Z","platforms":{"windows-x86_64":{"url":"https://example.invalid/w","signature":"x"},"linux-x86_64":{"url":"%s","signature":"%s"}}}' \
    "$1" "$(base64 -w0 "$2")" >"$FEED/downloads/latest.json"
}
feed "$BASE/pkg.AppImage" "$WORK/good.minisig"
printf 'old package' >"$WORK/app/Quillmere.AppImage"
chmod 0644 "$WORK/app/Quillmere.AppImage"

# A few photos for a thumbnail run that keeps the install busy; no automatic indexing beside it.
PH="$WORK/photos"
mkdir -p "$PH" "$WORK/P/data/quillmere"
for i in $(seq 1 8); do
  convert -size 1024x768 "xc:rgb($((i * 20)),90,140)" -attenuate 0.15 +noise Gaussian -quality 92 "$PH/p$i.jpg"
done
printf '{"image_dirs":["%s"],"auto_index_enabled":false,"auto_index_default_applied":true}' "$PH" >"$WORK/P/data/quillmere/config.json"

NOW_MS=1741305599000  # 2025-03-06T23:59:59Z
check "instance starts" start_serve P QUILLMERE_IPC_TOKEN=p QUILLMERE_MODEL_DIR= QUILLMERE_TEST_NOW_MS=$NOW_MS \
  QUILLMERE_BG_DUTY=0.05 QUILLMERE_TEST_OPENER_LOG="$WORK/opener.log" \
  QUILLMERE_UPDATE_FEED="$BASE/downloads/latest.json" QUILLMERE_UPDATE_CA_FILE="$WORK/keys/ca.pem" \
  QUILLMERE_UPDATE_PUBKEY="$(base64 -w0 "$WORK/keys/up.pub")" APPIMAGE="$WORK/app/Quillmere.AppImage"
DATA="$P_DIR/data/quillmere"
ipc "$P_PORT" p notify_ui_ready '{}' >/dev/null
check "the database is open" wait_for 60 test -f "$DATA/photo_db.sqlite"
check "event stream open" events_stream "$P_PORT" p "$WORK/events.txt" 300

# Usage events: UTC day files, newest first, days capped.
ev='{"events":[{"event":"open","timestamp":1741305599999,"session_id":"s"},{"event":"next","properties":{"b":1,"a":"x"},"timestamp":1741305600000,"session_id":"s"}]}'
check "usage events are saved" test "$(ipc "$P_PORT" p save_analytics_events "$ev")" = "200 null"
check "the first lands in its UTC day file" test "$(cat "$DATA/analytics/events_2025-03-06.jsonl")" = \
  '{"event":"open","properties":null,"timestamp":1741305599999,"session_id":"s"}'
check "the second in the next day's" test "$(cat "$DATA/analytics/events_2025-03-07.jsonl")" = \
  '{"event":"next","properties":{"a":"x","b":1},"timestamp":1741305600000,"session_id":"s"}'
check "today (the pinned clock) lists only its own file" test "$(ipc "$P_PORT" p list_analytics_events '{"days":1}')" = \
  '200 [{"event":"open","properties":null,"timestamp":1741305599999,"session_id":"s"}]'
check "a huge day count is capped, not an error" grep -q '^200 \[{"event":"open"' <<<"$(ipc "$P_PORT" p list_analytics_events '{"days":4294967295}')"
check "a bad event batch is refused" grep -q '^422 ' <<<"$(ipc "$P_PORT" p save_analytics_events '{"events":[{"event":"x"}]}')"
check "clearing removes the folder" test "$(ipc "$P_PORT" p clear_analytics '{}')" = "200 null"
check "the analytics folder is gone" test ! -e "$DATA/analytics"

# Feedback: two in the same (pinned) second, newest first.
fb() { ipc "$P_PORT" p submit_feedback "{\"category\":\"$1\",\"message\":\"$2\",\"appVersion\":\"0.1.0\"}"; }
check "feedback is saved" test "$(fb question first)" = "200 null"
check "a second in the same second is saved too" test "$(fb Suggestion second)" = "200 null"
check "the files are there" test -f "$DATA/feedback/feedback_1741305599.json" -a -f "$DATA/feedback/feedback_1741305599_1.json"
check "the file says linux" grep -qF '"os": "linux"' "$DATA/feedback/feedback_1741305599.json"
check "feedback lists newest first" test "$(ipc "$P_PORT" p list_feedback '{}')" = \
  '200 [{"category":"bug","message":"second","screenshot":null,"app_version":"0.1.0","os":"linux","timestamp":1741305599},{"category":"question","message":"first","screenshot":null,"app_version":"0.1.0","os":"linux","timestamp":1741305599}]'
check "feedback is cleared" test "$(ipc "$P_PORT" p clear_feedback '{}')/$(ipc "$P_PORT" p list_feedback '{}')" = "200 null/200 []"

# Behaviour events and suggestions.
now="$(date +%s)000"
check "whitelisted events are stored, others refused" test "$(ipc "$P_PORT" p record_behavior_events \
  "{\"events\":[{\"event\":\"search_query\",\"target\":\"harbour lights\",\"detail\":{\"resultCount\":3},\"ts\":$now},[\"search_query\",\"harbour\"],{\"event\":\"steal_cookies\"}]}")" = "200 2"
check "the refusal is logged" wait_log "$P_DIR/err.txt" "[Behavior] 拒绝未白名单事件: steal_cookies" 10
check "suggestions come from the history" test "$(ipc "$P_PORT" p search_suggest '{"prefix":"harb","limit":5}')" = \
  '200 [{"text":"harbour lights","source":"history","count":1},{"text":"harbour","source":"history","count":1}]'
check "limit 0 gives an empty list" test "$(ipc "$P_PORT" p search_suggest '{"prefix":"harb","limit":0}')" = "200 []"
check "behaviour data is cleared" test "$(ipc "$P_PORT" p clear_behavior_data '{}')/$(ipc "$P_PORT" p search_suggest '{"prefix":"harb"}')" = "200 null/200 []"
check "no start-up line says maintenance is missing" bash -c "! grep -q 'behaviour maintenance: not available' '$P_DIR/err.txt'"

# The change log.
log="$(ipc "$P_PORT" p get_changelog '{}')"
check "the change log is the shipped file" test "${log:0:4}" = "200 " -a "$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1][4:]) == open(sys.argv[2]).read())' "$log" "$HERE/../../CHANGELOG.md")" = True

# Updates.
check "the feed offers 9.9.9 with its date and notes as sent" test "$(ipc "$P_PORT" p check_for_updates '{}')" = \
  '200 {"available":true,"current_version":"0.1.0","version":"9.9.9","date":"2026-12-01 8:05:09.0 +00:00:00","body":"<img src=x onerror=alert(1)> fixes","can_update":true,"reason":null}'
upd() { curl -s -m 60 -H "Authorization: Bearer p" -H 'Content-Type: application/json' \
  -d "{\"onProgress\":{\"__channel__\":$1}}" "http://127.0.0.1:$P_PORT/ipc/download_and_install_update"; }
check "no channel, no download" grep -q '^422 ' <<<"$(ipc "$P_PORT" p download_and_install_update '{}')"
feed "$BASE/pkg.AppImage" "$WORK/other.minisig"
check "a signature by another key is refused" test "$(upd 41)" = '"更新安装失败: the signature was made with a different key"'
check "its error message went out" wait_log "$WORK/events.txt" '"id":41,"message":{"stage":"error","downloaded":0,"total":300000,"percent":0,"message":"更新失败: the signature was made with a different key"}' 10
check "the package is untouched" test "$(cat "$WORK/app/Quillmere.AppImage")" = "old package"
feed "http://example.com/pkg.AppImage" "$WORK/good.minisig"
check "an http address to another host is refused" grep -qF '"更新安装失败: plain http is only accepted' <<<"$(upd 42)"
feed "$BASE/redirect-http" "$WORK/good.minisig"
check "a redirect to http is refused" grep -qF '"更新安装失败: redirect refused: only https addresses are accepted' <<<"$(upd 43)"
check "the package is still untouched" test "$(cat "$WORK/app/Quillmere.AppImage")" = "old package"
feed "$BASE/pkg.AppImage" "$WORK/good.minisig"
check "a good package installs" test "$(upd 44)" = "null"
check "progress streamed" wait_log "$WORK/events.txt" '"id":44,"message":{"stage":"downloading","downloaded":0,"total":0,"percent":0,"message":"正在下载版本 9.9.9..."}' 10
# The stream is written on its own thread: the messages sent before the answer may follow it.
check "installing came at 100" wait_log "$WORK/events.txt" '"id":44,"message":{"stage":"installing","downloaded":300000,"total":300000,"percent":100,"message":"下载完成，正在安装..."}' 10
check "done came last" wait_log "$WORK/events.txt" '"id":44,"message":{"stage":"done","downloaded":300000,"total":300000,"percent":100,"message":"更新安装完成，应用即将重启"}' 10
check "the package was replaced byte for byte" cmp -s "$FEED/pkg.AppImage" "$WORK/app/Quillmere.AppImage"
check "and made executable" test "$(stat -c %a "$WORK/app/Quillmere.AppImage")" = 755
check "no temporary file is left" test "$(ls -A "$WORK/app" | wc -l)" = 1

# A running thumbnail generation refuses the install before anything is fetched or sent. The
# user's activity holds each batch back (and the duty share is small), so the run outlasts the call.
gen_running() { ipc "$P_PORT" p get_thumbnail_gen_state '{}' | grep -qF "\"running\":$1"; }
feed_requests() { grep -c '"GET ' "$WORK/feed.err"; }
ipc "$P_PORT" p report_user_activity '{}' >/dev/null
curl -s -m 240 -H "Authorization: Bearer p" -H 'Content-Type: application/json' -d '{}' \
  "http://127.0.0.1:$P_PORT/ipc/start_thumbnail_generation" >"$WORK/gen" &
PIDS+=($!)
check "a thumbnail run is under way" wait_for 60 gen_running true
before="$(feed_requests)"
check "a busy library refuses the install" test "$(upd 45)" = '"索引或缩略图任务正在进行中，请等待完成或停止任务后再更新"'
check "the refusal is logged" wait_log "$P_DIR/err.txt" "[Updater] Download blocked: ML/index task is running" 10
check "the feed was not asked" test "$(feed_requests)" = "$before"
check "the run is stopped" test "$(ipc "$P_PORT" p stop_thumbnail_generation '{}')" = "200 null"
check "the run ends" wait_for 60 gen_running false
check "its end reached the event stream" wait_for 30 grep -q '"status":"cancelled"' "$WORK/events.txt"
check "the refused call sent nothing on its channel" bash -c "! grep -qF '\"id\":45,' '$WORK/events.txt'"
check "the installed package stays" cmp -s "$FEED/pkg.AppImage" "$WORK/app/Quillmere.AppImage"

# The data locations: the shell names the data folder; the file manager opens on each location
# there, and on nothing else outside the library.
check "the shell names the data folder" test "$(ipc "$P_PORT" p 'plugin:path|app_data_dir' '{}')" = "200 \"$DATA\""
ln -s "$DATA" "$WORK/data-link"
# A folder the automatic backup wrote into opens too; a folder without backups does not.
mkdir -p "$WORK/backups" "$WORK/no-backups"
check "a backup is written" test "$(ipc "$P_PORT" p write_backup_to_dir "{\"dir\":\"$WORK/backups\",\"content\":\"{}\"}" | cut -c1-22)" = '200 "quillmere-backup-'
while read -r path want call; do
  r="$(ipc "$P_PORT" p open_in_explorer "{\"path\":\"$path\"}")"
  check "open_in_explorer $path answers $want" test "${r:0:3}" = "$want"
  [[ $want == 200 ]] && check "... through the opener's $call" grep -qxF "{\"arg\":\"$(realpath "$path")\",\"call\":\"$call\"}" "$WORK/opener.log"
done <<EOF2
$DATA 200 open_path
$DATA/photo_db.sqlite 200 reveal_item_in_dir
$WORK/data-link 200 open_path
$WORK/backups 200 open_path
$WORK/no-backups 422 -
$DATA/config.json 422 -
$DATA/.. 422 -
/etc 422 -
EOF2
finish
