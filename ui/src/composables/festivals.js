// The festival calendar: which day of a Gregorian year is which Chinese public holiday or
// traditional festival (fixed solar dates, lunar dates and the Qingming solar term), the date
// range a festival name in a query stands for, and the date label shown on photo cards.
// Lunar conversions come from the lunisolar calendar library; any failure means "no festival".
import { Solar, Lunar } from 'lunar-javascript'
import { t, i18n } from '../i18n/index.js'

// Fixed solar dates first: the first festival entered for a day keeps it.
const SOLAR = [
  ['festival.newYear', 1, 1],
  ['festival.womensDay', 3, 8],
  ['festival.laborDay', 5, 1],
  ['festival.childrensDay', 6, 1],
  ['festival.teachersDay', 9, 10],
  ['festival.nationalDay', 10, 1],
]
const LUNAR = [
  ['festival.springFestival', 1, 1],
  ['festival.lanternFestival', 1, 15],
  ['festival.dragonHeadRaising', 2, 2],
  ['festival.dragonBoat', 5, 5],
  ['festival.qixi', 7, 7],
  ['festival.ghostFestival', 7, 15],
  ['festival.midAutumn', 8, 15],
  ['festival.doubleNinth', 9, 9],
  ['festival.laba', 12, 8],
  ['festival.littleNewYear', 12, 23],
]
const QINGMING = 'festival.qingming'
const STATUTORY = new Set(['festival.newYear', 'festival.laborDay', 'festival.nationalDay', QINGMING, 'festival.springFestival', 'festival.dragonBoat', 'festival.midAutumn'])
// Days a holiday's range reaches before its first and after its last day.
const EXTRA_DAYS = {
  'festival.newYear': [0, 2],
  'festival.laborDay': [0, 4],
  'festival.nationalDay': [0, 6],
  [QINGMING]: [0, 2],
  'festival.springFestival': [-1, 5],
  'festival.dragonBoat': [0, 2],
  'festival.midAutumn': [0, 2],
}
// Aliases in the catalogue's row order; equal lengths keep this order after the sort.
const ALIAS_ROWS = [
  ['festival.newYear', ['元旦', '新年']],
  ['festival.springFestival', ['春节', '过年', '新春']],
  [QINGMING, ['清明', '清明节']],
  ['festival.laborDay', ['劳动节', '五一']],
  ['festival.dragonBoat', ['端午', '端午节']],
  ['festival.qixi', ['七夕', '七夕节']],
  ['festival.midAutumn', ['中秋', '中秋节']],
  ['festival.doubleNinth', ['重阳', '重阳节']],
  ['festival.nationalDay', ['国庆', '国庆节']],
  ['festival.lanternFestival', ['元宵', '元宵节']],
  ['festival.womensDay', ['妇女节']],
  ['festival.childrensDay', ['儿童节', '六一']],
  ['festival.teachersDay', ['教师节']],
]
/** Every (alias, festival key) pair, longest alias first. */
export const FESTIVAL_ALIASES = ALIAS_ROWS.flatMap(([key, names]) => names.map((alias) => ({ alias, key }))).sort((a, b) => b.alias.length - a.alias.length)

const pad = (n) => String(n).padStart(2, '0')
const ymd = (y, m, d) => `${y}-${pad(m)}-${pad(d)}`
const mdKey = (m, d) => `${m}-${d}`

function solarTerm(y, m, d) {
  return Solar.fromYmd(y, m, d).getLunar().getJieQi()
}

const yearMaps = new Map()

/** Month-day key ("1-1", "10-1") to festival key of one Gregorian year; computed once per year. */
export function festivalMapForYear(year) {
  const y = Number(year)
  const cached = yearMaps.get(y)
  if (cached) return cached
  const map = new Map()
  for (const [key, m, d] of SOLAR) map.set(mdKey(m, d), key)
  try {
    for (let d = 1; d <= 10; d++) {
      if (solarTerm(y, 4, d) === '清明') {
        if (!map.has(mdKey(4, d))) map.set(mdKey(4, d), QINGMING)
        break
      }
    }
  } catch {
    /* outside the library's range: no Qingming this year */
  }
  for (const ly of [y - 1, y, y + 1]) {
    for (const [key, lm, ld] of LUNAR) {
      try {
        const s = Lunar.fromYmd(ly, lm, ld).getSolar()
        const k = mdKey(s.getMonth(), s.getDay())
        if (s.getYear() === y && !map.has(k)) map.set(k, key)
      } catch {
        /* skipped */
      }
    }
  }
  yearMaps.set(y, map)
  return map
}

