// The rows of a result list: the one record form every list takes (a search, a listing, a
// similar-image answer), and how recognised-text hits join the hits of a meaning search: a
// word that is literally in a photo is the strongest answer there is, so those photos lead.

const KEPT = ['path', 'similarity', 'datetime', 'camera', 'lens', 'gps', 'location', 'width', 'height', 'rating']

/** A back-end result as the list holds it: only the fields present, the district in camelCase. */
export function normalizeResult(r) {
  const out = {}
  for (const k of KEPT) {
    if (r && r[k] !== null && r[k] !== undefined) out[k] = r[k]
  }
  const district = r?.locationDistrict ?? r?.location_district
  if (district !== null && district !== undefined) out.locationDistrict = district
  return out
}

/** A `search_by_text` hit as a row of the list: it carries the matched text and its badge. */
export const textHitRow = (h) => ({ path: h.path, similarity: 0, ocrText: h.matchedText || '', source: 'text' })

/**
 * A meaning search joined with the text hits of the same query: the text hits first, in the
 * text answer's order and once each (a photo the meaning search found too keeps its fields
 * and takes the text badge), then the meaning results without them.
 */
export function mergeTextFirst(semantic, hits) {
  const byPath = new Map(semantic.map((r) => [r.path, r]))
  const lead = []
  const taken = new Set()
  for (const h of hits || []) {
    if (!h?.path || taken.has(h.path)) continue
    taken.add(h.path)
    const found = byPath.get(h.path)
    lead.push(found ? { ...found, ocrText: h.matchedText || '', source: 'text' } : textHitRow(h))
  }
  return { rows: [...lead, ...semantic.filter((r) => !taken.has(r.path))], added: lead.filter((r) => !byPath.has(r.path)).length }
}

/** A further page of the meaning search, without the photos the list already holds. */
export function withoutListed(list, page) {
  const known = new Set(list.map((r) => r.path))
  return page.filter((r) => !known.has(r.path))
}

/** A page of a meaning search as rows of the list, each with the meaning badge. */
export const semanticRows = (page) => (page?.results || []).map((r) => ({ ...normalizeResult(r), source: 'semantic' }))

/**
 * How many photos a meaning search joined with its text hits holds: with every page in, the
 * rows themselves; otherwise the meaning total and the text hits it did not list, which may
 * still be among its later pages (those come back out as the pages arrive), never more than
 * the library holds.
 */
export function joinedTotal({ semanticTotal, rows, added, hasMore, libraryCount = 0 }) {
  if (!hasMore) return rows
  const n = Math.max(semanticTotal, rows - added) + added
  return libraryCount > 0 ? Math.min(n, Math.max(libraryCount, rows)) : n
}

/**
 * The list as the search preferences show it: meaning results below the minimum similarity
 * left out (text hits always stay) and at most `cap` rows (0: no cap).
 */
export function applySearchPrefs(list, minSim, cap) {
  let out = list
  if (minSim > 0) {
    out = out.filter((it) => {
      if (it.source === 'text') return true
      // The back end sends every result's similarity, already clamped to [0, 1].
      return (typeof it.similarity === 'number' ? it.similarity : 0) >= minSim
    })
  }
  if (cap > 0) out = out.slice(0, cap)
  return out
}

/**
 * How many photos the list shows under the search preferences, for its summary. `total` is the
 * answer's count, `passing` the loaded rows the minimum lets through (before the cap), `loaded`
 * the loaded rows. A meaning answer comes best first: once every row is in, or a loaded row
 * falls below the minimum (`belowLoaded`), no later row passes either, so the passing rows are
 * all there is; the cap bounds the count in any case.
 */
export function prefsTotal({ total, passing, loaded, hasMore, belowLoaded, minSim, cap }) {
  let n = total
  if (minSim > 0 && passing < loaded && (!hasMore || belowLoaded)) n = passing
  return cap > 0 ? Math.min(n, cap) : n
}
