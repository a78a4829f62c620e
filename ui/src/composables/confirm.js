// The Escape a dialog took: stamped when a dialog closes on it, so the results' own Escape (which
// leaves the selection) does not act on the same key press.

let escapeStamp = 0
export function stampEscape() {
  escapeStamp = Date.now()
}
export function escapeConsumedRecently(windowMs = 250) {
  return Date.now() - escapeStamp < windowMs
}
