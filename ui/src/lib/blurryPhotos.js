// The blurry-photo view's pure figures: a score as the tiles show it, and which rows of its
// photo grid are drawn (a long list draws only the rows in view).

/** One decimal below 10, a whole number from there; a dash when the score is no number. */
export function formatBlurScore(score) {
  const s = Number(score)
  if (score === null || score === undefined || !Number.isFinite(s)) return '—'
  return s < 10 ? s.toFixed(1) : String(Math.round(s))
}

// The grid draws every cell up to this many photos; above, only the rows in view and two on
// either side.
export const VIRTUAL_GRID_FROM = 300
const CELL = 120
const GAP = 8
const ROW = CELL + GAP

/** Which rows of a grid of `count` cells to draw for a container `width` wide and `viewport`
 *  high scrolled to `scroll`: columns, the first and last (exclusive) row, the content height
 *  and the shift of the drawn cells. */
export function virtualGridWindow({ count, width, viewport, scroll }) {
  const columns = Math.max(1, Math.floor((width - 4 + GAP) / ROW))
  const rows = Math.max(1, Math.ceil(count / columns))
  const height = rows * ROW
  const top = Math.min(Math.max(0, scroll), Math.max(0, height - viewport))
  const first = Math.min(Math.max(0, Math.floor(top / ROW) - 2), rows - 1)
  const last = Math.min(rows, Math.max(first + 1, Math.ceil((top + viewport) / ROW) + 2))
  return { columns, rows, height, first, last, offset: first * ROW, start: first * columns, end: Math.min(count, last * columns) }
}
