// Keyboard movement over the results grid and shift-click ranges.

/**
 * The index a navigation key moves the focus to, or null when nothing moves. With no focus,
 * ArrowUp/ArrowLeft take the last photo of the first rendered row, the other arrows (and
 * Enter and Space, which act as ArrowRight then) the first rendered photo.
 */
export function navigate(key, { focused, count, columns, firstRendered = 0 }) {
  if (count <= 0) return null
  const cols = Math.max(1, columns || 1)
  const last = count - 1
  if (key === 'Home') return focused === 0 ? null : 0
  if (key === 'End') return focused === last ? null : last
  if (focused === null || focused === undefined || focused < 0) {
    if (key === 'ArrowUp' || key === 'ArrowLeft') return Math.min(last, firstRendered + cols - 1)
    if (key === 'ArrowDown' || key === 'ArrowRight' || key === 'Enter' || key === ' ') return Math.min(last, firstRendered)
    return null
  }
  const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -cols, ArrowDown: cols }[key]
  if (step === undefined) return null
  const next = Math.min(last, Math.max(0, focused + step))
  return next === focused ? null : next
}

/** The paths from the anchor to i, inclusive, in list order. */
export function rangePaths(list, anchor, i) {
  const a = Math.max(0, Math.min(anchor ?? 0, list.length - 1))
  const lo = Math.min(a, i)
  const hi = Math.max(a, i)
  return list.slice(lo, hi + 1).map((r) => r.path)
}
