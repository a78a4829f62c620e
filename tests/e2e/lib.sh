# Helpers of the end-to-end scripts: start `quillmere --serve` on a private data folder,
# wait for its URL line, call commands, stop it. Every process started here is stopped
# by its own id when the script ends.
set -uo pipefail

QM_BIN="$1"
WORK="$(mktemp -d /tmp/qm-e2e.XXXXXX)"
PIDS=()
FAILS=0

cleanup() {
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  # QM_E2E_KEEP=1 keeps the data folders and logs of a failed run for a look afterwards.
  if ((FAILS)) && [[ -n "${QM_E2E_KEEP:-}" ]]; then echo "kept: $WORK" >&2; return; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
check() { local why="$1"; shift; if "$@"; then echo "ok: $why"; else fail "$why"; fi; }
finish() { if ((FAILS)); then echo "$FAILS check(s) failed" >&2; exit 1; fi; echo "all checks passed"; }

# steady_governor DATA_HOME: the governor's thresholds in DATA_HOME (an XDG_DATA_HOME) are set
# above anything the machine can reach, so background work never yields to a busy machine.
# The end-to-end checks are about what the program does, not how it paces itself; on a loaded
# CI machine a yielding governor would only make them slow. The governor has tests of its own.
QM_E2E_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
steady_governor() {
  mkdir -p "$1/clip-quillmere/tarnwick" &&
    cp "$QM_E2E_LIB_DIR/governor_steady.json" "$1/clip-quillmere/tarnwick/governor.json"
}

# start_serve NAME [ENV=VALUE ...]: sets ${NAME}_PID, ${NAME}_PORT, ${NAME}_URL, ${NAME}_DIR.
# Its data folder has the steady governor (see above). The server runs in a session of its own,
# as a program started from the desktop does: where the kernel shares CPU time out by session
# (autogroup), its background threads (nice 19) then yield to the program's own work, not to
# every busy process of the session that runs the tests. setsid forks only for a process group
# leader, which a background job of this script never is, so the PID is the server's.
start_serve() {
  local name="$1"; shift
  local dir="$WORK/$name"
  mkdir -p "$dir/data" "$dir/config"
  steady_governor "$dir/data"
  # A restart under the same name must not read the last run's URL or log: the redirections
  # below are opened in the child after the fork, so the first look can come before them.
  rm -f "$dir/out.txt" "$dir/err.txt"
  # The whole-library text recognition (after every automatic batch and the start-up resume) would
  # run the real models beside each script's own work; a script about it passes =0 to have it.
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    QUILLMERE_DISABLE_OCR_BACKFILL=1 "$@" \
    setsid "$QM_BIN" --serve >"$dir/out.txt" 2>"$dir/err.txt" &
  local pid=$!
  PIDS+=("$pid")
  local url=""
  for _ in $(seq 1 300); do
    url="$(sed -n 's/^quillmere: serving at //p' "$dir/out.txt" 2>/dev/null | head -n1)"
    [[ -n "$url" ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf -v "${name}_PID" '%s' "$pid"
  printf -v "${name}_URL" '%s' "$url"
  printf -v "${name}_PORT" '%s' "$(sed -n 's|^http://127.0.0.1:\([0-9]*\)/.*|\1|p' <<<"$url")"
  printf -v "${name}_DIR" '%s' "$dir"
  [[ -n "$url" ]]
}

# ipc PORT TOKEN COMMAND JSON -> prints "STATUS BODY". Each call has a body file of its own: a
# script may call one command in the background while it calls another. A loaded machine
# stretches an ASan build's answers, so the limit is generous; it only bounds a hung command.
ipc() {
  local body status
  body="$(mktemp "$WORK/ipc.XXXXXX")"
  status="$(curl -s -m 60 -o "$body" -w '%{http_code}' -H "Authorization: Bearer $2" \
    -H 'Content-Type: application/json' -d "$4" "http://127.0.0.1:$1/ipc/$3")"
  echo "$status $(cat "$body")"
  rm -f "$body"
}

# wait_gone PID SECONDS: true when the process ended within the time.
wait_gone() {
  local end=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    ((SECONDS >= end)) && return 1
    sleep 0.05
  done
  return 0
}

# wait_for SECONDS COMMAND...: true as soon as COMMAND succeeds, false when it has not
# within the time. A state that the product reaches on its own threads (a name, a priority,
# a file) is waited for this way, never looked at once.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS >= end)) && return 1
    sleep 0.05
  done
}

# events_stream PORT TOKEN FILE MAXTIME: reads /events into FILE in the background (stopped
# with the script) and returns once the stream is subscribed: the server sends its retry line
# only after it has subscribed the stream, so events emitted from then on reach FILE.
events_stream() {
  curl -s -N -m "$4" -H "Authorization: Bearer $2" "http://127.0.0.1:$1/events" >"$3" &
  PIDS+=($!)
  wait_log "$3" "retry: 1000" 30
}

wait_log() {  # wait_log FILE TEXT SECONDS
  local end=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    ((SECONDS >= end)) && return 1
    sleep 0.1
  done
}
