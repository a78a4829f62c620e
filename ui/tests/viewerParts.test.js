import { describe, it, expect, vi, afterEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createBitmapCache, CACHE_BUDGET_LOW } from '../src/composables/viewer/bitmapCache.js'
import { createFlipClock } from '../src/composables/viewer/fastFlip.js'
import { createViewerNav, filmstripWindow } from '../src/composables/viewer/navigation.js'
import { formatOf, formatFileSize, folderOf, formatFileTime, megapixels, formatGps } from '../src/composables/viewer/photoFacts.js'
import { shownScale, pinchZoom } from '../src/composables/viewer/viewerZoom.js'
import { useRotationsStore } from '../src/stores/rotations.js'
import { useViewerStore } from '../src/stores/viewer.js'
import { useUiStore } from '../src/stores/ui.js'
import { setTransport } from '../src/ipc/ipc.js'
import { fakeBackend, showResults } from './helpers.js'

const bmp = (w, h = w) => ({ width: w, height: h, closed: false, close() { this.closed = true } })

describe('bitmap cache', () => {
  it('keeps at most 30 entries and evicts the oldest not recently used', () => {
    const c = createBitmapCache()
    const all = []
    for (let i = 0; i < 30; i++) c.insert(`/p${i}`, all[i] = bmp(10))
    c.get('/p0') // second chance for the oldest
    c.insert('/p30', bmp(10))
    expect(c.size).toBe(30)
    expect(c.has('/p0')).toBe(true)
    expect(c.has('/p1')).toBe(false)
    expect(all[1].closed).toBe(true)
    expect(all[0].closed).toBe(false)
  })

  it('holds the byte budget but never evicts the photo on screen', () => {
    let shown = null
    const c = createBitmapCache({ isDrawable: (b) => b === shown })
    // 4096 × 4096 × 4 = 64 MiB each: four fit in 256 MiB, one more does not.
    const big = [bmp(4096), bmp(4096), bmp(4096), bmp(4096), bmp(4096)]
    big.forEach((b, i) => c.insert(`/b${i}`, b))
    expect(c.size).toBe(4)
    expect(c.has('/b0')).toBe(false)
    shown = big[1]
    c.setMemoryLevel('low')
    expect(c.bytes).toBeLessThanOrEqual(CACHE_BUDGET_LOW)
    expect(c.has('/b1')).toBe(true)
    expect(big[1].closed).toBe(false)
    // One photo alone above the low budget stays, being the last entry.
    const c2 = createBitmapCache()
    c2.insert('/huge', bmp(8000))
    c2.setMemoryLevel('low')
    expect(c2.size).toBe(1)
    c2.setMemoryLevel('normal')
    expect(c2.budget).toBe(268435456)
  })

  it('replacing a path corrects the bytes and releases the old bitmap', () => {
    const c = createBitmapCache()
    const a = bmp(100)
    c.insert('/x', a)
    c.insert('/x', bmp(50))
    expect(c.size).toBe(1)
    expect(c.bytes).toBe(50 * 50 * 4)
    expect(a.closed).toBe(true)
    expect(createBitmapCache().bytes).toBe(0)
    const z = createBitmapCache()
    z.insert('/z', { width: 0, height: 0 })
    expect(z.bytes).toBe(1)
  })
})

