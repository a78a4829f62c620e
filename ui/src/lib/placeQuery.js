// placeQuery: a search whose words name a place or a time beside what to look for ("会议 杭州",
// "去年5月在杭州拍的猫"). The place and the time become conditions of the composite search; the
// remaining words' recognised-text hits join its answer only where the photo meets the
// conditions too; and when nothing meets both, the answer says which part found nothing: the
// place or time (no photo there) or the words (photos there, none of them a match).

/**
 * Whether a listing record meets every condition, read as the back end reads them: a place is
 * part of the city or the district (any case), a date range holds its whole last day or month,
 * a camera is the whole name, a rating the least one. A condition a record cannot tell (a
 * colour, a tag) is not met: such a hit is left out rather than shown where it may not belong.
 */
export function recordMeets(record, conditions) {
  return (conditions || []).every((c) => {
    switch (c?.type) {
      case 'location': {
        const k = String(c.keyword || '').toLowerCase()
        return [record.location, record.locationDistrict].some((v) => String(v || '').toLowerCase().includes(k))
      }
      case 'date_range': {
        const at = String(record.datetime || '')
        // U+9999 sorts after every digit, space and colon: "2023-05" ends with its last second.
        return !!at && at >= String(c.start || '') && at <= `${c.end || ''}\u9999`
      }
      case 'camera':
        return record.camera === c.model
      case 'rating_min':
        return (Number(record.rating) || 0) >= Number(c.value)
      default:
        return false
    }
  })
}

/**
 * The text hits that meet the conditions, in the text answer's order and once each, as
 * `search_by_text` hits. `records` are the hits' listing records (normalised rows).
 */
export function hitsWithin(hits, records, conditions) {
  const byPath = new Map((records || []).filter((r) => r?.path).map((r) => [r.path, r]))
  const seen = new Set()
  return (hits || []).filter((h) => {
    const r = byPath.get(h?.path)
    if (!r || seen.has(h.path) || !recordMeets(r, conditions)) return false
    seen.add(h.path)
    return true
  })
}

/**
 * What narrowed an empty answer, or null when no place or time did: {place, date, words, n},
 * `n` the photos the place and time hold without the words. `f` are the filter values in
 * force (the place as stored), `words` the query without its place and time.
 */
export function emptyScope(f, words, n) {
  const place = String(f?.location || '').trim()
  const from = f?.dateFrom || ''
  const to = f?.dateTo || ''
  const date = from && to ? (from === to ? from : `${from} – ${to}`) : ''
  const w = String(words || '').trim()
  if (!w || (!place && !date)) return null
  return { place, date, words: w, n: Math.max(0, Number(n) || 0) }
}

/**
 * An empty answer's reason as catalogue words: {key, values, n} (results.* keys); `nameOf`
 * names the place in the UI's language.
 */
export function emptyReasonText({ place, date, words, n }, nameOf = (p) => p) {
  const scope = place && date ? 'PlaceDate' : place ? 'Place' : 'Date'
  const key = n > 0 ? `results.nothingMatchesIn${scope}` : `results.nothingIn${scope}`
  return { key, values: { place: nameOf(place), date, words, n }, n }
}
