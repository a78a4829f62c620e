// Splits a free-text query (mostly Chinese: 去年5月在杭州拍的猫, 2023年春节, 国庆 海边) into the
// words for the semantic search and structured constraints: a year, a month, a day, the date
// range of a festival and a known place.
import { FESTIVAL_ALIASES, resolveFestivalRange } from './festivals.js'

export { formatDateLabel, festivalMapForYear, festivalKeyOfDate, festivalTier } from './festivals.js'

const SUFFIXES = ['壮族自治区', '回族自治区', '维吾尔自治区', '自治区', '特别行政区', '省', '市'].sort((a, b) => b.length - a.length)

let knownPlaces = []
let placeProvider = null
let inFlight = null

/** Rebuilds the known-place list: each name and its form without an administrative suffix. */
export function setKnownPlaces(names) {
  const seen = new Set()
  const direct = []
  const stripped = []
  for (const raw of names || []) {
    const n = String(raw ?? '').trim()
    if (!n) continue
    if (!seen.has(n)) {
      seen.add(n)
      direct.push(n)
    }
    // The shortest non-empty beginning whose rest is a suffix, when two characters remain.
    const suffix = SUFFIXES.find((s) => n.length > s.length && n.endsWith(s))
    if (suffix && n.length - suffix.length >= 2) {
      const base = n.slice(0, n.length - suffix.length)
      if (!seen.has(base)) {
        seen.add(base)
        stripped.push(base)
      }
    }
  }
  knownPlaces = [...direct, ...stripped]
    .map((n, i) => ({ n, i }))
    .sort((a, b) => b.n.length - a.n.length || a.i - b.i)
    .map((x) => x.n)
}

export const knownPlaceList = () => knownPlaces

export function setKnownPlaceProvider(fn) {
  placeProvider = fn
}

async function fetchPlaces() {
  if (!placeProvider) return
  if (!inFlight) {
    inFlight = Promise.resolve()
      .then(placeProvider)
      .then((names) => {
        if (Array.isArray(names)) setKnownPlaces(names)
      })
      .catch(() => {})
      .finally(() => {
        inFlight = null
      })
  }
  return inFlight
}

/** Asks the provider while the list is empty, so an empty library keeps asking. */
export function ensureKnownPlaces() {
  if (knownPlaces.length > 0) return Promise.resolve()
  return fetchPlaces() || Promise.resolve()
}

export function reloadKnownPlaces() {
  return fetchPlaces() || Promise.resolve()
}

const isCjk = (ch) => !!ch && ch >= '\u4e00' && ch <= '\u9fa5'

function clean(s) {
  return s
    .replace(/\s+/g, ' ')
    .replace(/^[在去到于的\s]+/, '')
    .replace(/[在去到于的\s]+$/, '')
    .trim()
}

/** A known place in the text: {location, rest} or null. */
export function detectPlace(text) {
  if (knownPlaces.length === 0 || !text) return null
  // Preposition form: only the first preposition followed by two ideographs is tried.
  for (let i = 0; i < text.length; i++) {
    if (!'在去到于'.includes(text[i]) || !isCjk(text[i + 1]) || !isCjk(text[i + 2])) continue
    let run = ''
    for (let j = i + 1; j < text.length && run.length < 10 && isCjk(text[j]); j++) run += text[j]
    for (let len = Math.min(run.length, 8); len >= 2; len--) {
      const cand = run.slice(0, len)
      if (knownPlaces.some((p) => p.startsWith(cand))) {
        return { location: cand, rest: clean(`${text.slice(0, i)} ${text.slice(i + 1 + len)}`) }
      }
    }
    break
  }
  // Bare form: a place that ends the text, or is followed by 的 or by something not an ideograph.
  for (const place of knownPlaces) {
    for (let at = text.indexOf(place); at >= 0; at = text.indexOf(place, at + 1)) {
      const next = text[at + place.length]
      if (next === undefined || next === '的' || !isCjk(next)) {
        return { location: place, rest: clean(text.slice(0, at) + text.slice(at + place.length)) }
      }
    }
  }
  return null
}

const pad2 = (n) => String(n).padStart(2, '0')
// Deletes the first 的 or 年 (whichever comes first) once a year word was taken out.
const dropYearParticle = (s) => s.replace(/[的年]/, ' ').trim()

function realDay(y, m, d) {
  const [year, month, day] = [Number(y), Number(m), Number(d)]
  return month >= 1 && month <= 12 && day >= 1 && day <= new Date(Date.UTC(year, month, 0)).getUTCDate()
}

/**
 * The query's keyword and constraints: {keyword, year?, month?, day?, festivalRange?,
 * location?, digitDate?}; `digitDate` holds the eight digits a day was read from.
 */
export function parseSearchQuery(text, now = new Date()) {
  let q = String(text ?? '')
  const out = {}
  let festival = null

  // Eight digits on their own may be a day ("20231108") or a number printed on something (a
  // receipt's): they are a date only when they spell a real one, and the caller still asks
  // the recognised text (`digitDate`). A year is four digits that are not part of a longer number.
  const digits = q.match(/(?<!\d)(20\d\d)(\d\d)(\d\d)(?!\d)/)
  const explicit = digits ? null : q.match(/(?<!\d)20\d\d(?!\d)/)
  if (digits && realDay(digits[1], digits[2], digits[3])) {
    ;[out.year, out.month, out.day] = [digits[1], digits[2], digits[3]]
    out.digitDate = digits[0]
    q = q.slice(0, digits.index) + ' ' + q.slice(digits.index + 8)
  } else if (explicit) {
    out.year = explicit[0]
    q = dropYearParticle(q.slice(0, explicit.index) + q.slice(explicit.index + 4))
  }

  const alias = FESTIVAL_ALIASES.find((a) => q.includes(a.alias))
  if (alias) {
    festival = alias.key
    q = q.replace(alias.alias, ' ').trim()
  }

  const relative = q.match(/前年|去年|今年/)
  if (relative) {
    out.year = String(now.getFullYear() - { 前年: 2, 去年: 1, 今年: 0 }[relative[0]])
    q = dropYearParticle(q.slice(0, relative.index) + q.slice(relative.index + 2))
  }
  // The festival belongs to the year the query names, relative years included ("去年春节").
  if (festival) {
    const range = resolveFestivalRange(festival, out.year, now)
    if (range) out.festivalRange = range
  }

  const month = out.digitDate ? null : q.match(/(\d{1,2})月/)
  if (month) {
    const n = Number(month[1])
    if (n >= 1 && n <= 12) {
      out.month = pad2(n)
      q = q.slice(0, month.index) + q.slice(month.index + month[0].length)
    }
  }

  if ((out.year || out.month) && !out.digitDate) {
    const day = q.match(/(\d{1,2})[日号]/)
    if (day) {
      const n = Number(day[1])
      if (n >= 1 && n <= 31) {
        out.day = pad2(n)
        q = q.slice(0, day.index) + q.slice(day.index + day[0].length)
      }
    }
  }

  const place = detectPlace(q)
  if (place) {
    out.location = place.location
    q = place.rest
  }

  if (out.year || out.month || out.day || festival) {
    q = q
      .replace(/\s+/g, ' ')
      .replace(/^[的年\s]+/, '')
      .replace(/[的年\s]+$/, '')
      .trim()
    if (/^[\d\s日号年月\-/.]*$/.test(q)) q = ''
  } else {
    q = q.replace(/\s+/g, ' ').trim()
  }
  if (out.location && /^[的\s]*$/.test(q)) q = ''
  return { keyword: q, ...out }
}
