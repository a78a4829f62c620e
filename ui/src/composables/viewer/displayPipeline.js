// How the viewer gets a photo on screen fast and then sharp: the grid thumbnail first, then the
// display preview at screen size, then the original on zoom or after 3 s of rest on a web format.
// Every await checks the navigation token, so an answer for a photo the user flipped past is
// released and never painted. Decoded previews stay in a bitmap cache; neighbours are preloaded.
import { assetUrl } from '../../ipc/ipc.js'
import { awayPhotos } from '../../ipc/commands.js'
import { createBitmapCache, releaseBitmap } from './bitmapCache.js'
import { createFlipClock } from './fastFlip.js'

export const ORIGINAL_DELAY_MS = 3000
const WEB_FORMAT = /\.(jpe?g|png|webp|gif|bmp)$/i

export const isWebFormat = (path) => WEB_FORMAT.test(String(path || ''))

/** The screen's larger side in device pixels; 2560 when the screen cannot be read. */
export function screenTargetPx(win = globalThis.window) {
  const w = Number(win?.screen?.width) || 0
  const h = Number(win?.screen?.height) || 0
  if (!w || !h) return 2560
  return Math.round(Math.max(w, h) * (Number(win.devicePixelRatio) || 1))
}

/**
 * Decodes a URL to a bitmap, limited to `limit` on its longest side; an image element where bitmaps
 * fail. A URL that does not load (a photo whose file is away answers 404) rejects quietly: the
 * caller shows the next best thing, and the browser has already logged the failed request.
 */
export async function decodeImage(url, limit = 0) {
  const img = new Image()
  img.decoding = 'async'
  img.src = url
  try {
    await img.decode()
  } catch {
    if (!img.complete) {
      await new Promise((resolve, reject) => {
        img.onload = resolve
        img.onerror = () => reject(new Error('image load failed'))
      })
    } else if (!img.naturalWidth) {
      throw new Error('image load failed')
    }
  }
  const w = img.naturalWidth
  const h = img.naturalHeight
  if (!w || !h) {
    console.warn('[Viewer] zero-size image', url)
    throw new Error('image decode failed')
  }
  if (typeof createImageBitmap !== 'function') return img
  const longest = Math.max(w, h)
  if (limit > 0 && longest > limit) {
    const s = limit / longest
    try {
      return await createImageBitmap(img, {
        resizeWidth: Math.max(1, Math.round(w * s)),
        resizeHeight: Math.max(1, Math.round(h * s)),
        resizeQuality: 'medium',
      })
    } catch {
      /* resize options unsupported: full size below */
    }
  }
  try {
    return await createImageBitmap(img)
  } catch {
    console.warn('[Viewer] createImageBitmap failed, fallback to <img>')
    return img
  }
}

const sizeOf = (img) => ({ w: img?.width || img?.naturalWidth || 0, h: img?.height || img?.naturalHeight || 0 })

// The pipeline's hooks with their defaults: what it calls to fetch, decode, paint and report.
function withDefaults(deps) {
  return {
    decode: decodeImage,
    release: releaseBitmap,
    paint: () => {},
    thumbUrl: () => '',
    targetPx: () => 2560,
    onPurged: () => {},
    mark: () => {},
    onAbort: () => {},
    slideshowActive: () => false,
    enlarged: () => false, // would the drawable be enlarged on screen by more than 5 %
    zoom: () => 1,
    // whether the photo's file is away now (its folder cannot be reached): nothing is asked of it
    isAway: (path) => awayPhotos.has(path),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (t) => clearTimeout(t),
    // cmd, currentPath, flags (reactive { loading, error, fading }), now: the caller's
    ...Object.fromEntries(Object.entries(deps).filter(([, v]) => v !== undefined)),
  }
}

