import { describe, it, expect, vi, beforeEach } from 'vitest'
import { reactive } from 'vue'
import { createDisplayPipeline, decodeImage, isWebFormat, screenTargetPx } from '../src/composables/viewer/displayPipeline.js'

beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}))

function deferred() {
  let resolve, reject
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)))
  return { promise, resolve, reject }
}

// A pipeline over scripted previews: each preview answer waits until the test releases it.
function rig({ thumbs = {}, failPreview = [], purged = [], isAway = () => false } = {}) {
  const r = { current: '', painted: [], marks: [], calls: [], pending: new Map(), released: [], purgedPaths: [], decoded: [] }
  r.flags = reactive({ loading: false, error: false, fading: false })
  const cmd = {
    getPreviewImage: (path, background) => {
      r.calls.push(['preview', path, background])
      if (failPreview.includes(path)) return Promise.reject('decode failed')
      const d = deferred()
      r.pending.set(path, d)
      return d.promise
    },
    getOriginalImage: (path) => Promise.reject(`missing ${path}`),
    purgeMissingPhoto: (path) => {
      r.calls.push(['purge', path])
      return Promise.resolve({ status: purged.includes(path) ? 'purged' : 'present' })
    },
  }
  const decode = async (url) => (r.decoded.push(url), { url, width: 100, height: 80, close() { r.released.push(url) } })
  r.p = createDisplayPipeline({
    cmd,
    isAway,
    decode,
    currentPath: () => r.current,
    thumbUrl: (p) => thumbs[p] || '',
    flags: r.flags,
    paint: () => r.painted.push(r.p.source()?.url),
    mark: (k, p) => r.marks.push(`${k}:${p}`),
    onPurged: (p) => r.purgedPaths.push(p),
    now: () => Date.now(),
  })
  r.open = (path) => {
    r.current = path
    r.p.navigated()
    return r.p.load(path)
  }
  r.answer = (path) => r.pending.get(path).resolve({ path: `/prev${path}`, is_preview: true })
  return r
}
const tick = () => new Promise((res) => setTimeout(res, 0))

