// Pure layout arithmetic of the results views' virtual scrolling.
export const VIRTUAL_THRESHOLD = 150
export const OVERSCAN_ROWS = 4
export const POOL_MIN = 160

/** Rendered index range [start, end) for a scroll position. */
export function computeWindow({ count, columns, rowHeight, scrollTop, viewHeight, rowOffsets = null }) {
  const cols = Math.max(1, columns)
  const rows = Math.ceil(count / cols)
  let first
  let last
  if (rowOffsets && rowOffsets.length > 1) {
    first = lastRowAtOrAbove(rowOffsets, rows, scrollTop)
    last = Math.min(rows, lastRowAtOrAbove(rowOffsets, rows, scrollTop + viewHeight) + 1)
  } else {
    first = Math.floor(scrollTop / rowHeight)
    last = Math.ceil((scrollTop + viewHeight) / rowHeight)
  }
  first = Math.max(0, first - OVERSCAN_ROWS)
  last = Math.min(rows, last + OVERSCAN_ROWS)
  return { start: first * cols, end: Math.min(count, last * cols), firstRow: first }
}

function lastRowAtOrAbove(offsets, rows, y) {
  let lo = 0
  let hi = rows - 1
  let ans = 0
  while (lo <= hi) {
    const mid = (lo + hi) >> 1
    if (offsets[mid] <= y) {
      ans = mid
      lo = mid + 1
    } else hi = mid - 1
  }
  return ans
}

// How a view's rows are laid out: 'fixed' rows all have one height (grid, list); 'offsets'
// rows are as tall as their tallest photo, so each row's top is looked up (waterfall).
export const ROW_LAYOUT = { grid: 'fixed', list: 'fixed', waterfall: 'offsets' }

// Until a waterfall knows its column width it has no offsets and is laid out as fixed rows.
const offsetsOf = (layout, rowOffsets) => (layout === 'offsets' && rowOffsets && rowOffsets.length > 1 ? rowOffsets : null)

/** The rendered range of a layout at a scroll position: computeWindow with the layout's rows. */
export function layoutWindow(layout, { count, columns, rowHeight, rowOffsets = null, scrollTop, viewHeight }) {
  return computeWindow({ count, columns, rowHeight, scrollTop, viewHeight, rowOffsets: offsetsOf(layout, rowOffsets) })
}

/** The top of a row in a layout. */
export function rowTop(layout, row, { rowHeight, rowOffsets = null }) {
  const offsets = offsetsOf(layout, rowOffsets)
  return offsets ? offsets[row] || 0 : row * rowHeight
}

/** The height of all rows of a layout. */
export function layoutHeight(layout, { count, columns, rowHeight, rowOffsets = null }) {
  const offsets = offsetsOf(layout, rowOffsets)
  return offsets ? offsets[offsets.length - 1] : Math.ceil(count / Math.max(1, columns)) * rowHeight
}

/** Row tops of the waterfall layout, the total height as the last entry. */
export function waterfallOffsets(items, columns, columnWidth, extraHeight, rowGap) {
  const cols = Math.max(1, columns)
  const rows = Math.ceil(items.length / cols)
  const out = []
  let y = 0
  for (let r = 0; r < rows; r++) {
    out.push(y)
    let f = 1
    for (const it of items.slice(r * cols, r * cols + cols)) {
      if (it && it.width > 0 && it.height > 0) f = Math.max(f, it.height / it.width)
    }
    y += columnWidth * f + extraHeight + rowGap
  }
  out.push(y)
  return out
}

/** Paths to generate ahead of the scroll direction. */
export function prefetchAheadPaths(list, { start, end, columns, velocity, direction }) {
  const cols = Math.max(1, columns)
  const visibleRows = Math.max(1, Math.round((end - start) / cols) - 8)
  const amount = Math.round(Math.min(120, Math.max(24, visibleRows * cols * 2 + Math.abs(velocity) / 10)))
  const slice = direction >= 0 ? list.slice(end, end + amount) : list.slice(Math.max(0, start - amount), start)
  return slice.map((r) => r.path)
}

/** Cards shown while a list loads. */
export function skeletonCount(width, height, cell) {
  const w = Math.max(360, width - 264 - 320)
  const h = Math.max(360, height - 132)
  const cols = Math.max(2, Math.floor(w / cell))
  const rows = Math.max(2, Math.ceil(h / (cell + 12)))
  return Math.max(21, cols * (rows + 2))
}
