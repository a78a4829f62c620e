// The virtual window of a results view: which photos of the list are rendered, in a fixed
// pool of card slots, for the scroll position of the frame's scroller. The layout setting says
// how rows are laid out ('fixed' or 'offsets', see ROW_LAYOUT); grid, list and waterfall
// differ in nothing else here. The window asks the thumbnail store for what it renders.
import { ref, computed, watch, onMounted, onUnmounted, nextTick } from 'vue'
import { layoutWindow, layoutHeight, rowTop, prefetchAheadPaths, waterfallOffsets, VIRTUAL_THRESHOLD, POOL_MIN } from './virtualGrid.js'
import { onThumbMinPxChange } from '../lib/thumbSize.js'
import { useThumbnailStore } from '../stores/thumbnails.js'
import { autoFillColumns } from '../lib/gridColumns.js'

// The measurements a browser makes of the grid and its scroller (or the test's own).
function measurements({ grid, scroller, measureOverride }) {
  function readLayout() {
    const override = measureOverride()
    if (override) return override()
    const g = grid.value
    if (!g) return null
    const style = getComputedStyle(g)
    const tracks = style.gridTemplateColumns.split(' ').filter((x) => x && x !== 'none').length
    const minTrack = parseFloat(style.getPropertyValue('--thumb-min'))
    const inner = g.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0)
    // The list is one column whatever the thumbnail size; the grids fill their width.
    const cols = g.classList.contains('mode-list') || !(minTrack > 0) ? tracks : autoFillColumns(inner, minTrack, parseFloat(style.columnGap) || 0)
    const gap = parseFloat(style.rowGap)
    const card = g.querySelector('.result-card:not(.slot-empty)')
    const h = card ? card.getBoundingClientRect().height : 0
    const colWidth = parseFloat(style.gridTemplateColumns.split(' ')[0]) || 0
    return { columns: cols, rowGap: Number.isFinite(gap) ? gap : null, cardHeight: h, columnWidth: colWidth }
  }
  function viewHeight() {
    const override = measureOverride()
    return override ? override().viewHeight : scroller()?.clientHeight || 0
  }
  function scrollTop() {
    const override = measureOverride()
    return override ? override().scrollTop : scroller()?.scrollTop || 0
  }
  return { readLayout, viewHeight, scrollTop }
}

// The photos rendered and the card slots they sit in, with the sizer's and grid's styles.
function slots({ list, layout }, w) {
  const { columns, virtual, pending, range } = w
  const windowed = computed(() => virtual.value || pending.value)
  const rendered = computed(() => (windowed.value ? list.value.slice(range.value.start, range.value.end) : list.value))
  const startIndex = computed(() => (windowed.value ? range.value.start : 0))
  // Photo j always sits in slot j mod size: a photo that stays in the window keeps its element
  // (and its decoded thumbnail) while the window moves; only photos coming in take over the
  // slots of those that left. The grid position is given explicitly since slot order is not
  // photo order.
  // One style object a grid cell: a card whose cell stays (another page appended, a row that
  // did not move) keeps its props and is not rendered again.
  const cells = new Map()
  const cellStyle = (row, col) => {
    const key = row * 4096 + col
    let style = cells.get(key)
    if (!style) cells.set(key, (style = Object.freeze({ gridRow: row, gridColumn: col })))
    return style
  }
  const pool = computed(() => {
    const items = rendered.value
    const start = startIndex.value
    const size = Math.max(POOL_MIN, items.length)
    const cols = Math.max(1, columns.value)
    const out = new Array(size)
    for (let s = 0; s < size; s++) {
      const offset = (((s - start) % size) + size) % size
      const item = items[offset] || null
      out[s] = item
        ? { item, index: start + offset, style: windowed.value ? cellStyle(Math.floor(offset / cols) + 1, (offset % cols) + 1) : null }
        : { item: null, index: -1, style: null }
    }
    return out
  })
  const sizerStyle = computed(() => (virtual.value ? { height: layoutHeight(layout, w.rows()) + 'px', position: 'relative' } : {}))
  const gridStyle = computed(() =>
    virtual.value ? { position: 'absolute', top: rowTop(layout, range.value.firstRow, w.rows()) + 'px', left: 0, right: 0 } : {},
  )
  return { rendered, startIndex, pool, sizerStyle, gridStyle }
}

