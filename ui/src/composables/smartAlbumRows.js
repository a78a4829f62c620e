// The smart-album editor's rows: one condition as the user edits it ({type, value, start, end,
// year, month, color}), the rule condition each row becomes, and the rows the current filters
// pre-fill. The back end reads the rule; nothing here knows its SQL.

export const CONDITION_TYPES = ['relative_date', 'date_range', 'year', 'month', 'rating_min', 'favorite', 'location', 'camera', 'tag', 'color']
export const DEFAULT_COLOR = '#3498db'

/** A row of a type as it first appears (relative dates start at 30 days). */
export function freshRow(type) {
  return { type, value: type === 'relative_date' ? 30 : '', start: '', end: '', year: undefined, month: undefined, color: DEFAULT_COLOR }
}

/** The row after the user picked another type in its menu: the type's starting values. */
export function rowOfType(type, now = new Date()) {
  const row = freshRow(type)
  if (type === 'rating_min') row.value = 4
  else if (type === 'year') row.year = now.getFullYear()
  else if (type === 'month') {
    row.year = now.getFullYear()
    row.month = now.getMonth() + 1
  }
  return row
}

/** The editor's starting rows: known types only, each a fresh row overlaid with what was given. */
export function initialRows(given) {
  const kept = []
  for (const r of Array.isArray(given) ? given : []) {
    if (!r || !CONDITION_TYPES.includes(r.type)) continue
    const row = freshRow(r.type)
    for (const k of ['value', 'start', 'end', 'year', 'month', 'color']) if (r[k] !== undefined) row[k] = r[k]
    kept.push(row)
  }
  return kept.length ? kept : [freshRow('relative_date')]
}

const num = (v) => {
  const n = typeof v === 'number' ? v : v === '' || v === null || v === undefined ? NaN : Number(v)
  return Number.isFinite(n) ? n : 0
}
const text = (v) => (v === null || v === undefined ? '' : String(v))
const HEX = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i

/** The rule condition of one row; null for a colour that is not six hex digits. */
export function rowCondition(row) {
  const type = row.type
  switch (type) {
    case 'relative_date':
      return { type, days: num(row.value) || 30 }
    case 'date_range':
      return { type, start: text(row.start), end: text(row.end) }
    case 'year':
      return { type, year: num(row.year) }
    case 'month':
      return { type, year: num(row.year), month: num(row.month) }
    case 'rating_min':
      return { type, value: num(row.value) }
    case 'favorite':
      return { type }
    case 'location':
      return { type, keyword: text(row.value) }
    case 'camera':
      return { type, model: text(row.value) }
    case 'tag':
      return { type, name: text(row.value) }
    case 'color': {
      const m = text(row.color).trim().match(HEX)
      if (!m) return null
      return { type, r: parseInt(m[1], 16), g: parseInt(m[2], 16), b: parseInt(m[3], 16), tolerance: 100 }
    }
    default:
      return null
  }
}

export const rowsToConditions = (rows) => rows.map(rowCondition).filter(Boolean)

/** The rule text the back end stores: every condition must hold (matchAll) or any one. */
export function rowsRuleJson(rows, matchAll = true) {
  return JSON.stringify({ conditions: rowsToConditions(rows), match_all: matchAll })
}

function localDate(d) {
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

/**
 * The editor pre-filled from the current filters: {name, conditions, droppedSemantic}, or null
 * when no filter is set. `query` is the text of the search shown ('' for none); the semantic
 * part of a search cannot be stored in a rule, so the editor says it was dropped.
 */
export function prefillFromFilters(filters, { query = '', now = new Date() } = {}) {
  const f = filters || {}
  const rows = []
  if (f.dateFrom || f.dateTo) rows.push({ type: 'date_range', start: f.dateFrom || '1900-01-01', end: f.dateTo || localDate(now) })
  const camera = text(f.camera).trim()
  const location = text(f.location).trim()
  if (camera) rows.push({ type: 'camera', value: camera })
  if (location) rows.push({ type: 'location', value: location })
  if (num(f.minRating) > 0) rows.push({ type: 'rating_min', value: num(f.minRating) })
  if (f.color) rows.push({ type: 'color', color: text(f.color) })
  for (const tag of Array.isArray(f.tags) ? f.tags : []) rows.push({ type: 'tag', value: tag })
  if (!rows.length) return null
  const q = text(query).trim()
  const name = q || [location, camera].filter(Boolean).join(' · ')
  return { name, conditions: rows, droppedSemantic: !!q || num(f.minSimilarity) > 0 }
}