describe('fast flipping', () => {
  afterEach(() => vi.useRealTimers())
  it.each([
    ['a single navigation goes on at once', [0], 0, 0],
    ['a second flip 100 ms later waits 220 ms (the first poll past it)', [0, 100], 0, 250],
    ['a wait begun 250 ms after the flip ends 400 ms after it', [0, 300], 250, 150],
    ['a flip 500 ms after the last does not wait', [0, 500], 0, 0],
  ])('%s', async (_, navs, late, waited) => {
    vi.useFakeTimers()
    const clock = createFlipClock(() => Date.now())
    const t0 = Date.now()
    for (const t of navs) {
      vi.setSystemTime(t0 + t)
      clock.navigated()
    }
    vi.setSystemTime(Date.now() + late)
    const began = Date.now()
    let doneAt = -1
    clock.settle(() => false).then((ok) => ok && (doneAt = Date.now() - began))
    for (let i = 0; i < 50 && doneAt < 0; i++) await vi.advanceTimersByTimeAsync(10)
    expect(doneAt).toBe(waited)
  })

  it('a newer load during the wait gives up', async () => {
    vi.useFakeTimers()
    const clock = createFlipClock(() => Date.now())
    clock.navigated()
    vi.advanceTimersByTime(100)
    clock.navigated()
    let stale = false
    const p = clock.settle(() => stale)
    await vi.advanceTimersByTimeAsync(100)
    stale = true
    await vi.advanceTimersByTimeAsync(100)
    expect(await p).toBe(false)
  })

  it('resolves after 220 ms at most during a fast flip', async () => {
    vi.useFakeTimers()
    const clock = createFlipClock(() => Date.now())
    clock.navigated()
    vi.advanceTimersByTime(10)
    clock.navigated()
    let done = false
    clock.settle(() => false).then(() => (done = true))
    await vi.advanceTimersByTimeAsync(200)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(50)
    expect(done).toBe(true)
  })
})

describe('viewer navigation', () => {
  function nav({ len = 3, idx = 0, more = false } = {}) {
    const s = { len, idx, more, bounces: [], loads: 0 }
    s.nav = createViewerNav({
      length: () => s.len,
      index: () => s.idx,
      hasMore: () => s.more,
      go: (i) => (s.idx = i),
      loadMore: () => s.loads++,
      boundary: (side) => s.bounces.push(side),
    })
    return s
  }
  it.each([
    ['prev at the first bounces left', { idx: 0 }, 'prev', 0, ['left'], 0],
    ['next at the last without more bounces right', { idx: 2 }, 'next', 2, ['right'], 0],
    ['next in the middle moves', { idx: 1 }, 'next', 2, [], 0],
    ['prev in the middle moves', { idx: 1 }, 'prev', 0, [], 0],
    ['next at the last with more asks for the page', { idx: 2, more: true }, 'next', 2, [], 1],
    ['first goes to the first photo', { idx: 2 }, 'first', 0, [], 0],
    ['first at the first bounces left', { idx: 0 }, 'first', 0, ['left'], 0],
    ['last goes to the last photo', { idx: 0 }, 'last', 2, [], 0],
    ['last at the last without more bounces right', { idx: 2 }, 'last', 2, ['right'], 0],
    ['last with more goes to the last loaded and asks for the page', { idx: 0, more: true }, 'last', 2, [], 1],
  ])('%s', (_, init, op, idx, bounces, loads) => {
    const s = nav(init)
    s.nav[op]()
    expect([s.idx, s.bounces, s.loads]).toEqual([idx, bounces, loads])
  })

  it('the pending next is carried out when the page arrives, once', () => {
    const s = nav({ idx: 2, more: true })
    s.nav.next()
    expect(s.nav.pending).toBe('next')
    s.len = 6
    s.nav.lengthChanged(6, 3)
    expect(s.idx).toBe(3)
    s.nav.lengthChanged(9, 6)
    expect(s.idx).toBe(3)
    // A list that shrinks (a deletion) never moves on by itself.
    const t = nav({ idx: 2, more: true })
    t.nav.next()
    t.nav.lengthChanged(2, 3)
    expect(t.idx).toBe(2)
    t.nav.loadFailed()
    expect(t.bounces).toEqual(['right'])
  })

  it('the pending last follows each page to the end of the whole list', () => {
    const s = nav({ idx: 0, more: true })
    s.nav.last()
    expect([s.idx, s.loads, s.nav.pending]).toEqual([2, 1, 'last'])
    s.len = 6
    s.nav.lengthChanged(6, 3)
    expect([s.idx, s.loads]).toEqual([5, 2])
    s.len = 8
    s.more = false
    s.nav.lengthChanged(8, 6)
    expect([s.idx, s.loads, s.nav.pending]).toEqual([7, 2, null])
    // A page that fails leaves it where it is, without the bounce a pending next gets.
    const t = nav({ idx: 0, more: true })
    t.nav.last()
    t.nav.loadFailed()
    expect([t.idx, t.bounces, t.nav.pending]).toEqual([2, [], null])
  })

  it.each([
    [0, 10, { start: 0, end: 10, before: 0, after: 0 }],
    [5000, 10000, { start: 4950, end: 5051, before: 4950 * 48, after: 4949 * 48 }],
    [9999, 10000, { start: 9949, end: 10000, before: 9949 * 48, after: 0 }],
  ])('filmstrip window at %i of %i', (i, n, want) => {
    const w = filmstripWindow(i, n)
    expect(w).toEqual(want)
    expect(w.end - w.start).toBeLessThanOrEqual(101)
  })
})

