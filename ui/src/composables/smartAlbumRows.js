// The smart-album editor's rows: one condition as the user edits it ({type, value, start, end,
// year, month, color}), the rule condition each row becomes, and the rows the current filters
// pre-fill. The back end reads the rule; nothing here knows its SQL.

import { storedPlaceName } from '../lib/backendText.js'
import { swatchTolerance } from './filterValues.js'
import { smartAlbumConditions, smartAlbumName } from './filterValues.js'
import { smartAlbumRuleJson } from './albumFiles.js'

export const CONDITION_TYPES = ['relative_date', 'date_range', 'year', 'month', 'rating_min', 'rating_max', 'favorite', 'location', 'camera', 'tag', 'color']
export const DEFAULT_COLOR = '#3498db'

/** A row of a type as it first appears (relative dates start at 30 days). */
export function freshRow(type) {
  return { type, value: type === 'relative_date' ? 30 : '', start: '', end: '', year: undefined, month: undefined, color: DEFAULT_COLOR }
}

/** The row after the user picked another type in its menu: the type's starting values. */
export function rowOfType(type, now = new Date()) {
  const row = freshRow(type)
  if (type === 'rating_min') row.value = 4
  else if (type === 'rating_max') row.value = 2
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
    case 'rating_max':
      return { type, value: num(row.value) }
    case 'favorite':
      return { type }
    case 'location':
      return { type, keyword: storedPlaceName(text(row.value)) }
    case 'camera':
      return { type, model: text(row.value) }
    case 'tag':
      return { type, name: text(row.value) }
    case 'color': {
      const m = text(row.color).trim().match(HEX)
      if (!m) return null
      return { type, r: parseInt(m[1], 16), g: parseInt(m[2], 16), b: parseInt(m[3], 16), tolerance: swatchTolerance(`#${m.slice(1, 4).join('')}`) }
    }
    default:
      return null
  }
}

export const rowsToConditions = (rows) => rows.map(rowCondition).filter(Boolean)

/** The rule text the back end stores: every condition must hold (matchAll) or any one. */
export function rowsRuleJson(rows, matchAll = true) {
  return smartAlbumRuleJson(rowsToConditions(rows), matchAll)
}

/**
 * The editor pre-filled from the current filters: {name, conditions, droppedSemantic}, or null
 * when no filter is set. `query` is the text of the search shown ('' for none); the semantic
 * part of a search cannot be stored in a rule, so the editor says it was dropped.
 */
export function prefillFromFilters(filters, { query = '', now = new Date() } = {}) {
  const f = filters || {}
  const conditions = smartAlbumConditions(f, now)
  if (!conditions.length) return null
  return { name: smartAlbumName(query, f), conditions, droppedSemantic: !!text(query).trim() || num(f.minSimilarity) > 0 }
}