// What is drawn: the drawable (a thumbnail or the preview) and the original over it.
function drawing({ release, zoom, enlarged, s }) {
  function setDrawable(img, path, cached) {
    const old = s.drawable
    if (old && old !== img && !s.drawableCached) release(old)
    s.drawable = img
    s.drawablePath = path
    s.drawableCached = cached
  }
  function dropOriginal() {
    if (s.original) release(s.original)
    s.original = null
  }
  /** What to paint: the original when zoomed or when the preview would be enlarged, else the preview. */
  function source() {
    if (!s.drawable) return null
    if (!s.original) return s.drawable
    if (zoom() >= 0.999) return s.original
    return enlarged(sizeOf(s.drawable)) ? s.original : s.drawable
  }
  /** Another photo on opening: forget what was drawn. */
  function forgetDrawableUnless(path) {
    if (s.drawable && s.drawablePath !== path) {
      if (!s.drawableCached) release(s.drawable)
      s.drawable = null
      s.drawablePath = ''
      s.drawableCached = false
    }
  }
  function forgetDrawable() {
    s.drawable = null
    s.drawablePath = ''
  }
  return { setDrawable, dropOriginal, source, forgetDrawableUnless, forgetDrawable }
}

// The display previews asked of the back end (one request a photo), the neighbours preloaded,
// and the check that a photo that failed still exists.
function previews(c) {
  const { cmd, decode, targetPx, cache, run, isAway } = c
  const requests = new Map() // path → { background, promise }
  const purging = new Set()
  function requestPreview(path, background) {
    // A preview answered before the photo's folder went away would be fetched from where it is gone.
    if (isAway(path)) {
      requests.delete(path)
      return Promise.resolve(null)
    }
    const old = requests.get(path)
    if (old && (!old.background || background)) return old.promise
    const entry = { background }
    entry.promise = Promise.resolve()
      .then(() => cmd.getPreviewImage(path, background, targetPx()))
      .then((r) => {
        // No preview (the photo is away, or none could be made) is not kept: a retry, or the
        // photo's folder coming back, asks again.
        if (!(r && r.path) && requests.get(path) === entry) requests.delete(path)
        return r && r.path ? assetUrl(r.path) : null
      })
      .catch((e) => {
        if (requests.get(path) === entry) requests.delete(path)
        console.warn('[Viewer] no preview for', path, e)
        return null
      })
    requests.set(path, entry)
    return entry.promise
  }
  async function purgeCheck(path) {
    if (!path || purging.has(path)) return
    purging.add(path)
    try {
      const r = await cmd.purgeMissingPhoto(path)
      if (r && r.status === 'purged' && !run.disposed) c.onPurged(path)
    } catch (e) {
      console.warn('[Viewer] purge_missing_photo failed:', e)
    } finally {
      purging.delete(path)
    }
  }
  /** Neighbours ±1 in the foreground, then ±2 in the background, one after the other. */
  async function preloadNeighbours(list, index) {
    if (run.preloading || run.disposed) return
    run.preloading = true
    try {
      for (const [d, background] of [[1, false], [-1, false], [2, true], [-2, true]]) {
        const p = list[index + d]?.path
        if (p) await preloadOne(p, background)
      }
    } finally {
      run.preloading = false
    }
  }
  async function preloadOne(path, background = false) {
    if (!path || cache.has(path) || run.disposed) return
    try {
      const url = await requestPreview(path, background)
      if (!url || cache.has(path) || run.disposed) return
      cache.insert(path, await decode(url, targetPx()))
    } catch {
      /* a neighbour that fails is loaded again when shown */
    }
  }
  const clear = () => {
    requests.clear()
    purging.clear()
  }
  return { requestPreview, purgeCheck, preloadNeighbours, preloadOne, clear }
}

// The original: on zoom or an enlarged preview at once, else after a rest on a web format.
function originals(c, { purgeCheck }) {
  const { cmd, decode, release, currentPath, zoom, enlarged, s, run } = c
  const needsOriginal = () => !!s.drawable && !s.original && (zoom() > 1.001 || enlarged(sizeOf(s.drawable)))
  function considerOriginal() {
    const path = currentPath()
    if (path && s.drawablePath === path && needsOriginal() && !s.originalLoading) loadOriginal(path)
  }
  async function loadOriginal(path) {
    const token = s.token
    s.originalLoading = true
    try {
      const r = await cmd.getOriginalImage(path)
      if (!r || !r.path) throw new Error('no original')
      const img = await decode(assetUrl(r.path, true), 0)
      if (token !== s.token || currentPath() !== path || s.original || run.disposed) {
        release(img)
        return
      }
      s.original = img
      c.mark('orig', path)
      c.paint()
    } catch {
      // An original the web view cannot decode (HEIF, TIFF, RAW) keeps the preview on screen.
      if (currentPath() === path) purgeCheck(path)
    } finally {
      s.originalLoading = false
    }
  }
  function cancelTimers() {
    c.clearTimer(run.originalTimer)
    run.originalTimer = null
  }
  function startOriginalTimer(path) {
    cancelTimers()
    if (c.slideshowActive()) return
    run.originalTimer = c.setTimer(() => {
      run.originalTimer = null
      if (currentPath() === path && !s.original && !s.originalLoading && isWebFormat(path)) loadOriginal(path)
    }, ORIGINAL_DELAY_MS)
  }
  return { considerOriginal, startOriginalTimer, cancelTimers }
}

