#!/usr/bin/env bash
# Headless Chromium loads the page from --serve (token link, cookie, module script):
# the page reports ready, and an event sent on /events reaches it (read back through
# the DevTools protocol).
source "$(dirname "$0")/lib.sh"

check "serve starts" start_serve A
T="$(sed -n 's/.*token=//p' <<<"$A_URL")"

/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
  --disable-component-update --disable-sync --no-first-run --user-data-dir="$WORK/chrome" \
  --remote-debugging-port=0 "$A_URL" >/dev/null 2>"$WORK/chrome.err" &
CHROME=$!; PIDS+=("$CHROME")
check "the page's script reported ready" wait_log "$A_DIR/err.txt" "[Startup] UI ready signal received" 60
DEVTOOLS="$(sed -n 's|.*DevTools listening on ws://127.0.0.1:\([0-9]*\)/.*|\1|p' "$WORK/chrome.err" | head -n1)"
evaluate() { /usr/bin/python3 "$(dirname "$0")/cdp_eval.py" "$DEVTOOLS" "$1" 2>/dev/null; }
check "page rendered its first screen" test "$(evaluate 'document.querySelector("[data-test=main-screen], [data-test=welcome-page], #startup-overlay") !== null')" = true
# The ready signal does not wait for the stream (a stream that cannot open must not block the
# page), so the stream's opening is waited for.
events_open() { test "$(evaluate 'document.documentElement.dataset.events || ""')" = '"open"'; }
check "page's event stream opened" wait_for 30 events_open
# An event the page follows (a close prompt with no request asks nothing). The page keeps only
# the name of the last event, and the server sends others of its own (load, indexing), so the
# event is sent again until the page is seen holding it.
got=""
for _ in $(seq 1 50); do
  ipc "$A_PORT" "$T" test_emit_event '{"event":"bridge:watch:ClosePromptState","payload":{"request_id":0}}' >/dev/null
  got="$(evaluate 'document.documentElement.dataset.lastEvent || ""')"
  [[ "$got" == '"bridge:watch:ClosePromptState"' ]] && break
  sleep 0.2
done
check "page received the event" test "$got" = '"bridge:watch:ClosePromptState"'
kill "$CHROME" 2>/dev/null
kill -TERM "$A_PID"
check "exits after SIGTERM" wait_gone "$A_PID" 10
finish
