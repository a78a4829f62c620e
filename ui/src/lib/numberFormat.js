// Counts as people read them: the digit grouping of the UI's language ("1,000,000" in en-US and
// zh-CN, "1.000.000" in de-DE). One formatter a locale, made on first use. groupedCounts is how
// the message catalogue prints every count it is given: a message's placeholders named as counts
// below take a number grouped; years, indexes, versions and percentages print as they are.

const formats = new Map()

/** `n` with the digit grouping of `locale`; a value that is no number is printed as it is. */
export function formatCount(n, locale) {
  const v = Number(n)
  if (!Number.isFinite(v)) return String(n)
  let f = formats.get(locale)
  if (!f) {
    try {
      f = new Intl.NumberFormat(locale || undefined)
    } catch {
      f = new Intl.NumberFormat()
    }
    formats.set(locale, f)
  }
  return f.format(v)
}

// The catalogue's placeholders that hold a count of things (photos, days, folders, steps).
export const COUNT_PLACEHOLDERS = new Set([
  'n', 'm', 'i', 'count', 'total', 'of', 'done', 'current', 'failed', 'written', 'unwritten', 'notWritten',
  'added', 'skipped', 'selected', 'photos', 'groups', 'days', 'generated', 'folders',
])

const isPlain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype

/**
 * The arguments of a message call `(named, third?)` with each count in `named` grouped for
 * `locale`; the plural case is still chosen by the number (vue-i18n takes it from a numeric
 * `count` or `n`, which grouping turns into text). Answers the same array when nothing changes.
 */
export function groupedCounts(args, locale) {
  const [named, third, ...rest] = args
  if (!isPlain(named)) return args
  let grouped = null
  for (const [k, v] of Object.entries(named)) {
    if (typeof v !== 'number' || !COUNT_PLACEHOLDERS.has(k) || !Number.isFinite(v)) continue
    const text = formatCount(v, locale)
    if (text === String(v)) continue
    grouped ??= { ...named }
    grouped[k] = text
  }
  if (!grouped) return args
  const plural = typeof named.count === 'number' ? named.count : typeof named.n === 'number' ? named.n : undefined
  if (plural === undefined || typeof third === 'number' || typeof third === 'string') return [grouped, ...args.slice(1)]
  if (third === undefined) return [grouped, plural]
  if (isPlain(third) && third.plural === undefined) return [grouped, { ...third, plural }, ...rest]
  return [grouped, ...args.slice(1)]
}
