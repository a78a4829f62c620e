import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { computeWindow, prefetchAheadPaths, waterfallOffsets, skeletonCount, layoutWindow, layoutHeight, rowTop, ROW_LAYOUT } from '../src/composables/virtualGrid.js'
import ResultsView from '../src/components/ResultsView.vue'
import ResultCard from '../src/components/ResultCard.vue'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { setThumbMinPx } from '../src/lib/thumbSize.js'
import { showResults } from './helpers.js'

const settle = () => new Promise((r) => setTimeout(r, 120))

const synthetic = (n) => Array.from({ length: n }, (_, i) => ({ path: `/lib/p${String(i).padStart(5, '0')}.jpg`, similarity: 1 - i / n }))

describe('window arithmetic', () => {
  it('4 columns, row height 200, scroll 2000, view 800 render indexes 24 to 71', () => {
    expect(computeWindow({ count: 1000, columns: 4, rowHeight: 200, scrollTop: 2000, viewHeight: 800 })).toEqual({ start: 24, end: 72, firstRow: 6 })
  })

  it('clamps at both ends of a 5,000 list', () => {
    expect(computeWindow({ count: 5000, columns: 6, rowHeight: 180, scrollTop: 0, viewHeight: 720 })).toMatchObject({ start: 0, end: 48 })
    const end = computeWindow({ count: 5000, columns: 6, rowHeight: 180, scrollTop: 834 * 180, viewHeight: 720 })
    expect(end.end).toBe(5000)
    expect(end.start).toBe((834 - 4) * 6)
  })

  it('binary-searches waterfall offsets where portrait rows are taller', () => {
    const items = [{ width: 100, height: 200 }, { width: 100, height: 100 }, { width: 100, height: 50 }, {}]
    const off = waterfallOffsets(items, 2, 100, 20, 4)
    expect(off).toEqual([0, 224, 348])
    expect(computeWindow({ count: 4, columns: 2, rowHeight: 0, scrollTop: 230, viewHeight: 10, rowOffsets: off })).toMatchObject({ start: 0, end: 4 })
  })

  it('prefetches ahead of the scroll direction, between 24 and 120 photos', () => {
    const list = synthetic(5000)
    const down = prefetchAheadPaths(list, { start: 600, end: 720, columns: 6, velocity: 20000, direction: 1 })
    expect(down).toHaveLength(120)
    expect(down[0]).toBe(list[720].path)
    const up = prefetchAheadPaths(list, { start: 600, end: 660, columns: 6, velocity: 0, direction: -1 })
    expect(up).toHaveLength(24)
    expect(up[up.length - 1]).toBe(list[599].path)
    expect(skeletonCount(1280, 800, 160)).toBe(24)
    expect(skeletonCount(400, 300, 240)).toBe(21)
  })
})

describe('row ranges per layout', () => {
  // Twelve rows of two photos; rows 3 and 7 hold a portrait and are twice as tall.
  const tall = Array.from({ length: 24 }, (_, i) => (i === 6 || i === 14 ? { width: 100, height: 200 } : { width: 100, height: 100 }))
  const offsets = waterfallOffsets(tall, 2, 100, 0, 0)
  const fixed = { count: 1000, columns: 4, rowHeight: 200 }
  it.each([
    ['grid', fixed, 2000, 800, { start: 24, end: 72, firstRow: 6 }, 1200, 50000, 'rows of one height'],
    ['list', { count: 40, columns: 1, rowHeight: 90 }, 0, 450, { start: 0, end: 9, firstRow: 0 }, 0, 3600, 'one photo a row'],
    ['grid', { ...fixed, rowOffsets: [0, 500, 1000] }, 2000, 800, { start: 24, end: 72, firstRow: 6 }, 1200, 50000, 'offsets left from a waterfall are ignored'],
    ['waterfall', { count: 24, columns: 2, rowHeight: 100, rowOffsets: offsets }, 1000, 200, { start: 8, end: 24, firstRow: 4 }, 500, 1400, 'rows below the tall ones start lower'],
    ['waterfall', { count: 24, columns: 2, rowHeight: 100, rowOffsets: offsets }, 350, 10, { start: 0, end: 16, firstRow: 0 }, 0, 1400, 'inside the tall row 3'],
    ['waterfall', { ...fixed, rowOffsets: null }, 2000, 800, { start: 24, end: 72, firstRow: 6 }, 1200, 50000, 'not yet measured: fixed rows'],
  ])('%s %j at %i (view %i)', (view, rows, scrollTop, viewHeight, want, top, height) => {
    const layout = ROW_LAYOUT[view]
    const got = layoutWindow(layout, { ...rows, scrollTop, viewHeight })
    expect(got).toEqual(want)
    expect(rowTop(layout, got.firstRow, rows)).toBe(top)
    expect(layoutHeight(layout, rows)).toBe(height)
  })
})

