// placeQuery: a search whose words name a place or a time beside what to look for ("会议 杭州",
// "去年5月在杭州拍的猫"). The place and the time become conditions of the composite search; the
// remaining words' recognised-text hits join its answer only where the photo meets the
// conditions too; and when nothing meets both, the answer says which part found nothing: the
// place or time (no photo there) or the words (photos there, none of them a match). A place
// the query names counts also where a photo's recognised text names it (meeting notes that say
// "杭州" belong to Hangzhou for the search), and an empty answer never says that no photo matches
// words that photos' text holds: it says where those photos are not.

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

/** The place the query itself put on the conditions, or '' (a place picked by hand is no word). */
export function queryPlaceWord(parsed, conditions) {
  const place = String(parsed?.location || '').trim()
  if (!place) return ''
  return (conditions || []).some((c) => c?.type === 'location' && String(c.keyword || '').trim() === place) ? place : ''
}

/** The conditions but the place's: what a photo whose text names the place must still meet. */
export function besidePlace(conditions, place) {
  return (conditions || []).filter((c) => !(place && c?.type === 'location' && String(c.keyword || '').trim() === place))
}

/**
 * The text hits a search of words within conditions shows, once each: the words' hits whose
 * photos meet every condition (`words`), then the hits of the words and the place word together
 * (`withPlace`) whose photos meet the other conditions, their text standing for the place.
 */
export function hitsInScope({ words = [], withPlace = [] }, records, conditions, place) {
  const inScope = [...hitsWithin(words, records, conditions), ...hitsWithin(withPlace, records, besidePlace(conditions, place))]
  const seen = new Set()
  return inScope.filter((h) => !seen.has(h.path) && seen.add(h.path))
}

/**
 * The photos a place and time hold without the words: `listed` by their own place, and those of
 * `placeHits` (the place word's text hits) that meet the other conditions though not the place.
 */
export function scopeCount(listed, placeHits, records, conditions, place) {
  const byPath = new Map((records || []).filter((r) => r?.path).map((r) => [r.path, r]))
  const byText = hitsWithin(placeHits, records, besidePlace(conditions, place)).filter((h) => !recordMeets(byPath.get(h.path), conditions))
  return Math.max(0, Number(listed) || 0) + byText.length
}

/** How many photos the hits name, each once. */
export const photosHeld = (hits) => new Set((hits || []).map((h) => h?.path).filter(Boolean)).size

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
 * names the place in the UI's language. `held`: the photos whose text holds the words, none of
 * them within the place or time; the reason then counts those, never "no photo matches".
 */
export function emptyReasonText({ place, date, words, n, held = 0 }, nameOf = (p) => p) {
  const scope = place && date ? 'PlaceDate' : place ? 'Place' : 'Date'
  if (held > 0) return { key: `results.wordsElsewhereIn${scope}`, values: { place: nameOf(place), date, words, n: held }, n: held }
  const key = n > 0 ? `results.nothingMatchesIn${scope}` : `results.nothingIn${scope}`
  return { key, values: { place: nameOf(place), date, words, n }, n }
}
