// The result list's rows as the list holder `{ results, totalResults }` (two refs, or objects
// with a `value`) keeps them: rows taken out, moved to their new paths, or put back, with the
// total kept in step.

/** Drops the rows of `paths` from the list and lowers the total; answers the rows dropped. */
export function removeRows(list, paths) {
  const gone = new Set(paths)
  const kept = []
  const dropped = []
  for (const row of list.results.value) (gone.has(row.path) ? dropped : kept).push(row)
  if (!dropped.length) return []
  list.results.value = kept
  list.totalResults.value = Math.max(0, (Number(list.totalResults.value) || 0) - dropped.length)
  return dropped
}

/**
 * Photos that moved on disk (the photos-moved event) keep their rows, under their new paths;
 * answers how many rows moved.
 */
export function moveRows(list, from, to) {
  const next = new Map()
  from.forEach((p, i) => typeof p === 'string' && typeof to[i] === 'string' && next.set(p, to[i]))
  let moved = 0
  const rows = list.results.value.map((row) => {
    const path = next.get(row.path)
    if (path === undefined) return row
    moved++
    return { ...row, path }
  })
  if (moved) list.results.value = rows
  return moved
}

/** Appends the rows whose path is not in the list any more. */
export function readdRows(list, rows) {
  const have = new Set(list.results.value.map((r) => r.path))
  const back = rows.filter((r) => !have.has(r.path))
  if (!back.length) return
  list.results.value = [...list.results.value, ...back]
  list.totalResults.value = (Number(list.totalResults.value) || 0) + back.length
}
