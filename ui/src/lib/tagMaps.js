// tagMaps: the tag maps the window holds (path → names) as read from the back end and shown:
// their shape check, a clean list of names, and a stored map shown with the display-only layer
// (the stored automatic results merged in at start-up, never saved) on top.

export function isTagMap(v) {
  return !!v && typeof v === 'object' && !Array.isArray(v)
}

/** The names of a list, each once, without empty or non-text entries. */
export function cleanList(list) {
  return Array.isArray(list) ? [...new Set(list.filter((n) => typeof n === 'string' && n))] : []
}

/**
 * `stored` (cleaned) with the pairs of `layer` it lacks added; answers the shown map and the
 * layer left (only the pairs that are still display-only).
 */
export function withDisplayLayer(stored, layer) {
  const tags = {}
  for (const [path, list] of Object.entries(stored || {})) {
    const clean = cleanList(list)
    if (clean.length) tags[path] = clean
  }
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
