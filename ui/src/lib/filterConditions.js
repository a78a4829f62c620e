// The sidebar's filter values as the back end and the list see them: the server-side
// conditions of a composite search, the keys that tell whether a list was computed for the
// values in force, and the narrowing and sort done on the client.
import { fileName } from '../composables/format.js'
import { placeName } from './backendText.js'
import { swatchTolerance } from '../composables/filterValues.js'

/** The server-side part of the filter values, as the `filters` of a composite search. */
export function buildFilterConditions(f) {
  const out = []
  if (f.dateFrom && f.dateTo) out.push({ type: 'date_range', start: f.dateFrom, end: f.dateTo })
  const camera = String(f.camera || '').trim()
  if (camera) out.push({ type: 'camera', model: camera })
  const location = String(f.location || '').trim()
  if (location) out.push({ type: 'location', keyword: location })
  if (f.minRating > 0) out.push({ type: 'rating_min', value: f.minRating })
  const hex = String(f.color || '').match(/^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i)
  if (hex) out.push({ type: 'color', r: parseInt(hex[1], 16), g: parseInt(hex[2], 16), b: parseInt(hex[3], 16), tolerance: swatchTolerance(`#${hex.slice(1).join('')}`) })
  return out
}

// The listing's sort key for each sort field of the view.
// "name" orders by the file's name, then its folder (the whole path would put every folder's
// photos before the next folder's).
const LISTING_SORT = { similarity: 'datetime', date: 'datetime', name: 'name', dimensions: 'dimensions', rating: 'rating' }
export const listingSort = (field) => LISTING_SORT[field] || 'datetime'

// Lists of these kinds come whole from the back end and are filtered here only.
export const CLIENT_ONLY = ['location', 'minRating', 'color']

/** The filter key: the condition list as JSON text. */
export const filterKeyOf = (f) => JSON.stringify(buildFilterConditions(f))

/** What the shown list was computed for: the conditions, and the search or "browse". */
export function appliedKeyOf(f, hasSearched, query) {
  return `${filterKeyOf(f)}|${hasSearched ? 'true' : 'false'}|${hasSearched ? query : 'browse'}`
}

/** Kinds of filter in force: tags, minimum similarity, date (either bound), camera, place, rating, colour. */
export function activeFilterCount(f = {}) {
  return [f.tags?.length > 0, f.minSimilarity > 0, !!(f.dateFrom || f.dateTo), !!String(f.camera || '').trim(), !!String(f.location || '').trim(), f.minRating > 0, !!f.color].filter(Boolean).length
}

/**
 * The filters in force as chips: {kind, value}. Dates and places may come from the query
 * ("去年5月在杭州拍的猫"), so they are shown where the user can see and drop them.
 */
export function filterChipsOf(f = {}) {
  const out = []
  if (f.dateFrom || f.dateTo) {
    const from = f.dateFrom || '…'
    const to = f.dateTo || '…'
    out.push({ kind: 'date', value: from === to ? from : `${from} – ${to}` })
  }
  const place = String(f.location || '').trim()
  if (place) out.push({ kind: 'location', value: placeName(place) })
  const camera = String(f.camera || '').trim()
  if (camera) out.push({ kind: 'camera', value: camera })
  return out
}

// A photo whose recognised text holds the query outranks any likeness of meaning (at most 1);
// among such photos the text answer's order stands (the sort is stable).
const relevance = (r) => (r.source === 'text' ? 2 : r.similarity || 0)

export function narrowAndSort(results, f) {
  const anyFilter = (f.tags && f.tags.length) || f.minSimilarity > 0 || f.dateFrom || f.dateTo || f.camera
  if (!anyFilter && !f.hasSearched) return results
  let list = results
  if (f.tags && f.tags.length) {
    const tagsOf = f.getTags || (() => [])
    list = list.filter((it) => tagsOf(it.path).some((x) => f.tags.includes(x)))
  }
  if (f.minSimilarity > 0) list = list.filter((it) => (it.similarity || 0) >= f.minSimilarity / 100)
  if (f.dateFrom) list = list.filter((it) => (it.datetime || '') >= f.dateFrom)
  if (f.dateTo) list = list.filter((it) => (it.datetime || '') <= `${f.dateTo}\u9999`)
  if (f.camera) list = list.filter((it) => it.camera === f.camera)
  if (f.hasSearched) {
    // Ascending means what it means for the listing the back end sorts: lowest, oldest,
    // smallest, A to Z first; the one direction flag serves both.
    const dir = f.ascending ? 1 : -1
    const cmp = {
      similarity: (a, b) => relevance(a) - relevance(b),
      date: (a, b) => String(a.datetime || '').localeCompare(String(b.datetime || '')),
      // By the file's name, then its folder, as the listing orders it.
      name: (a, b) => fileName(a.path).localeCompare(fileName(b.path)) || String(a.path).localeCompare(String(b.path)),
      dimensions: (a, b) => (a.width || 0) * (a.height || 0) - (b.width || 0) * (b.height || 0),
    }[f.sortField]
    if (cmp) list = [...list].sort((a, b) => dir * cmp(a, b))
  }
  return list
}