describe('ResultsView with a synthetic list', () => {
  let layout
  let stores
  beforeEach(() => {
    layout = { columns: 6, rowGap: 4, cardHeight: 176, viewHeight: 720, scrollTop: 0 }
    setActivePinia(createPinia())
  })
  function mountView(n, items = synthetic(n)) {
    stores = showResults({ items })
    return mount(ResultsView, { global: { plugins: [i18n] }, props: { measureOverride: () => layout } })
  }
  const thumbnailRequests = () => stores.be.calls.filter((c) => c.name === 'get_images_batch').map((c) => c.args.paths)

  it('renders a fixed card pool for 5,000 results and moves the window with the scroll', async () => {
    const w = mountView(5000)
    // Until the first measurement only a dozen cards exist, already in the first render.
    expect(w.findAll('.result-card:not(.slot-empty)').length).toBeLessThanOrEqual(12)
    await settle()
    const s = w.vm.state
    expect(s.virtual.value).toBe(true)
    expect(s.rowHeight.value).toBe(180)
    expect(s.range.value).toEqual({ start: 0, end: 48, firstRow: 0 })
    const cards = () => w.findAll('.result-card:not(.slot-empty)')
    expect(cards()).toHaveLength(48)
    expect(w.findAll('.result-card')).toHaveLength(160)
    expect(w.find('.results-sizer').attributes('style')).toContain(`height: ${Math.ceil(5000 / 6) * 180}px`)

    layout.scrollTop = 300 * 180
    w.vm.onScroll()
    await settle()
    expect(s.range.value.start).toBe(296 * 6)
    const indexes = () => cards().map((c) => Number(c.attributes('data-index')))
    expect(Math.min(...indexes())).toBe(296 * 6)
    // Four rows of overscan above and below the four visible rows.
    expect(cards()).toHaveLength(72)
    expect(w.findAll('.result-card')).toHaveLength(160)
    expect(thumbnailRequests().at(-1)[0]).toBe(synthetic(5000)[296 * 6].path)
    // Each card is placed in its own grid cell, whatever its slot.
    const first = w.find(`[data-index="${296 * 6 + 7}"]`)
    expect(first.attributes('style')).toContain('grid-row: 2')
    expect(first.attributes('style')).toContain('grid-column: 2')

    // One row further: the photos still in the window keep their elements.
    const kept = w.find(`[data-index="${298 * 6}"]`).element
    layout.scrollTop = 301 * 180
    w.vm.onScroll()
    await settle()
    expect(s.range.value.start).toBe(297 * 6)
    expect(w.find(`[data-index="${298 * 6}"]`).element).toBe(kept)
    expect(w.find(`[data-index="${298 * 6}"]`).attributes('style')).toContain('grid-row: 2')
  })

  it('a page appended leaves the cards in view their cells, so they are not drawn again', async () => {
    const w = mountView(600)
    await settle()
    const s = w.vm.state
    const before = s.pool.value.filter((c) => c.item).map((c) => [c.index, c.style])
    stores.search.results = [...stores.search.results, ...synthetic(700).slice(600)]
    await settle()
    const after = new Map(s.pool.value.filter((c) => c.item).map((c) => [c.index, c.style]))
    // The same cell object, not an equal one: a new object is a changed prop.
    for (const [i, style] of before) expect(after.get(i)).toBe(style)
  })

  // A page appended while the user scrolls is laid out as the cards before it: the window
  // follows the longer list without reading the page's layout (which would lay it out at
  // once, mid-scroll); a list that starts over is measured again.
  it('a list that grows keeps its measurement; a new list is measured again', async () => {
    let reads = 0
    const measured = layout
    layout = new Proxy(measured, { get: (o, k) => (k === 'cardHeight' && reads++, o[k]) })
    const w = mountView(300)
    await settle()
    const s = w.vm.state
    expect(s.virtual.value).toBe(true)
    const before = reads
    measured.scrollTop = 45 * 180
    w.vm.onScroll()
    stores.search.results = [...stores.search.results, ...synthetic(400).slice(300)]
    await settle()
    expect(reads).toBe(before)
    expect(w.find('.results-sizer').attributes('style')).toContain(`height: ${Math.ceil(400 / 6) * 180}px`)
    expect(s.range.value).toEqual({ start: 41 * 6, end: 53 * 6, firstRow: 41 })
    stores.search.results = synthetic(400).map((r) => ({ ...r, path: r.path.replace('/lib/', '/other/') }))
    await settle()
    expect(reads).toBeGreaterThan(before)
    w.unmount()
  })

  // Each mode mounts its own view: the list and the waterfall share one row view, which must
  // not keep the other layout's class or card ratio across a switch.
  it('each view mode shows its own grid class and card ratio, whichever mode came before', async () => {
    const w = mountView(4, synthetic(4).map((r) => ({ ...r, width: 400, height: 300 })))
    const seen = []
    for (const mode of ['list', 'waterfall', 'list', 'grid', 'waterfall']) {
      stores.ui.viewMode = mode
      await settle()
      const grid = w.find('.results-grid')
      seen.push([mode, grid.classes().filter((c) => c.startsWith('mode-')), (w.find('[data-index="0"] .card-image').attributes('style') || '').includes('--ratio: 400 / 300')])
    }
    expect(seen).toEqual([
      ['list', ['mode-list'], false],
      ['waterfall', ['mode-waterfall'], true],
      ['list', ['mode-list'], false],
      ['grid', ['mode-grid'], false],
      ['waterfall', ['mode-waterfall'], true],
    ])
    w.unmount()
  })

  it('scrolling through all 5,000 results keeps the page at one card pool', async () => {
    const w = mountView(5000)
    await settle()
    const nodes = () => w.element.querySelectorAll('*').length
    const cards = () => w.element.querySelectorAll('.result-card').length
    const baseline = nodes()
    const seen = new Set()
    const rows = Math.ceil(5000 / 6)
    for (let step = 0; step <= 20; step++) {
      layout.scrollTop = Math.round(((rows - 4) * 180 * step) / 20)
      w.vm.onScroll()
      await new Promise((r) => requestAnimationFrame(r))
      await new Promise((r) => setTimeout(r, 0))
      expect(cards()).toBe(160)
      // Elements of a slot come and go with its content (image, badges), never with the list.
      expect(nodes()).toBeLessThanOrEqual(baseline + 160 * 4)
      for (const c of w.element.querySelectorAll('[data-index]')) seen.add(Number(c.getAttribute('data-index')))
    }
    expect(seen.has(0) && seen.has(4999)).toBe(true)
    w.unmount()
  })

  it('the sticky label names the date of the top-left photo, with its festival', async () => {
    setLocale('zh-CN')
    const list = synthetic(5000).map((r, i) => ({ ...r, datetime: i === 1800 ? '2024-02-10 09:00:00' : '2023-03-07 10:00:00' }))
    const w = mountView(5000, list)
    // The library listing, in its date order as the back end sent it.
    stores.search.hasSearched = false
    await settle()
    expect(w.find('[data-test="sticky-date"]').text()).toBe('2023-03-07 周二')
    layout.scrollTop = 300 * 180 + 20
    w.vm.onScroll()
    await settle()
    expect(w.vm.state.stickyDate.value).toBe('2024-02-10 周六 · 春节')
    // The photo's own card carries the festival too.
    expect(w.find('[data-index="1800"] [data-test="festival-badge"]').text()).toBe('春节')
    stores.ui.viewMode = 'list'
    await settle()
    expect(w.find('[data-test="sticky-date"]').exists()).toBe(false)
  })

  // The label is the top row's date only while the photos run in date order.
  it.each([
    ['similarity', true, false],
    ['name', true, false],
    ['date', true, true],
    ['similarity', false, true],
    ['name', false, false],
  ])('sorted by %s (searched %s) the date label shows: %s', async (field, searched, shown) => {
    const list = synthetic(200).map((r) => ({ ...r, datetime: '2023-03-07 10:00:00' }))
    stores = showResults({ items: list, hasSearched: searched, query: searched ? 'cat' : '' })
    stores.search.sortField = field
    const w = mount(ResultsView, { global: { plugins: [i18n] }, props: { measureOverride: () => layout } })
    await settle()
    expect(w.find('[data-test="sticky-date"]').exists()).toBe(shown)
    w.unmount()
  })

  it('a new thumbnail size measures the grid again', async () => {
    const w = mountView(5000)
    await settle()
    expect(w.vm.state.columns.value).toBe(6)
    layout = { ...layout, columns: 9, cardHeight: 116 }
    setThumbMinPx(110)
    await settle()
    expect([w.vm.state.columns.value, w.vm.state.rowHeight.value]).toEqual([9, 120])
    expect(w.vm.state.range.value).toEqual({ start: 0, end: 9 * 10, firstRow: 0 })
    w.unmount()
    setThumbMinPx(160)
  })

  it('150 photos render every card; 151 switch to virtual scrolling', async () => {
    const a = mountView(150)
    await settle()
    expect(a.vm.state.virtual.value).toBe(false)
    expect(a.findAll('.result-card:not(.slot-empty)')).toHaveLength(150)
    const b = mountView(151)
    await settle()
    expect(b.vm.state.virtual.value).toBe(true)
  })

  it('a list that grows past 150 by another page keeps its cards (and the scroll position) until measured', async () => {
    const w = mountView(100)
    await settle()
    stores.search.results = synthetic(300)
    stores.search.totalResults = 300
    await nextTick()
    expect(w.vm.state.virtual.value).toBe(false)
    expect(w.findAll('.result-card:not(.slot-empty)').length).toBeGreaterThan(12)
    await settle()
    expect(w.vm.state.virtual.value).toBe(true)
  })

  it('falls back to every card when no card can be measured', async () => {
    layout.cardHeight = 0
    const w = mountView(400)
    // Four measuring attempts, one per animation frame, before the fallback.
    await vi.waitFor(() => expect(w.findAll('.result-card:not(.slot-empty)')).toHaveLength(400), { timeout: 10000 })
    expect(w.vm.state.virtual.value).toBe(false)
  })
})