// Measuring the cards and rows, and the window of photos the scroll position calls for.
function measuring({ list, layout, onMeasured }, w, { readLayout, viewHeight, scrollTop }, requestVisible) {
  const { columns, rowGap, rowHeight, virtual, pending, range, rowOffsets } = w
  let waterfallMeasured = { width: 0, extra: 0 }
  let measuredOnce = false
  let failures = 0
  // Waterfall rows are as tall as their tallest photo: a card's height is its column width
  // times the photo's ratio plus the caption, which the first card tells.
  function measureOffsets(m) {
    if (layout !== 'offsets') return
    const width = Math.round(m.columnWidth || 0)
    if (width > 0 && (width !== waterfallMeasured.width || !rowOffsets.value)) {
      const first = list.value[0]
      const ratio = first && first.width > 0 && first.height > 0 ? first.height / first.width : 1
      waterfallMeasured = { width, extra: Math.max(0, (m.cardHeight || 0) - width * ratio) }
    }
    if (waterfallMeasured.width > 0) rowOffsets.value = waterfallOffsets(list.value, columns.value, waterfallMeasured.width, waterfallMeasured.extra, rowGap.value)
  }

  // The last layout read. Rows of one height read the page only when the measurement is taken
  // (forced, not yet virtual, not measured yet): a longer list of the same cards is laid out as
  // before, and reading the page there would lay it out at once, in the middle of the scroll.
  let lastRead = null
  function measure(force = false) {
    const reads = force || !virtual.value || !measuredOnce || layout === 'offsets' || !lastRead
    const m = reads ? readLayout() : lastRead
    lastRead = m
    if (!m) {
      pending.value = false
      return
    }
    if (force || !virtual.value || !measuredOnce) {
      if (m.columns > 0) columns.value = m.columns
      if (typeof m.rowGap === 'number') rowGap.value = m.rowGap
      if (m.cardHeight > 0) rowHeight.value = m.cardHeight + rowGap.value
      measuredOnce = true
    }
    measureOffsets(m)
    const n = list.value.length
    if (rowHeight.value > 0 && n > VIRTUAL_THRESHOLD) {
      virtual.value = true
      pending.value = false
      failures = 0
      computeRange()
      requestAnimationFrame(computeRange)
    } else if (n <= VIRTUAL_THRESHOLD || ++failures > 3) {
      // Nothing to measure a card by after a few frames: every card is rendered instead.
      virtual.value = false
      pending.value = false
      failures = 0
    } else {
      requestAnimationFrame(() => measure())
      return
    }
    onMeasured()
  }

  function computeRange() {
    const vh = viewHeight()
    if (!virtual.value || rowHeight.value <= 0 || vh <= 0) return
    const before = range.value
    const next = layoutWindow(layout, { ...w.rows(), scrollTop: scrollTop(), viewHeight: vh })
    // Most scroll frames stay within the rows already rendered: the same window is not set
    // again, or every card of the pool would be laid out anew each frame.
    if (next.start === before.start && next.end === before.end && next.firstRow === before.firstRow) return
    range.value = next
    if (next.start !== before.start) requestVisible()
  }
  return { measure, computeRange }
}

