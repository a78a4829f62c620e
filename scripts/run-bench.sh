#!/usr/bin/env bash
# Runs every benchmark program of a bench build (default build/bench) one after the other, then the
# browser benchmark (bench/ui_scale.mjs: Node.js and Debian's Chromium, ui/'s playwright-core).
set -euo pipefail
build="${1:-build/bench}"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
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
echo "== ui_scale"
if command -v node >/dev/null && [[ -x /usr/bin/chromium && -d "$source_dir/ui/node_modules/playwright-core" ]]; then
  node "$source_dir/bench/ui_scale.mjs" "$build" || status=1
else
  echo "run-bench: ui_scale needs node, /usr/bin/chromium and ui/node_modules (npm ci in ui/)" >&2
  status=1
fi
exit $status