// The grid thumbnail on screen while the preview comes; answers true when the photo asked for
// changed meanwhile.
async function showThumb({ decode, release, flags, paint, mark }, drawn, path, thumb, stale) {
  try {
    const img = await decode(thumb, 0)
    if (stale()) {
      release(img)
      return true
    }
    drawn.setDrawable(img, path, false)
    flags.fading = false
    paint()
    mark('thumb', path)
  } catch {
    /* the preview follows */
  }
  return false
}

// A photo on screen: the cached preview at once, else the thumbnail, then (once the flipping
// settled) the preview; every await checks that the photo is still the one asked for.
function loading(c, drawn, asked, orig) {
  const { decode, release, targetPx, flags, cache, flip, s, run } = c
  // The photo's preview in place (from the cache: it stands for the thumbnail too), and the
  // original considered.
  function shown(path, cached = false) {
    flags.fading = false
    flags.loading = false
    c.paint()
    if (cached) c.mark('thumb', path)
    c.mark('preview', path)
    orig.considerOriginal()
    orig.startOriginalTimer(path)
  }
  async function showPreview(path, stale) {
    const url = await asked.requestPreview(path, false)
    if (stale()) return
    if (!url) {
      flags.loading = false
      flags.error = true
      return
    }
    let img
    try {
      img = await decode(url, targetPx())
    } catch {
      if (stale()) return
      flags.loading = false
      if (!s.drawable || s.drawablePath !== path) flags.error = true
      return
    }
    if (stale()) {
      if (!cache.has(path)) release(img)
      return
    }
    drawn.setDrawable(img, path, true)
    cache.insert(path, img)
    shown(path)
  }
  async function load(path) {
    if (!path || run.disposed) return
    c.mark('open', path)
    const token = ++s.token
    const stale = () => token !== s.token || run.disposed
    flags.loading = true
    flags.error = false
    drawn.dropOriginal()
    orig.cancelTimers()
    asked.purgeCheck(path)
    const thumb = c.thumbUrl(path)
    if (!s.drawable && !thumb) flags.fading = true
    const hit = cache.get(path)
    if (hit !== undefined) {
      drawn.setDrawable(hit, path, true)
      shown(path, true)
      return
    }
    if (thumb && (await showThumb(c, drawn, path, thumb, stale))) return
    if (!(await flip.settle(stale))) {
      c.onAbort()
      return
    }
    await showPreview(path, stale)
  }
  return load
}

export function createDisplayPipeline(deps) {
  const c = withDefaults(deps)
  c.s = { drawable: null, drawablePath: '', drawableCached: false, original: null, token: 0, originalLoading: false }
  c.run = { originalTimer: null, preloading: false, disposed: false }
  c.cache = createBitmapCache({ isDrawable: (b) => b === c.s.drawable, release: c.release })
  c.flip = createFlipClock(c.now)
  const drawn = drawing(c)
  const asked = previews(c)
  const orig = originals(c, asked)
  function dispose() {
    c.run.disposed = true
    orig.cancelTimers()
    if (c.s.drawable && !c.s.drawableCached) c.release(c.s.drawable)
    c.s.drawable = null
    drawn.dropOriginal()
    c.cache.clear()
    asked.clear()
  }
  return {
    load: loading(c, drawn, asked, orig),
    navigated: () => c.flip.navigated(),
    preloadNeighbours: asked.preloadNeighbours,
    preloadOne: asked.preloadOne,
    considerOriginal: orig.considerOriginal,
    purgeCheck: asked.purgeCheck,
    source: drawn.source,
    forgetDrawableUnless: drawn.forgetDrawableUnless,
    forgetDrawable: drawn.forgetDrawable,
    cancelTimers: orig.cancelTimers,
    setMemoryLevel: (level) => c.cache.setMemoryLevel(level),
    dispose,
    cache: c.cache,
    state: c.s,
  }
}
