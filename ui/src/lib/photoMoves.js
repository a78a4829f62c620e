// photoMoves: what the window holds under a photo's path follows the photo when it moves on
// disk (the photos-moved event): maps keyed by path and lists of paths take the new paths, as
// the back end's rows did. A move names its old and its new path at the same place of two lists.

/** The moves as old path → new path; a pair with a side that is not a text is left out. */
export function moveMap(from, to) {
  const moves = new Map()
  ;(from || []).forEach((p, i) => typeof p === 'string' && typeof to?.[i] === 'string' && moves.set(p, to[i]))
  return moves
}

/**
 * A map keyed by path with the moved keys renamed (moves may chain or swap: each key moves
 * once). What is already held at a new path merges with what moved there, each entry once.
 */
export function moveKeys(map, moves) {
  const next = {}
  for (const [path, list] of Object.entries(map || {})) {
    const to = moves.get(path) ?? path
    next[to] = next[to] ? [...new Set([...next[to], ...list])] : list
  }
  return next
}

/** A list of paths with the moved ones renamed, each path once. */
export function movePaths(list, moves) {
  return [...new Set((list || []).map((p) => moves.get(p) ?? p))]
}
