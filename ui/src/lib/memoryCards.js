// memoryCards: how the memories and moments panel words its cards. A memory's title comes
// from the back end in its own words ("2023年的今天"): its kind and year are read from the card
// so the title follows the UI's language; a moment's dates come as stored capture times
// ("YYYY-MM-DD HH:MM:SS") and read as the catalogue's day label and a time range.

const YEAR = /^(\d{4})/
const MEMORY_KEYS = { on_this_day: 'backendText.memoryOnThisDay', this_week: 'backendText.memoryThisWeek' }

/** The catalogue words of a memory's title ({key, values}); an unknown kind keeps its own title. */
export function memoryWords(memory) {
  const key = MEMORY_KEYS[memory?.memoryType]
  const year = YEAR.exec(String(memory?.title || ''))?.[1] || String(memory?.id || '').split('_').pop()
  if (key && /^\d{4}$/.test(year)) return { key, values: { year } }
  return { key: 'memories.ownTitle', values: { title: String(memory?.title || '') } }
}

function parts(datetime) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2}))?/.exec(String(datetime || ''))
  if (!m) return null
  return { year: m[1], month: Number(m[2]), day: Number(m[3]), date: `${m[1]}-${m[2]}-${m[3]}`, time: m[4] ? `${m[4]}:${m[5]}` : '' }
}

/** A moment's day in the catalogue's words ({key, values}), from its first photo's capture time. */
export function momentWords(moment) {
  const p = parts(moment?.start)
  if (!p) return { key: 'memories.ownTitle', values: { title: String(moment?.title || moment?.start || '') } }
  return { key: 'app.dayQuery', values: { year: p.year, month: p.month, day: p.day } }
}

/**
 * When a moment happened: the time of day from first to last photo within one day, the two
 * days otherwise. `t` is the catalogue lookup.
 */
export function momentSpan(moment, t) {
  const a = parts(moment?.start)
  const b = parts(moment?.end)
  if (!a) return ''
  if (!b || a.date === b.date) {
    if (!a.time) return ''
    return !b || !b.time || a.time === b.time ? a.time : t('memories.timeRange', { from: a.time, to: b.time })
  }
  return t('memories.dayRange', { from: t('app.dayQuery', a), to: t('app.dayQuery', b) })
}

/** The photos a card shows: its cover first, then the others in order, at most `n`. */
export function previewPaths(paths, cover, n = 3) {
  const list = Array.isArray(paths) ? paths.filter(Boolean) : []
  const lead = cover ? [cover] : []
  return [...lead, ...list.filter((p) => p !== cover)].slice(0, n)
}
