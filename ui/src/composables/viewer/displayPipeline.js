// How the viewer gets a photo on screen fast and then sharp: the grid thumbnail first, then the
// display preview at screen size, then the original on zoom or after 3 s of rest on a web format.
// Every await checks the navigation token, so an answer for a photo the user flipped past is
// released and never painted. Decoded previews stay in a bitmap cache; neighbours are preloaded.
import { assetUrl } from '../../ipc/ipc.js'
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

export function createDisplayPipeline(deps) {
  const {
    cmd,
    decode = decodeImage,
    release = releaseBitmap,
    paint = () => {},
    currentPath,
    thumbUrl = () => '',
    targetPx = () => 2560,
    flags, // reactive { loading, error, fading }
    onPurged = () => {},
    mark = () => {},
    onAbort = () => {},
    slideshowActive = () => false,
    enlarged = () => false, // would the drawable be enlarged on screen by more than 5 %
    zoom = () => 1,
    now,
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (t) => clearTimeout(t),
  } = deps

  const s = { drawable: null, drawablePath: '', drawableCached: false, original: null, token: 0, originalLoading: false }
  const cache = createBitmapCache({ isDrawable: (b) => b === s.drawable, release })
  const requests = new Map() // path → { background, promise }
  const purging = new Set()
  const flip = createFlipClock(now)
  let originalTimer = null
  let preloading = false
  let disposed = false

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

  function requestPreview(path, background) {
    const old = requests.get(path)
    if (old && (!old.background || background)) return old.promise
    const entry = { background }
    entry.promise = Promise.resolve()
      .then(() => cmd.getPreviewImage(path, background, targetPx()))
      .then((r) => (r && r.path ? assetUrl(r.path) : null))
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
      if (r && r.status === 'purged' && !disposed) onPurged(path)
    } catch (e) {
      console.warn('[Viewer] purge_missing_photo failed:', e)
    } finally {
      purging.delete(path)
    }
  }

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
      if (token !== s.token || currentPath() !== path || s.original || disposed) {
        release(img)
        return
      }
      s.original = img
      mark('orig', path)
      paint()
    } catch {
      // An original the web view cannot decode (HEIF, TIFF, RAW) keeps the preview on screen.
      if (currentPath() === path) purgeCheck(path)
    } finally {
      s.originalLoading = false
    }
  }

  function startOriginalTimer(path) {
    clearTimer(originalTimer)
    originalTimer = null
    if (slideshowActive()) return
    originalTimer = setTimer(() => {
      originalTimer = null
      if (currentPath() === path && !s.original && !s.originalLoading && isWebFormat(path)) loadOriginal(path)
    }, ORIGINAL_DELAY_MS)
  }

  async function load(path) {
    if (!path || disposed) return
    mark('open', path)
    const token = ++s.token
    const stale = () => token !== s.token || disposed
    flags.loading = true
    flags.error = false
    dropOriginal()
    clearTimer(originalTimer)
    originalTimer = null
    purgeCheck(path)
    const thumb = thumbUrl(path)
    if (!s.drawable && !thumb) flags.fading = true

    const hit = cache.get(path)
    if (hit !== undefined) {
      setDrawable(hit, path, true)
      flags.fading = false
      flags.loading = false
      paint()
      mark('thumb', path)
      mark('preview', path)
      considerOriginal()
      startOriginalTimer(path)
      return
    }

    if (thumb) {
      try {
        const img = await decode(thumb, 0)
        if (stale()) {
          release(img)
          return
        }
        setDrawable(img, path, false)
        flags.fading = false
        paint()
        mark('thumb', path)
      } catch {
        /* the preview follows */
      }
    }

    if (!(await flip.settle(stale))) {
      onAbort()
      return
    }

    const url = await requestPreview(path, false)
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
    setDrawable(img, path, true)
    cache.insert(path, img)
    flags.fading = false
    flags.loading = false
    paint()
    mark('preview', path)
    considerOriginal()
    startOriginalTimer(path)
  }

  /** Neighbours ±1 in the foreground, then ±2 in the background, one after the other. */
  async function preloadNeighbours(list, index) {
    if (preloading || disposed) return
    preloading = true
    try {
      for (const [d, background] of [[1, false], [-1, false], [2, true], [-2, true]]) {
        const p = list[index + d]?.path
        if (p) await preloadOne(p, background)
      }
    } finally {
      preloading = false
    }
  }
  async function preloadOne(path, background = false) {
    if (!path || cache.has(path) || disposed) return
    try {
      const url = await requestPreview(path, background)
      if (!url || cache.has(path) || disposed) return
      cache.insert(path, await decode(url, targetPx()))
    } catch {
      /* a neighbour that fails is loaded again when shown */
    }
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

  function cancelTimers() {
    clearTimer(originalTimer)
    originalTimer = null
  }

  function dispose() {
    disposed = true
    cancelTimers()
    if (s.drawable && !s.drawableCached) release(s.drawable)
    s.drawable = null
    dropOriginal()
    cache.clear()
    requests.clear()
    purging.clear()
  }

  function forgetDrawable() {
    s.drawable = null
    s.drawablePath = ''
  }

  return {
    load,
    navigated: () => flip.navigated(),
    preloadNeighbours,
    preloadOne,
    considerOriginal,
    purgeCheck,
    source,
    forgetDrawableUnless,
    forgetDrawable,
    cancelTimers,
    setMemoryLevel: (level) => cache.setMemoryLevel(level),
    dispose,
    cache,
    state: s,
  }
}
