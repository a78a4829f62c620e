// What the text in the search box asks for before any command runs: whether typing it may
// start a search, and the date range a parsed query puts on the filters.

/** Whether typing this query may start an automatic search. */
export function autoSearchLongEnough(q) {
  const s = q.trim()
  if (!s) return false
  return /^[\x20-\x7e]*$/.test(s) ? s.length >= 3 : s.length >= 1
}

/** The {dateFrom, dateTo} a parsed query sets, or null when it names no date. */
export function queryDateRange(parsed) {
  if (parsed.festivalRange) return { dateFrom: parsed.festivalRange.start, dateTo: parsed.festivalRange.end }
  if (!parsed.year) return null
  if (parsed.month && parsed.day) {
    const day = `${parsed.year}-${parsed.month}-${parsed.day}`
    return { dateFrom: day, dateTo: day }
  }
  return { dateFrom: `${parsed.year}-${parsed.month || '01'}`, dateTo: `${parsed.year}-${parsed.month || '12'}` }
}
