// Splits a free-text query into the words for the semantic search and date and place
// constraints: explicit and relative years, months, days and known places.
let knownPlaces = []
let placeProvider = null
let placesLoaded = null

const SUFFIXES = ['壮族自治区', '回族自治区', '维吾尔自治区', '自治区', '特别行政区', '省', '市']

export function setKnownPlaces(names) {
  const seen = new Set()
  const direct = []
  const stripped = []
  for (const raw of names || []) {
    const n = String(raw || '').trim()
    if (!n) continue
    if (!seen.has(n)) {
      seen.add(n)
      direct.push(n)
    }
    for (const s of SUFFIXES) {
      if (n.endsWith(s) && n.length - s.length >= 2) {
        const base = n.slice(0, n.length - s.length)
        if (!seen.has(base)) {
          seen.add(base)
          stripped.push(base)
        }
        break
      }
    }
  }
  knownPlaces = [...direct, ...stripped].map((n, i) => ({ n, i })).sort((a, b) => b.n.length - a.n.length || a.i - b.i).map((x) => x.n)
}

export function setPlaceProvider(fn) {
  placeProvider = fn
  placesLoaded = null
}

export function ensureKnownPlaces() {
  if (!placeProvider) return Promise.resolve()
  if (!placesLoaded)
    placesLoaded = Promise.resolve()
      .then(placeProvider)
      .then((names) => setKnownPlaces(names))
      .catch(() => {})
  return placesLoaded
}

export function reloadKnownPlaces() {
  placesLoaded = null
  return ensureKnownPlaces()
}

const pad = (n) => String(n).padStart(2, '0')

export function parseSearchQuery(text, now = new Date()) {
  let q = ` ${String(text || '')} `
  const out = {}
  const thisYear = now.getFullYear()
  const rel = [
    ['前年', thisYear - 2],
    ['去年', thisYear - 1],
    ['今年', thisYear],
  ]
  for (const [w, y] of rel) {
    if (q.includes(w)) {
      out.year = String(y)
      q = q.replace(w, ' ')
      break
    }
  }
  if (!out.year) {
    const m = q.match(/(?<!\d)((?:19|20)\d{2})(?!\d)\s*年?/)
    if (m) {
      out.year = m[1]
      q = q.replace(m[0], ' ')
    }
  }
  const mm = q.match(/(?<!\d)(1[0-2]|0?[1-9])\s*月(?:份)?/)
  if (mm) {
    out.month = pad(mm[1])
    q = q.replace(mm[0], ' ')
    const dm = q.match(/^\s*(3[01]|[12]\d|0?[1-9])\s*[日号]/)
    if (dm) {
      out.day = pad(dm[1])
      q = q.replace(dm[0], ' ')
    }
  }
  for (const place of knownPlaces) {
    if (q.includes(place)) {
      out.location = place
      q = q.replace(place, ' ')
      break
    }
  }
  out.keyword = q
    .replace(/\s+/g, ' ')
    .replace(/^\s*(在|的)\s*/, '')
    .trim()
  return out
}
