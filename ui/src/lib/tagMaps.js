// Tag maps (path -> names) as plain values: the steps the tags store takes on them, and a stored
// map shown with the display-only layer (the stored automatic results merged in at start-up, never
// saved) on top. Every step answers a new map and leaves the one given as it was.

export const isTagMap = (v) => !!v && typeof v === 'object' && !Array.isArray(v)

const isClean = (list) => list.every((n, i) => typeof n === 'string' && n && list.indexOf(n) === i)
/** A list's distinct non-empty names, in order (a clean list itself); anything else is no names. */
export const cleanNames = (list) => (!Array.isArray(list) ? [] : isClean(list) ? list : [...new Set(list.filter((n) => typeof n === 'string' && n))])

/** `name` off `path`: its list without it, or no entry when none is left. */
export function withoutPair(tags, path, name) {
  const next = { ...tags }
  const left = (tags[path] || []).filter((n) => n !== name)
  if (left.length) next[path] = left
  else delete next[path]
  return next
}

/** `name` off every photo; emptied entries go. */
export function withoutName(tags, name) {
  const next = {}
  for (const [path, list] of Object.entries(tags)) {
    const left = list.filter((n) => n !== name)
    if (left.length) next[path] = left
  }
  return next
}

/** `name` onto each of `paths` that lacks it; `gained` lists the paths that got it. */
export function withName(tags, paths, name) {
  const next = { ...tags }
  const gained = []
  for (const path of paths) {
    const have = next[path] || []
    if (have.includes(name)) continue
    next[path] = [...have, name]
    gained.push(path)
  }
  return { tags: next, gained }
}

/** Each path of `added` (path -> names) with its names joined to the list held, each name once. */
export function withNamesJoined(tags, added) {
  const next = { ...tags }
  for (const [path, names] of Object.entries(added)) next[path] = [...new Set([...(next[path] || []), ...names])]
  return next
}

/** Each loaded path's clean list in place of the one held (an empty one removes it); other paths stay. */
export function withLoaded(tags, loaded) {
  const next = { ...tags }
  for (const [path, list] of Object.entries(loaded)) {
    const clean = cleanNames(list)
    if (clean.length) next[path] = clean
    else delete next[path]
  }
  return next
}

/** How many photos carry each name, by name (in the order first met); stray entries count for none. */
export function nameCounts(tags) {
  const counts = new Map()
  for (const list of Object.values(tags || {})) {
    if (!Array.isArray(list)) continue
    for (const n of new Set(list)) if (typeof n === 'string' && n) counts.set(n, (counts.get(n) || 0) + 1)
  }
  return counts
}

/**
 * `stored` (cleaned) with the pairs of `layer` it lacks added; answers the shown map and the
 * layer left (only the pairs that are still display-only).
 */
export function withDisplayLayer(stored, layer) {
  const tags = withLoaded({}, stored || {})
  const left = {}
  for (const [path, names] of Object.entries(layer || {})) {
    const have = tags[path] || []
    const extra = names.filter((n) => !have.includes(n))
    if (!extra.length) continue
    tags[path] = [...have, ...extra]
    left[path] = extra
  }
  return { tags, layer: left }
}

/**
 * Each loaded path's clean list in place of the one held, with the pairs of `layer` it lacks
 * on top (a stored list never hides what the display layer shows at that path; the pairs it
 * now holds itself leave the layer); other paths and their layer stay. Answers the shown map
 * and the layer.
 */
export function withLoadedOverLayer(tags, loaded, layer) {
  const next = withLoaded(tags, loaded)
  if (!layer || !Object.keys(layer).length) return { tags: next, layer: {} }
  const left = { ...(layer || {}) }
  for (const path of Object.keys(loaded || {})) {
    const have = next[path] || []
    const extra = (left[path] || []).filter((n) => !have.includes(n))
    if (extra.length) {
      next[path] = [...have, ...extra]
      left[path] = extra
    } else delete left[path]
  }
  return { tags: next, layer: left }
}