describe('the slideshow', () => {
  // The viewer over `n` photos, not open yet; its component moves it on as the viewer asks.
  function viewerOver(n) {
    setActivePinia(createPinia())
    showResults({ items: Array.from({ length: n }, (_, i) => ({ path: `/p/${i}.jpg` })), hasSearched: false })
    const viewer = useViewerStore()
    viewer.viewer = { nextImage: () => viewer.index++, loadViewerImage: () => {} }
    return viewer
  }
  afterEach(() => {
    vi.useRealTimers()
    document.body.innerHTML = ''
  })

  it('opens on the first photo, moves at its interval, applies a new one at once and stops at the end', () => {
    vi.useFakeTimers()
    const v = viewerOver(4)
    v.toggleSlideshow()
    expect([v.index, v.slideshowActive]).toEqual([0, true])
    vi.advanceTimersByTime(3000)
    expect(v.index).toBe(1)
    v.setInterval(8)
    vi.advanceTimersByTime(7999)
    expect(v.index).toBe(1)
    vi.advanceTimersByTime(1)
    expect(v.index).toBe(2)
    vi.advanceTimersByTime(16000)
    expect(v.index).toBe(3)
    vi.advanceTimersByTime(8000)
    expect([v.index, v.slideshowActive]).toEqual([3, false])
  })

  it('waits while a dialog is over the viewer and moves on the first interval after', () => {
    vi.useFakeTimers()
    const v = viewerOver(4)
    v.toggleSlideshow()
    vi.advanceTimersByTime(3000)
    const dialog = document.body.appendChild(Object.assign(document.createElement('div'), { className: 'tag-backdrop' }))
    vi.advanceTimersByTime(9000)
    expect([v.index, v.slideshowActive]).toEqual([1, true])
    dialog.remove()
    vi.advanceTimersByTime(3000)
    expect(v.index).toBe(2)
    v.toggleSlideshow()
    vi.advanceTimersByTime(9000)
    expect([v.index, v.slideshowActive]).toEqual([2, false])
  })

  it('over an empty list it neither starts nor opens the viewer', () => {
    const v = viewerOver(0)
    v.toggleSlideshow()
    expect([v.slideshowActive, useUiStore().viewerOpen]).toEqual([false, false])
  })
})

describe('inspector formatting', () => {
  it.each([
    ['/a/IMG_1.jpg', 'JPEG'], ['scan.TIF', 'TIFF'], ['photo.heic', 'HEIC'], ['/a.b/noext', ''], ['', ''],
  ])('format of %s is %j', (p, want) => expect(formatOf(p)).toBe(want))
  it.each([
    [512, '512 B'], [1536, '1.5 KB'], [5242880, '5.0 MB'], [3221225472, '3.00 GB'], [0, ''], [-4, ''], [NaN, ''], [null, ''],
  ])('%j bytes show %j', (n, want) => expect(formatFileSize(n)).toBe(want))
  it.each([
    ['D:\\photos\\a.jpg', 'D:/photos'], ['/a.jpg', '/a.jpg'], ['/home/u/p/x.png', '/home/u/p'], ['x.png', 'x.png'],
  ])('folder of %s is %s', (p, want) => expect(folderOf(p)).toBe(want))
  it('times and megapixels', () => {
    const secs = new Date(2024, 0, 2, 3, 4, 5).getTime() / 1000
    expect(formatFileTime(secs)).toBe('2024-01-02 03:04:05')
    expect(formatFileTime(secs + 0.4)).toBe('2024-01-02 03:04:05')
    for (const bad of [0, -1, Infinity, 'x', null]) expect(formatFileTime(bad)).toBe('')
    expect(megapixels(4000, 3000)).toBe('12.0')
    expect(megapixels(4000, 0)).toBe('')
  })
})