const DATE_CACHE_MAX = 8192
const dateCache = new Map()

/** The festival key of one date, or null. */
export function festivalKeyOfDate(year, month, day) {
  const y = Number(year)
  const m = Number(month)
  const d = Number(day)
  const ck = `${y}-${m}-${d}`
  if (dateCache.has(ck)) return dateCache.get(ck)
  let key = null
  const map = yearMaps.get(y)
  if (map) key = map.get(mdKey(m, d)) || null
  else {
    const solar = SOLAR.find(([, sm, sd]) => sm === m && sd === d)
    if (solar) key = solar[0]
    else {
      try {
        const lunar = Solar.fromYmd(y, m, d).getLunar()
        if (lunar.getJieQi() === '清明') key = QINGMING
        else {
          // A leap month is reported negative, so it matches no festival.
          const hit = LUNAR.find(([, lm, ld]) => lm === lunar.getMonth() && ld === lunar.getDay())
          key = hit ? hit[0] : null
        }
      } catch {
        key = null
      }
    }
  }
  if (dateCache.size >= DATE_CACHE_MAX) dateCache.delete(dateCache.keys().next().value)
  dateCache.set(ck, key)
  return key
}

/** Size of the single-date cache (for tests of its bound). */
export const festivalDateCacheSize = () => dateCache.size

export function festivalTier(key) {
  return STATUTORY.has(key) ? 'statutory' : 'observance'
}

function shiftDays(y, m, d, days) {
  const dt = new Date(Date.UTC(y, m - 1, d + days))
  return ymd(dt.getUTCFullYear(), dt.getUTCMonth() + 1, dt.getUTCDate())
}

/** The days of year `year` that festival `key` covers, {start, end}, or null. */
export function festivalRangeInYear(key, year) {
  const y = Number(year)
  const days = []
  for (const [md, k] of festivalMapForYear(y)) {
    if (k !== key) continue
    const [m, d] = md.split('-').map(Number)
    days.push([m, d])
  }
  if (days.length === 0) return null
  days.sort((a, b) => a[0] - b[0] || a[1] - b[1])
  const [before, after] = EXTRA_DAYS[key] || [0, 0]
  const first = days[0]
  const last = days[days.length - 1]
  return { start: shiftDays(y, first[0], first[1], before), end: shiftDays(y, last[0], last[1], after) }
}

/**
 * The range a festival in a query stands for: the given year (or this year), or the previous
 * occurrence when that one is still to come. A year in which the festival has no day of its
 * own has no range at all.
 */
export function resolveFestivalRange(key, yearText, now = new Date()) {
  const typed = yearText !== undefined && yearText !== null && /^\d+$/.test(String(yearText))
  const y = typed ? parseInt(yearText, 10) : now.getFullYear()
  const range = festivalRangeInYear(key, y)
  if (!range) return null
  const today = now.toISOString().slice(0, 10)
  if (range.start > today) return festivalRangeInYear(key, y - 1) || range
  return range
}

const DATE_TEXT = /^(\d{4})[-/](\d{1,2})[-/](\d{1,2})/

// Labels per locale and date text: every visible card asks for one on each window move.
const LABEL_CACHE_MAX = 4096
const labelCache = new Map()

/** The date line of a photo: {short: "YYYY-MM-DD weekday", festival: name or null}. */
export function formatDateLabel(text) {
  const s = text === null || text === undefined ? '' : String(text)
  if (!s) return { short: '', festival: null }
  const key = `${i18n.global.locale.value}|${s}`
  const hit = labelCache.get(key)
  if (hit) return { ...hit }
  const label = computeDateLabel(s)
  if (labelCache.size >= LABEL_CACHE_MAX) labelCache.clear()
  labelCache.set(key, label)
  return { ...label }
}

function computeDateLabel(s) {
  const m = s.match(DATE_TEXT)
  if (!m) return { short: s, festival: null }
  const y = Number(m[1])
  const mo = Number(m[2])
  const d = Number(m[3])
  const weekday = new Date(Date.UTC(y, mo - 1, d)).getUTCDay()
  const key = festivalKeyOfDate(y, mo, d)
  return { short: `${ymd(m[1], mo, d)} ${t(`festival.weekday${weekday}`)}`, festival: key ? t(key) : null }
}
