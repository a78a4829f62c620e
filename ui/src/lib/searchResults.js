// The rows of a result list: the one record form every list takes (a search, a listing, a
// similar-image answer), and how recognised-text hits join the hits of a meaning search.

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

/** The text hits not already in the list, once each, in the answer's order. */
export function missingTextHits(list, hits) {
  const known = new Set(list.map((r) => r.path))
  const extra = []
  for (const h of hits || []) {
    if (!h?.path || known.has(h.path)) continue
    known.add(h.path)
    extra.push(textHitRow(h))
  }
  return extra
}
