#!/usr/bin/env bash
# Runs every benchmark program of a bench build (default build/bench) one after the other.
set -euo pipefail
build="${1:-build/bench}"
status=0
found=0
for exe in "$build"/bench/*; do
  [[ -f "$exe" && -x "$exe" ]] || continue
  found=1
  echo "== $(basename "$exe")"
  "$exe" || status=1
done
if ((found == 0)); then
  echo "run-bench: no benchmark programs in $build/bench" >&2
  exit 1
fi
exit $status