describe('GPS text', () => {
  it.each([
    ['39.904199999999996,116.40739999999998', '39.904200, 116.407400', 'a double\'s every digit'],
    ['-33.8688, 151.2093', '-33.868800, 151.209300', 'spaces and a sign'],
    ['somewhere', 'somewhere', 'not numbers: as it is'],
    ['1,2,3', '1,2,3', 'three parts: as it is'],
    ['', '', 'none'],
  ])('%s shows %s (%s)', (text, want) => expect(formatGps(text)).toBe(want))
})

describe('the zoom label and the pinch', () => {
  const canvas = { width: 1400, height: 800 }
  it.each([
    ['a 2560 × 1600 photo fitted, drawn from its preview', { photo: { width: 2560, height: 1600 }, source: { width: 1280, height: 800 }, zoom: 1 }, 0.5],
    ['the same zoomed twice', { photo: { width: 2560, height: 1600 }, source: { width: 1280, height: 800 }, zoom: 2 }, 1],
    ['a stored size not yet turned upright', { photo: { width: 1600, height: 2560 }, source: { width: 1280, height: 800 }, zoom: 1 }, 0.5],
    ['no stored size: the source stands in', { photo: { width: 0, height: 0 }, source: { width: 700, height: 400 }, zoom: 1 }, 2],
    ['a quarter turn fits by the turned size', { photo: { width: 1600, height: 800 }, source: { width: 1600, height: 800 }, quarterTurn: true, zoom: 1 }, 0.5],
  ])('%s', (_, args, want) => expect(shownScale({ canvas, ...args })).toBeCloseTo(want, 6))
  it('with nothing measured the label falls back to the zoom', () => expect(shownScale({ canvas: null, photo: null, source: null, zoom: 1.3 })).toBe(1.3))
  it.each([
    [1, 100, 200, 2], [2, 200, 100, 1], [1, 100, 1000, 5], [1, 100, 10, 0.5], [1.5, 0, 50, 1.5],
  ])('from zoom %d, fingers %d → %d px apart give %d', (z, a, b, want) => expect(pinchZoom(z, a, b)).toBe(want))
})

describe('rotation store', () => {
  function store(setFails = false) {
    const saved = []
    setActivePinia(createPinia())
    setTransport(fakeBackend({
      sync_get_rotations: () => ({ rotations: {} }),
      sync_set_rotations: ({ data }) => {
        if (setFails) throw 'disk full'
        saved.push(data.rotations)
        return null
      },
    }))
    return { r: useRotationsStore(), saved }
  }
  it('four right turns come back to no entry; left on an unrotated photo is 270', async () => {
    const { r, saved } = store()
    for (let i = 0; i < 4; i++) await r.rotate('/a.jpg', 'right')
    expect(r.getImageRotation('/a.jpg')).toBe(0)
    expect(saved.map((s) => s['/a.jpg'])).toEqual([90, 180, 270, undefined])
    expect(saved[3]).toEqual({})
    await r.rotate('/b.jpg', 'left')
    expect(saved.at(-1)).toEqual({ '/b.jpg': 270 })
  })
  it('a failed save puts the previous value back and says why', async () => {
    const { r } = store(true)
    const p = r.rotate('/a.jpg', 'right')
    expect(r.getImageRotation('/a.jpg')).toBe(90) // shown at once
    await expect(p).rejects.toBeTruthy()
    expect(r.getImageRotation('/a.jpg')).toBe(0)
  })
})
