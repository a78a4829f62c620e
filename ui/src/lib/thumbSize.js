// The grid's minimum thumbnail width, shared by the shell, the results view and the settings.
import { readObject, writeJson } from './storage.js'

const PRESETS = { small: 120, medium: 160, large: 200 }
const listeners = new Set()
let cached = null

export function snapThumbPx(px) {
  const n = Math.round(Number(px) / 10) * 10
  if (!Number.isFinite(n)) return 160
  return Math.min(240, Math.max(110, n))
}

function fromStorage() {
  const s = readObject('app_settings')
  if (s && typeof s.thumbMinPx === 'number') return snapThumbPx(s.thumbMinPx)
  if (s && PRESETS[s.thumbnailSize]) return PRESETS[s.thumbnailSize]
  return 160
}

function applyCss(px) {
  globalThis.document?.documentElement?.style.setProperty('--thumb-min', `${px}px`)
}

export function getThumbMinPx(arg) {
  if (typeof arg === 'number') return snapThumbPx(arg)
  if (typeof arg === 'string' && PRESETS[arg]) return PRESETS[arg]
  if (cached === null) cached = fromStorage()
  return cached
}

export function setThumbMinPx(px) {
  const v = snapThumbPx(px)
  cached = v
  writeJson('app_settings', { ...(readObject('app_settings') || {}), thumbMinPx: v })
  applyCss(v)
  for (const l of [...listeners]) {
    try {
      l(v)
    } catch {
      /* a failing listener never stops the others */
    }
  }
  return v
}

export function onThumbMinPxChange(listener) {
  listeners.add(listener)
  return () => listeners.delete(listener)
}

export function nearestThumbPreset(px) {
  let best = 'small'
  for (const [name, w] of Object.entries(PRESETS)) {
    if (Math.abs(w - px) < Math.abs(PRESETS[best] - px)) best = name
  }
  return best
}

export function resetThumbCache() {
  cached = null
}

if (globalThis.window) {
  globalThis.window.addEventListener('storage', (e) => {
    if (e.key === 'app_settings') cached = null
  })
  applyCss(getThumbMinPx())
}
