// pageMemory: which of the page's storage keys the data folder keeps for it, and how the two
// copies are brought together. The browser's storage belongs to the page's origin, and the
// loopback server may listen on another port at each start: the page would forget that its
// guide was finished, its notices seen and its view set up. The data folder's copy is the one
// that holds; the browser's stays the fast one every module reads.

// The page's own remembered keys. The photos' favourites, tags, albums and rotations have synced
// stores of their own; caches and developer switches stay with the browser.
export const REMEMBERED_KEYS = [
  'app_settings', 'search_settings', 'search_history', 'auto_backup_config',
  'analytics_opt_out', 'analytics_notice_shown', 'onboarding_completed', 'model_install_skipped',
  'lastSeenVersion', 'app.last_version', 'lastUpdateCheck', 'skippedUpdateVersion',
  'sidebarOpen', 'sidebarTab', 'theme', 'viewer_hints_shown',
  'quillmere.install_id', 'quillmere.behaviorRecording',
]

// Where the browser notes what the data folder held at the last exchange: a value that differs
// from it was changed in the browser since (and not yet sent); one that does not is the data
// folder's to give. A new origin starts without the note.
export const SENT_KEY = 'quillmere.page_memory_sent'

const text = (v) => (typeof v === 'string' ? v : null)

/**
 * At a page load: `stored` the data folder's values, `local` the browser's (null for absent),
 * `base` the note of the last exchange (null: none). Answers what to write into the browser
 * (key -> text, or null to remove) and what to send up (the browser's changes since the last
 * exchange; without a note, the values only the browser has).
 */
export function restorePlan(stored, local, base = null, keys = REMEMBERED_KEYS) {
  const write = {}
  const push = {}
  for (const k of keys) {
    const s = text(stored?.[k])
    const l = text(local?.[k])
    const changedHere = base ? l !== text(base[k]) : s === null && l !== null
    if (changedHere) {
      if (l !== s) push[k] = l
    } else if (s !== l) write[k] = s
  }
  return { write, push }
}

/** The keys whose value changed since `sent`: key -> its text, or null where it went. */
export function memoryChanges(sent, now, keys = REMEMBERED_KEYS) {
  const out = {}
  for (const k of keys) {
    const a = typeof sent?.[k] === 'string' ? sent[k] : null
    const b = typeof now?.[k] === 'string' ? now[k] : null
    if (a !== b) out[k] = b
  }
  return out
}