describe('thumbnail cache cleared', () => {
  it('a visible grid asks again for its thumbnails', async () => {
    setActivePinia(createPinia())
    const items = synthetic(8)
    const { be, thumbs } = showResults({ items, urls: Object.fromEntries(items.map((r) => [r.path, `/asset?path=${r.path}`])) })
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    const requests = () => be.calls.filter((c) => c.name === 'get_images_batch')
    await settle()
    expect(requests()).toHaveLength(0)
    thumbs.onCacheCleared()
    await settle()
    expect(requests().at(-1).args.paths).toEqual(items.map((r) => r.path))
    w.unmount()
  })
})

describe('a recycled card slot', () => {
  beforeEach(() => setActivePinia(createPinia()))
  // A card's image keeps loading after its slot moved on (scrolled out of the window, or given to
  // another photo): its late load or error belongs to the photo it was loading, never to the
  // slot's photo of the moment.
  it.each([
    ['error', 'the slot emptied', null, { failed: ['/a.jpg'] }],
    ['error', 'the slot now shows another photo', { path: '/c.jpg' }, { failed: ['/a.jpg'] }],
    ['load', 'the slot emptied', null, { loaded: ['/a.jpg'] }],
    ['load', 'the slot now shows another photo', { path: '/c.jpg' }, { loaded: ['/a.jpg'] }],
  ])('a late %s after %s marks the photo it loaded', async (event, _why, next, want) => {
    const thumbs = useThumbnailStore()
    thumbs.thumbnailUrls.set('/a.jpg', '/asset?path=%2Fa.jpg')
    thumbs.thumbnailUrls.set('/c.jpg', '/asset?path=%2Fc.jpg')
    thumbs.thumbnailVersion++
    const errors = []
    const w = mount(ResultCard, {
      global: { plugins: [i18n], config: { errorHandler: (e) => errors.push(e) } },
      props: { item: { path: '/a.jpg' }, index: 0, actions: { click() {}, enter() {}, leave() {}, check() {} } },
    })
    await nextTick()
    const img = w.find('img.thumb').element
    await w.setProps({ item: null })
    if (next) await w.setProps({ item: next })
    img.dispatchEvent(new Event(event))
    await nextTick()
    expect(errors).toEqual([])
    expect(['/a.jpg', '/c.jpg'].filter((p) => thumbs.urlOf(p) === '')).toEqual(want.failed || [])
    expect([...thumbs.loadedImages]).toEqual(want.loaded || [])
    w.unmount()
  })
})
