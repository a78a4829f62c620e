// The filter values the sidebar chooses and the results narrow by: their empty state, the
// colour palette, the chips that show them, the date choices (timeline years and months,
// presets) and the hand-over to the smart-album editor. Pure functions of plain values, so
// the tables in tests drive them with a fixed "today".

import { placeName } from '../lib/backendText.js'

export const EMPTY_FILTERS = Object.freeze({ tags: [], minSimilarity: 0, dateFrom: '', dateTo: '', camera: '', location: '', minRating: 0, color: '' })

export const emptyFilters = () => ({ ...EMPTY_FILTERS, tags: [] })

/** The twelve swatches, in the order the colour body shows them. */
export const COLOR_PALETTE = [
  ['red', '#e74c3c'],
  ['orange', '#e67e22'],
  ['yellow', '#f1c40f'],
  ['green', '#2ecc71'],
  ['teal', '#1abc9c'],
  ['blue', '#3498db'],
  ['purple', '#9b59b6'],
  ['pink', '#fd79a8'],
  ['brown', '#a0785a'],
  ['gray', '#95a5a6'],
  ['white', '#ecf0f1'],
  ['black', '#2c3e50'],
].map(([key, value]) => ({ key, value }))

// How far a photo's colour may lie from a swatch (the back end measures where hue counts): the
// swatches without hue, told apart by lightness alone, take a narrower reach than the colours.
const NO_HUE = new Set(['gray', 'white', 'black'])
export function swatchTolerance(color) {
  return NO_HUE.has(paletteKey(color)) ? 55 : 100
}

export function paletteKey(color) {
  const c = String(color || '').toLowerCase()
  return COLOR_PALETTE.find((p) => p.value === c)?.key || null
}

export function hasAnyFilter(f) {
  return (
    (f.tags?.length || 0) > 0 ||
    f.minSimilarity > 0 ||
    !!f.dateFrom ||
    !!f.dateTo ||
    !!String(f.camera || '').trim() ||
    !!String(f.location || '').trim() ||
    f.minRating > 0 ||
    !!f.color
  )
}

/** The values that clear one dimension ("date", "camera", "location", "tags", "rating", "color", "sim"). */
export const CLEARED_DIMENSION = {
  date: { dateFrom: '', dateTo: '' },
  camera: { camera: '' },
  location: { location: '' },
  tags: { tags: [] },
  rating: { minRating: 0 },
  color: { color: '' },
  sim: { minSimilarity: 0 },
}

/**
 * The active filters as chips, in the sidebar's order: {kind, label}. `t` translates; a place
 * is named in the UI's language; a colour outside the palette shows its raw value.
 */
export function filterChips(f, t) {
  const out = []
  if (f.dateFrom || f.dateTo) out.push({ kind: 'date', label: `${f.dateFrom || '…'} ~ ${f.dateTo || '…'}` })
  const camera = String(f.camera || '').trim()
  if (camera) out.push({ kind: 'camera', label: t('results.filterChip', { label: t('results.filterCameraLabel'), value: camera }) })
  const location = String(f.location || '').trim()
  if (location) out.push({ kind: 'location', label: t('results.filterChip', { label: t('results.filterLocationLabel'), value: placeName(location) }) })
  if (f.minRating > 0) out.push({ kind: 'rating', label: `★≥${f.minRating}` })
  if (f.color) {
    const key = paletteKey(f.color)
    out.push({ kind: 'color', label: key ? t(`results.colorName.${key}`) : String(f.color), color: f.color })
  }
  if (f.tags?.length) out.push({ kind: 'tags', label: t('results.filterChip', { label: t('results.tags'), value: f.tags.length }) })
  if (f.minSimilarity > 0) out.push({ kind: 'sim', label: t('results.minSimilarity', { n: f.minSimilarity }) })
  return out
}

const pad = (n) => String(n).padStart(2, '0')
export const isoDate = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
const daysInMonth = (year, month) => new Date(Number(year), Number(month), 0).getDate()

/** A click on a timeline year: the whole year, or nothing when exactly that year is chosen. */
export function yearRange(year, f) {
  const range = { from: `${year}-01-01`, to: `${year}-12-31` }
  return f.dateFrom === range.from && f.dateTo === range.to ? { from: '', to: '' } : range
}

/** A click on a month ("2024", "02"): its first to its real last day, or nothing when exactly it is chosen. */
export function monthRange(year, month, f) {
  const mm = pad(Number(month))
  const range = { from: `${year}-${mm}-01`, to: `${year}-${mm}-${pad(daysInMonth(year, mm))}` }
  return f.dateFrom === range.from && f.dateTo === range.to ? { from: '', to: '' } : range
}

/** The four date presets (local dates): today, the last seven days, this month, this year. */
export function datePreset(kind, now = new Date()) {
  const today = isoDate(now)
  if (kind === 'today') return { from: today, to: today }
  if (kind === 'week') return { from: isoDate(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6)), to: today }
  if (kind === 'month') return { from: `${now.getFullYear()}-${pad(now.getMonth() + 1)}-01`, to: today }
  if (kind === 'year') return { from: `${now.getFullYear()}-01-01`, to: today }
  return null
}

/**
 * The current filters as conditions of the smart-album editor, in its order. An empty list
 * means there is nothing to save.
 */
export function smartAlbumConditions(f, now = new Date()) {
  const out = []
  if (f.dateFrom || f.dateTo) out.push({ type: 'date_range', start: f.dateFrom || '1900-01-01', end: f.dateTo || isoDate(now) })
  const camera = String(f.camera || '').trim()
  if (camera) out.push({ type: 'camera', value: camera })
  const location = String(f.location || '').trim()
  if (location) out.push({ type: 'location', value: location })
  const minRating = Number(f.minRating) || 0
  if (minRating > 0) out.push({ type: 'rating_min', value: minRating })
  if (f.color) out.push({ type: 'color', color: String(f.color) })
  for (const tag of Array.isArray(f.tags) ? f.tags : []) out.push({ type: 'tag', value: tag })
  return out
}

/** The name the editor suggests: the query, else the place and the camera joined by " · ". */
export function smartAlbumName(query, f) {
  const q = String(query || '').trim()
  if (q) return q
  return [String(f.location || '').trim(), String(f.camera || '').trim()].filter(Boolean).join(' · ')
}