describe('display pipeline', () => {
  // The kept answer names the photo's file (a small photo is its own preview): gone with its folder.
  it('a preview answered before the folder went away is not fetched while it is away, and is asked again once it is back', async () => {
    let away = false
    const r = rig({ isAway: () => away })
    const first = r.p.preloadOne('/d/b.jpg')
    await tick()
    r.answer('/d/b.jpg')
    await first
    expect(r.decoded).toEqual(['/asset?path=%2Fprev%2Fd%2Fb.jpg'])
    r.p.cache.clear()
    away = true
    await r.p.preloadOne('/d/b.jpg')
    expect(r.decoded).toHaveLength(1)
    away = false
    const again = r.p.preloadOne('/d/b.jpg')
    await tick()
    expect(r.calls.filter((c) => c[0] === 'preview')).toHaveLength(2)
    r.answer('/d/b.jpg')
    await again
    expect(r.decoded).toHaveLength(2)
    r.p.dispose()
  })

  it('shows the thumbnail, then the preview, and a second visit paints from the cache at once', async () => {
    const r = rig({ thumbs: { '/a.jpg': '/asset?path=t-a' } })
    const done = r.open('/a.jpg')
    await tick()
    expect(r.painted.at(-1)).toBe('/asset?path=t-a')
    expect(r.flags.loading).toBe(true)
    r.answer('/a.jpg')
    await done
    expect(r.painted.at(-1)).toBe('/asset?path=%2Fprev%2Fa.jpg')
    expect(r.flags).toEqual({ loading: false, error: false, fading: false })
    r.marks.length = 0
    await r.p.load('/a.jpg')
    expect(r.marks).toEqual(['open:/a.jpg', 'thumb:/a.jpg', 'preview:/a.jpg'])
    expect(r.calls.filter((c) => c[0] === 'preview')).toHaveLength(1)
    r.p.dispose()
  })

  it('a late preview for a photo flipped past is never painted', async () => {
    vi.useFakeTimers()
    const r = rig()
    const first = r.open('/a.jpg')
    await vi.advanceTimersByTimeAsync(0)
    vi.advanceTimersByTime(1000)
    const second = r.open('/b.jpg')
    await vi.advanceTimersByTimeAsync(0)
    r.answer('/a.jpg') // the answer for the photo left behind arrives late
    await first
    expect(r.painted).toEqual([])
    r.answer('/b.jpg')
    await second
    expect(r.painted).toEqual(['/asset?path=%2Fprev%2Fb.jpg'])
    expect(r.p.state.drawablePath).toBe('/b.jpg')
    r.p.dispose()
    vi.useRealTimers()
  })

  it('flipping fast asks no preview for the photos passed', async () => {
    vi.useFakeTimers()
    const r = rig()
    const loads = []
    for (const p of ['/1.jpg', '/2.jpg', '/3.jpg', '/4.jpg']) {
      loads.push(r.open(p))
      await vi.advanceTimersByTimeAsync(100)
    }
    await vi.advanceTimersByTimeAsync(400)
    const asked = r.calls.filter((c) => c[0] === 'preview').map((c) => c[1])
    // The first load had no earlier navigation to be fast against.
    expect(asked).toEqual(['/1.jpg', '/4.jpg'])
    r.p.dispose()
    vi.useRealTimers()
  })

  it('a failed preview shows the error state; a retry asks again', async () => {
    const r = rig({ failPreview: ['/bad.jpg'] })
    await r.open('/bad.jpg')
    expect(r.flags.error).toBe(true)
    expect(r.flags.loading).toBe(false)
    await r.p.load('/bad.jpg')
    expect(r.calls.filter((c) => c[0] === 'preview')).toHaveLength(2)
    r.p.dispose()
  })

  it('checks each load for a vanished file, one check per path at a time', async () => {
    const r = rig({ purged: ['/gone.jpg'] })
    r.current = '/gone.jpg'
    r.p.purgeCheck('/gone.jpg')
    r.p.purgeCheck('/gone.jpg')
    await tick()
    expect(r.calls.filter((c) => c[0] === 'purge')).toHaveLength(1)
    expect(r.purgedPaths).toEqual(['/gone.jpg'])
    r.p.dispose()
  })

  it('preloads the neighbours in order, foreground first', async () => {
    const r = rig()
    const list = ['/0', '/1', '/2', '/3', '/4'].map((path) => ({ path }))
    const run = r.p.preloadNeighbours(list, 2)
    for (const p of ['/3', '/1', '/4', '/0']) {
      await tick()
      r.answer(p)
    }
    await run
    expect(r.calls.filter((c) => c[0] === 'preview').map((c) => [c[1], c[2]])).toEqual([
      ['/3', false], ['/1', false], ['/4', true], ['/0', true],
    ])
    expect(r.p.cache.size).toBe(4)
    r.p.dispose()
  })

  it.each([['/a.JPG', true], ['/a.webp', true], ['/a.heic', false], ['/a.tif', false]])('%s is a web format: %s', (p, want) =>
    expect(isWebFormat(p)).toBe(want))
  // Over an unplugged drive every photo's file is away: each step of the viewer would add a line.
  it('an image that does not load rejects without a word in the console', async () => {
    // The browser's image of a 404: its decode fails, then its error event comes.
    class AwayImage {
      complete = false
      naturalWidth = 0
      decode = () => Promise.reject(new Error('EncodingError'))
      set onerror(fn) {
        setTimeout(fn, 0)
      }
    }
    vi.stubGlobal('Image', AwayImage)
    try {
      await expect(decodeImage('/asset?path=%2Faway%2Fa.jpg')).rejects.toThrow('image load failed')
      expect(console.warn).not.toHaveBeenCalled()
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('the target size is the screen in device pixels', () => {
    expect(screenTargetPx({ screen: { width: 1920, height: 1080 }, devicePixelRatio: 1.5 })).toBe(2880)
    expect(screenTargetPx({})).toBe(2560)
  })
})
