// photoStats: the library statistics as the panel lists them. The back end answers each list
// busiest first and cut at its limit; the panel reads the calendar lists in calendar order
// (years newest first, weekdays Monday first, hours from midnight; the busiest months stay
// busiest first, named as the catalogue names a month) and the ratings from the
// highest down, names the places in the UI's language, and gives every row its share of the
// list's largest count for its bar.
import { placeName } from './backendText.js'

const rows = (items) => (Array.isArray(items) ? items.filter((it) => it && it.label !== undefined && Number(it.count) > 0) : [])

function withShares(list) {
  const max = Math.max(1, ...list.map((r) => Number(r.count) || 0))
  return list.map((r) => ({ ...r, count: Number(r.count) || 0, share: (Number(r.count) || 0) / max }))
}

// Sunday is "0" in the answer; the week reads from Monday.
const WEEK_ORDER = ['1', '2', '3', '4', '5', '6', '0']

/**
 * One list of the statistics as the panel shows it: `kind` is the answer's key. `t` names the
 * weekdays and the ratings. Rows: {label (as shown), key (as answered), count, share}.
 */
export function statRows(stats, kind, t) {
  const list = rows(stats?.[kind]).map((r) => ({ key: String(r.label), label: String(r.label), count: r.count }))
  switch (kind) {
    case 'yearlyStats':
      list.sort((a, b) => b.key.localeCompare(a.key))
      break
    case 'weekdayStats':
      list.sort((a, b) => WEEK_ORDER.indexOf(a.key) - WEEK_ORDER.indexOf(b.key))
      for (const r of list) if (WEEK_ORDER.includes(r.key)) r.label = t(`festival.weekday${r.key}`)
      break
    case 'monthlyStats':
      for (const r of list) {
        const m = /^(\d{4})-(\d{2})$/.exec(r.key)
        if (m) r.label = t('app.monthQuery', { year: m[1], month: Number(m[2]) })
      }
      break
    case 'hourlyStats':
      list.sort((a, b) => a.key.localeCompare(b.key))
      for (const r of list) r.label = `${r.key}:00`
      break
    case 'locationStats':
      for (const r of list) r.label = placeName(r.key)
      break
    case 'ratingStats':
      list.sort((a, b) => Number(b.key) - Number(a.key))
      for (const r of list) r.label = Number(r.key) > 0 ? '★'.repeat(Math.min(5, Number(r.key))) : t('stats.unrated')
      break
    default:
  }
  return withShares(list)
}

/** The share of the library that has its AI index, as a whole percent (0 for an empty library). */
export function indexedPercent(stats) {
  const total = Number(stats?.totalPhotos) || 0
  if (!total) return 0
  return Math.floor((100 * (Number(stats?.embeddedPhotos) || 0)) / total)
}