// The scroller's moves: the window follows, thumbnails are asked for once it rests and
// prefetched ahead of a fast scroll; and a jump to one photo.
function scrolling({ list, layout, grid, scroller }, w, { scrollTop }, { computeRange }, requestVisible, thumbs) {
  const { columns, rowHeight, virtual, range, rowOffsets } = w
  let lastTop = 0
  let lastTime = 0
  let velocity = 0
  let direction = 1
  let lastPrefetch = 0
  let t100 = null
  let t300 = null
  /** The scroller moved; a programmatic scroll (back to the top) asks for no thumbnails. */
  function onScroll(programmatic = false) {
    const now = performance.now()
    const top = scrollTop()
    if (lastTime) {
      const v = ((top - lastTop) / Math.max(1, now - lastTime)) * 1000
      velocity = 0.6 * velocity + 0.4 * v
      if (Math.abs(velocity) > 50) direction = Math.sign(velocity)
    }
    lastTop = top
    lastTime = now
    computeRange()
    if (programmatic) return
    clearTimeout(t100)
    t100 = setTimeout(requestVisible, 100)
    if (virtual.value && now - lastPrefetch >= 150) {
      lastPrefetch = now
      const paths = prefetchAheadPaths(list.value, { ...range.value, columns: columns.value, velocity, direction })
      if (paths.length) thumbs.prefetch(paths)
    }
    clearTimeout(t300)
    t300 = setTimeout(() => {
      requestVisible()
      lastPrefetch = 0
    }, 300)
  }

  /** Brings photo i into view, jumping to its row first when it is not rendered. */
  function scrollToIndex(i) {
    const card = grid.value?.querySelector(`[data-index="${i}"]`)
    if (card) {
      card.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' })
      return
    }
    const c = scroller()
    if (!c) return
    const row = Math.floor(i / Math.max(1, columns.value))
    // Before any measurement a row is taken to be about one card tall.
    c.scrollTop = rowTop(layout, row, { rowHeight: rowHeight.value || 320, rowOffsets: rowOffsets.value })
    computeRange()
    requestAnimationFrame(() => grid.value?.querySelector(`[data-index="${i}"]`)?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' }))
  }
  function clearTimers() {
    clearTimeout(t100)
    clearTimeout(t300)
  }
  return { onScroll, scrollToIndex, clearTimers }
}

// A new or grown list, a cleared thumbnail cache, a new thumbnail size and a resize: the
// window is measured again.
function following({ list, onPrepared }, w, { measure }, requestVisible, { clearTimers }, thumbs) {
  const { virtual, pending, range } = w
  let preparedFirst = null
  function prepare() {
    const n = list.value.length
    const first = list.value[0]?.path ?? null
    // A new list starts with a dozen cards until measured; a list that only grew (another page)
    // keeps its cards, or the scroll position would collapse to the top.
    const fresh = first !== preparedFirst
    preparedFirst = first
    if (n > VIRTUAL_THRESHOLD && !virtual.value && fresh) {
      range.value = { start: 0, end: 12, firstRow: 0 }
      pending.value = true
    }
    nextTick(() => {
      // A list that only grew keeps its measurement; a new one is measured afresh.
      measure(fresh || !virtual.value)
      requestVisible()
      onPrepared()
    })
  }
  watch(() => [list.value.length, list.value[0]?.path], prepare)
  // A long list renders only its first cards until the first measurement, from the first render on.
  if (list.value.length > VIRTUAL_THRESHOLD) {
    range.value = { start: 0, end: 12, firstRow: 0 }
    pending.value = true
    preparedFirst = list.value[0]?.path ?? null
  }
  // A cleared thumbnail cache empties the URL map: ask again for what is on screen.
  watch(
    () => thumbs.thumbnailUrls.size,
    (n, before) => n === 0 && before > 0 && nextTick(requestVisible),
  )

  // A new thumbnail size changes the columns and the row height: measure again once laid out.
  let offThumbSize = null
  let resizeTimer = null
  const onResize = () => {
    clearTimeout(resizeTimer)
    resizeTimer = setTimeout(() => measure(true), 150)
  }
  onMounted(() => {
    offThumbSize = onThumbMinPxChange(() => requestAnimationFrame(() => measure(true)))
    window.addEventListener('resize', onResize)
    prepare()
  })
  onUnmounted(() => {
    if (offThumbSize) offThumbSize()
    window.removeEventListener('resize', onResize)
    clearTimeout(resizeTimer)
    clearTimers()
  })
}

/**
 * opts: list (ref of the shown photos), layout ('fixed' | 'offsets'), grid (ref of the grid
 * element), scroller (() => the scrolling element), measureOverride (() => a function that
 * answers the measurements a browser would make, for tests; or null), onMeasured (after each
 * measurement: the frame may load more), onPrepared (after a new or grown list is measured).
 */
export function useVirtualWindow({ list, layout, grid, scroller, measureOverride = () => null, onMeasured = () => {}, onPrepared = () => {} }) {
  const opts = { list, layout, grid, scroller, measureOverride, onMeasured, onPrepared }
  const thumbs = useThumbnailStore()
  const state = {
    columns: ref(1),
    rowGap: ref(4),
    rowHeight: ref(0),
    virtual: ref(false),
    pending: ref(false),
    range: ref({ start: 0, end: 0, firstRow: 0 }),
    rowOffsets: ref(null),
  }
  const w = { ...state, rows: () => ({ count: list.value.length, columns: state.columns.value, rowHeight: state.rowHeight.value, rowOffsets: state.rowOffsets.value }) }
  const reads = measurements(opts)
  const shown = slots(opts, w)
  function requestVisible() {
    const paths = shown.rendered.value.map((r) => r.path).filter((p) => !thumbs.thumbnailUrls.has(p))
    if (paths.length) thumbs.loadVisible(paths)
  }
  const measured = measuring(opts, w, reads, requestVisible)
  const scrolls = scrolling(opts, w, reads, measured, requestVisible, thumbs)
  following(opts, w, measured, requestVisible, scrolls, thumbs)
  const { clearTimers, ...scrollActions } = scrolls
  return { ...state, ...shown, ...measured, ...scrollActions, scrollTop: reads.scrollTop }
}
