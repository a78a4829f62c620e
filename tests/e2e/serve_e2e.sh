#!/usr/bin/env bash
# quillmere --serve end to end: the URL line, token, Host/Origin guard, commands and
# their error texts, connection capacity, single instance, side-by-side instances,
# the autostart file, restart and the graceful exit on SIGTERM.
source "$(dirname "$0")/lib.sh"

check "serve prints its URL line" start_serve A
check "URL line has a 64-hex token" grep -Eq '^quillmere: serving at http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{64}$' "$A_DIR/out.txt"
T="$(sed -n 's/.*token=//p' <<<"$A_URL")"
P="$A_PORT"

# The token link sets the cookie; the cookie then opens the page.
hdrs="$(curl -s -m 10 -D - -o /dev/null "$A_URL")"
check "token link redirects" grep -q '^HTTP/1.1 302' <<<"$hdrs"
check "token link sets the cookie" grep -qi "^Set-Cookie: qm_token=$T; HttpOnly; SameSite=Strict; Path=/" <<<"$hdrs"
page="$(curl -s -m 10 -D "$WORK/page.h" -b "qm_token=$T" "http://127.0.0.1:$P/")"
check "page carries the start-up overlay" grep -q '正在启动...' <<<"$page"
check "page has no inline script" bash -c '! grep -Eq "<script>|<script [^>]*>[^<]" <<<"$1"' _ "$page"
check "page carries the CSP" grep -qi "^Content-Security-Policy: default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'" "$WORK/page.h"
# One of the page's own scripts (the build names them by their content).
asset="$(grep -o 'src="/assets/[^"]*[.]js"' <<<"$page" | head -n 1 | sed 's/^src="//; s/"$//')"
check "page names its script" test -n "$asset"
curl -s -m 10 -D "$WORK/gz.h" -o /dev/null -H 'Accept-Encoding: gzip' -b "qm_token=$T" "http://127.0.0.1:$P$asset"
check "assets go out gzip-encoded" grep -qi '^Content-Encoding: gzip' "$WORK/gz.h"
check "the asset is found" grep -q '^HTTP/1.1 200' "$WORK/gz.h"

st() { curl -s -m 10 -o /dev/null -w '%{http_code}' "$@"; }
check "no token: 401" test "$(st "http://127.0.0.1:$P/")" = 401
check "no token on a command: 401" test "$(st -d '{}' "http://127.0.0.1:$P/ipc/notify_ui_ready")" = 401
check "foreign Host: 403" test "$(st -H "Authorization: Bearer $T" -H "Host: evil.example:$P" "http://127.0.0.1:$P/")" = 403
check "foreign Origin: 403" test "$(st -H "Authorization: Bearer $T" -H 'Origin: http://evil.example' -d '{}' "http://127.0.0.1:$P/ipc/notify_ui_ready")" = 403

check "command answers" test "$(ipc "$P" "$T" notify_ui_ready '{}')" = "200 null"
check "UI ready logged" wait_log "$A_DIR/err.txt" "[Startup] UI ready signal received" 10
check "settings-backed command answers" test "$(ipc "$P" "$T" get_embed_batch '{}')" = "200 null"
check "unknown command" test "$(ipc "$P" "$T" no_such_command '{}')" = '422 "Command no_such_command not found"'
r="$(ipc "$P" "$T" resolve_close_behavior '{"minimize":"yes","remember":false}')"
check "unreadable argument" grep -q '^422 "invalid args `minimize` for command `resolve_close_behavior`: ' <<<"$r"
check "library database opened at start-up" wait_log "$A_DIR/err.txt" "[Startup] 只读元数据库已就绪" 30
check "duplicate clean-up on an empty library" test "$(ipc "$P" "$T" dedup_photos '{}')" = "200 0"
check "asset outside the scope: 403" test "$(st -H "Authorization: Bearer $T" "http://127.0.0.1:$P/asset?path=%2Fetc%2Fpasswd")" = 403

# Capacity: an event stream and six slow commands hold connections; a seventh answers.
curl -s -N -m 60 -H "Authorization: Bearer $T" "http://127.0.0.1:$P/events" >"$WORK/events.txt" &
STREAM=$!; PIDS+=("$STREAM")
check "event stream open" wait_log "$WORK/events.txt" "retry: 1000" 30
SLOW=()
for i in 1 2 3 4 5 6; do
  curl -s -m 60 -H "Authorization: Bearer $T" -d '{"ms":15000}' "http://127.0.0.1:$P/ipc/test_slow_command" >"$WORK/slow$i" &
  SLOW+=($!); PIDS+=($!)
done
slow_commands_running() { (($(grep -cF '[TestHook] slow command holds its connection' "$A_DIR/err.txt") >= 6)); }
check "six slow commands hold their connections" wait_for 20 slow_commands_running
check "seventh request answers beside a stream and six slow commands" test "$(ipc "$P" "$T" get_embed_batch '{}')" = "200 null"
ipc "$P" "$T" test_emit_event '{"event":"qm-test","payload":{"n":1}}' >/dev/null
check "the event stream received the event" wait_log "$WORK/events.txt" 'event: qm-test' 10
for p in "${SLOW[@]}" "$STREAM"; do kill "$p" 2>/dev/null; done

# A second start on the same data folder exits 0 and brings the first forward.
env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$A_DIR/data" XDG_CONFIG_HOME="$A_DIR/config" "$QM_BIN" --serve \
  >"$WORK/second.out" 2>&1 &
SECOND=$!; PIDS+=("$SECOND")
check "second start ends" wait_gone "$SECOND" 30
wait "$SECOND"; rc=$?
check "second start exits 0" test "$rc" = 0
check "second start prints no URL" bash -c '! grep -q "serving at" "$1"' _ "$WORK/second.out"
check "first instance heard the second start" wait_log "$A_DIR/err.txt" "[SingleInstance] second start forwarded" 10

# Another data folder is another instance, side by side.
check "instance on another data folder starts" start_serve B QUILLMERE_IPC_TOKEN=fixedtoken
check "fixed token is used" grep -q 'token=fixedtoken$' "$B_DIR/out.txt"
check "both answer" test "$(ipc "$B_PORT" fixedtoken notify_ui_ready '{}')" = "200 null"
check "first still answers" test "$(ipc "$P" "$T" notify_ui_ready '{}')" = "200 null"

# Scripted dialogs (tests only): answers in order; a chosen file joins the asset scope.
mkdir -p "$WORK/pics"; printf 'JPEGDATA' >"$WORK/pics/p.jpg"
check "instance with scripted dialogs starts" start_serve C QUILLMERE_IPC_TOKEN=dlg "QUILLMERE_TEST_DIALOG=[\"$WORK/pics/p.jpg\", null]"
check "asset not yet in scope" test "$(st -H 'Authorization: Bearer dlg' "http://127.0.0.1:$C_PORT/asset?path=$WORK/pics/p.jpg")" = 403
check "first dialog answers the file" test "$(ipc "$C_PORT" dlg 'plugin:dialog|open' '{}')" = "200 \"$WORK/pics/p.jpg\""
check "chosen file is served" test "$(curl -s -m 10 -H 'Authorization: Bearer dlg' "http://127.0.0.1:$C_PORT/asset?path=$WORK/pics/p.jpg")" = JPEGDATA
check "second dialog is cancelled" test "$(ipc "$C_PORT" dlg 'plugin:dialog|open' '{}')" = "200 null"
check "no answer left: an error" grep -q '^422 ' <<<"$(ipc "$C_PORT" dlg 'plugin:dialog|open' '{}')"
kill -TERM "$C_PID"; wait_gone "$C_PID" 10

# Start at login: the desktop entry validates.
check "autostart enable" test "$(ipc "$P" "$T" 'plugin:autostart|enable' '{}')" = "200 null"
check "autostart file written" test -f "$A_DIR/config/autostart/quillmere.desktop"
check "autostart file validates" desktop-file-validate "$A_DIR/config/autostart/quillmere.desktop"
check "autostart reported enabled" test "$(ipc "$P" "$T" 'plugin:autostart|is_enabled' '{}')" = "200 true"

# SIGTERM: graceful exit with status 0 within 4 s.
kill -TERM "$B_PID"
check "SIGTERM exits within 4 s" wait_gone "$B_PID" 4
wait "$B_PID"; rc=$?
check "SIGTERM exit status 0" test "$rc" = 0
check "exit log line" grep -qF "[Exit] Graceful exit: signaling tasks to stop..." "$B_DIR/err.txt"
check "exit finished line" grep -qF "[Exit] All tasks stopped gracefully, exiting." "$B_DIR/err.txt"

# Restart: the old process exits, a new one with the same arguments takes over.
# The answer may be cut off by the exit itself; what counts is the relaunch.
ipc "$P" "$T" restart_app '{}' >/dev/null
check "old process exits after restart" wait_gone "$A_PID" 10
for _ in $(seq 1 300); do
  [[ "$(grep -c 'serving at' "$A_DIR/out.txt")" -ge 2 ]] && break
  sleep 0.1
done
check "relaunched instance prints a new URL line" test "$(grep -c 'serving at' "$A_DIR/out.txt")" -ge 2
NEWP="$(sed -n 's|^quillmere: serving at http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$A_DIR/out.txt" | tail -n1)"
NEWT="$(sed -n 's/.*token=//p' "$A_DIR/out.txt" | tail -n1)"
check "relaunched instance answers" test "$(ipc "$NEWP" "$NEWT" notify_ui_ready '{}')" = "200 null"
# The relaunched process is ours but not our child: stop it through its own exit path.
ipc "$NEWP" "$NEWT" resolve_close_behavior '{"minimize":false,"remember":false}' >/dev/null
for _ in $(seq 1 100); do
  curl -s -m 1 -o /dev/null "http://127.0.0.1:$NEWP/" || break
  sleep 0.1
done
check "relaunched instance exits on request" bash -c '! curl -s -m 1 -o /dev/null "http://127.0.0.1:$1/"' _ "$NEWP"

finish
