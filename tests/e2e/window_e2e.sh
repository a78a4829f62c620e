#!/usr/bin/env bash
# The desktop window under Xvfb: it opens with the start-up overlay (a screenshot is
# kept in the build tree for a look), a second start exits 0, closing follows the close
# settings, and SIGTERM exits 0 within 4 s.
source "$(dirname "$0")/lib.sh"
SHOT_DIR="${QM_BINARY_DIR:-$WORK}/e2e"
mkdir -p "$SHOT_DIR"

cat >"$WORK/run.sh" <<'INNER'
set -uo pipefail
bin="$1"; dir="$2"; shot="$3"
mkdir -p "$dir/data/quillmere/bridge" "$dir/config"
# The tray is on and the close choice was made: closing hides the window.
echo '{"minimize_on_close":true,"show_tray_icon":true,"close_action_prompted":true}' \
  >"$dir/data/quillmere/bridge/behavior.json"
export XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" QUILLMERE_IPC_TOKEN=wintoken
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
"$bin" >"$dir/out.txt" 2>"$dir/err.txt" &
app=$!
ok=1
for _ in $(seq 1 600); do grep -qF "[Startup] UI ready signal received" "$dir/err.txt" && break; sleep 0.1; done
grep -qF "[Startup] UI ready signal received" "$dir/err.txt" || { echo "FAIL: page never reported ready"; ok=0; }
sleep 1
import -window root "$shot" || { echo "FAIL: screenshot"; ok=0; }
port="$(sed -n 's/.*\[Server\] listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$dir/err.txt" | head -n1)"
"$bin" >"$dir/second.txt" 2>&1; rc=$?
[[ $rc == 0 ]] || { echo "FAIL: second start exit $rc"; ok=0; }
for _ in $(seq 1 100); do grep -qF "[SingleInstance] second start forwarded" "$dir/err.txt" && break; sleep 0.1; done
grep -qF "[SingleInstance] second start forwarded" "$dir/err.txt" || { echo "FAIL: first instance not told"; ok=0; }
vis() { curl -s -m 10 -H "Authorization: Bearer wintoken" -d '{}' "http://127.0.0.1:$port/ipc/plugin:window%7Cis_visible"; }
[[ "$(vis)" == true ]] || { echo "FAIL: window not visible after start"; ok=0; }
curl -s -m 10 -H "Authorization: Bearer wintoken" -d '{}' "http://127.0.0.1:$port/ipc/plugin:window%7Cclose" >/dev/null
for _ in $(seq 1 300); do [[ "$(vis)" == false ]] && break; sleep 0.1; done
[[ "$(vis)" == false ]] || { echo "FAIL: close did not hide the window to the tray"; ok=0; }
kill -0 $app 2>/dev/null || { echo "FAIL: close ended the process"; ok=0; }
# A second start brings the hidden window forward.
"$bin" >"$dir/third.txt" 2>&1 || { echo "FAIL: second start while hidden"; ok=0; }
for _ in $(seq 1 300); do [[ "$(vis)" == true ]] && break; sleep 0.1; done
[[ "$(vis)" == true ]] || { echo "FAIL: second start did not show the hidden window"; ok=0; }
# Without a remembered choice, closing asks the page instead (the close prompt).
curl -s -m 10 -H "Authorization: Bearer wintoken" -d '{}' "http://127.0.0.1:$port/ipc/plugin:window%7Ctoggle_maximize" >/dev/null
rm -f "$dir/data/quillmere/bridge/behavior.json"
# The stream is stopped once the prompt is seen; its limit only bounds a prompt that never comes.
curl -s -N -m 60 -H "Authorization: Bearer wintoken" "http://127.0.0.1:$port/events" >"$dir/events.txt" &
stream=$!
for _ in $(seq 1 300); do grep -qF "retry: 1000" "$dir/events.txt" && break; sleep 0.1; done
curl -s -m 10 -H "Authorization: Bearer wintoken" -d '{}' "http://127.0.0.1:$port/ipc/plugin:window%7Cclose" >/dev/null
for _ in $(seq 1 300); do grep -q '"request_id":1' "$dir/events.txt" && break; sleep 0.1; done
grep -q '"request_id":1' "$dir/events.txt" || { echo "FAIL: no close prompt"; ok=0; }
kill $stream 2>/dev/null
a="$(curl -s -m 10 -H "Authorization: Bearer wintoken" -d '{"minimize":true,"remember":true}' "http://127.0.0.1:$port/ipc/resolve_close_behavior")"
[[ "$a" == null ]] || { echo "FAIL: resolve_close_behavior answered $a"; ok=0; }
grep -q '"close_action_prompted": true' "$dir/data/quillmere/bridge/behavior.json" || { echo "FAIL: choice not stored"; ok=0; }
kill -TERM $app
end=$((SECONDS + 4)); while kill -0 $app 2>/dev/null && ((SECONDS < end)); do sleep 0.05; done
if kill -0 $app 2>/dev/null; then echo "FAIL: no exit within 4 s"; kill -KILL $app; ok=0; fi
wait $app; rc=$?
[[ $rc == 0 ]] || { echo "FAIL: exit status $rc"; ok=0; }
grep -qF "[Exit] All tasks stopped gracefully, exiting." "$dir/err.txt" || { echo "FAIL: exit line"; ok=0; }
grep -q '"width"' "$dir/data/quillmere/bridge/window-state.json" || { echo "FAIL: geometry not saved at exit"; ok=0; }
((ok)) && echo "window checks passed"
((ok))
INNER
mkdir -p "$WORK/win"
xvfb-run -a -s "-screen 0 1600x1000x24" bash "$WORK/run.sh" "$QM_BIN" "$WORK/win" "$SHOT_DIR/window.png"
rc=$?
check "window checks under Xvfb" test "$rc" = 0
((rc)) && tail -20 "$WORK/win/err.txt" >&2
finish
