// The rules of the search and AI-engine settings tabs that are worth a table: the recognition
// backfill's progress line, the acceleration badge, the batch choice and the download bar.

export const RESULT_CAPS = [0, 50, 100, 200, 500]
export const BATCH_CHOICES = ['auto', 1, 2, 4, 8, 16]
export const MAX_EMBED_BATCH = 256

const pct = (n, d) => Math.min(100, Math.max(0, Math.round((n / d) * 100)))

// While a run goes: its done over its total (a total of 0 counts as 1); otherwise the library's
// recognised photos over all photos.
export function ocrProgress(state, status) {
  if (state?.running) {
    const done = Number(state.done) || 0
    const total = Number(state.total) || 0
    return { percent: pct(done, total || 1), n: done, total }
  }
  const done = Number(status?.ocrDone) || 0
  const total = Number(status?.totalPhotos) || 0
  return { percent: total ? pct(done, total) : 0, n: done, total }
}

// kind: 'gpu' (ready badge), 'cpu' (warning) or 'unknown' (muted).
export function accelerationBadge(provider) {
  const p = String(provider ?? '').trim()
  if (!p) return { kind: 'unknown', key: 'settings.backend.accelUnknown', name: '' }
  if (/directml|cuda|gpu/.test(p.toLowerCase())) return { kind: 'gpu', key: 'settings.backend.accelGpu', name: p }
  return { kind: 'cpu', key: 'settings.backend.accelCpu', name: p }
}

// The value to store for a choice of the select: null for automatic, a whole number 1..256,
// or undefined when the choice is not one (ignored).
export function batchValue(choice) {
  if (choice === 'auto' || choice === null) return null
  const n = Number(choice)
  return Number.isInteger(n) && n >= 1 && n <= MAX_EMBED_BATCH ? n : undefined
}

// The select's choice for a stored value: automatic for none, else the number.
export function batchChoice(stored) {
  const n = Number(stored)
  return stored === null || stored === undefined || !Number.isInteger(n) || n < 1 ? 'auto' : n
}

// One progress message of the model download: megabytes and the bar's percentage.
export function downloadStep(message) {
  const current = (Number(message?.downloaded) || 0) / 1048576
  const total = (Number(message?.total) || 0) / 1048576
  const percent = total > 0 ? Math.min(100, Math.max(0, (current / total) * 100)) : 0
  return { current, total, percent, done: message?.progress === 100, label: `${current.toFixed(1)} / ${total.toFixed(1)} MB` }
}
