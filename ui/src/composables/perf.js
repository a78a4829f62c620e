// Developer measurements behind the performance overlay: film-strip frame rate per scroll
// burst, the viewer's first-paint times, and how often fast flipping abandons a load.
// Measuring is on with ?perf=1 or the local-storage key qm_perf = "1".
import { ref, reactive } from 'vue'
import { readText, writeText } from '../lib/storage.js'

const BURST_IDLE_MS = 180

function initiallyOn() {
  try {
    if (new URLSearchParams(globalThis.location?.search || '').get('perf') === '1') return true
  } catch {
    /* no address */
  }
  return readText('qm_perf') === '1'
}

export const perfEnabled = ref(initiallyOn())

function freshFilm() {
  return { lastFps: 0, avgFps: 0, minFps: 999, maxFps: 0, samples: 0, scrolling: false }
}
function freshViewer() {
  return { openToThumb: 0, openToPreview: 0, thumbToPreview: 0, previewToOrig: 0, lastPath: '' }
}
const film = reactive(freshFilm())
const viewer = reactive(freshViewer())
const flip = reactive({ navs: 0, aborts: 0 })
let marks = { path: '', open: 0, thumb: 0, preview: 0, orig: 0 }
let burst = null
let fpsSum = 0

const now = () => globalThis.performance?.now?.() ?? Date.now()
const raf = (fn) => (globalThis.requestAnimationFrame ? globalThis.requestAnimationFrame(fn) : setTimeout(fn, 16))

/** One scroll event of the viewer's film strip. */
export function markFilmstripScroll(at = now()) {
  if (!burst) {
    burst = { start: at, last: at, frames: 0, timer: null }
    film.scrolling = true
    const b = burst
    const count = () => {
      if (burst !== b) return
      b.frames += 1
      raf(count)
    }
    raf(count)
  }
  burst.last = at
  clearTimeout(burst.timer)
  const b = burst
  b.timer = setTimeout(() => endBurst(b), BURST_IDLE_MS)
}

function endBurst(b) {
  if (burst !== b) return
  burst = null
  film.scrolling = false
  const secs = (b.last - b.start) / 1000
  if (secs <= 0) return
  const fps = Math.round(b.frames / secs)
  film.lastFps = fps
  film.samples += 1
  fpsSum += fps
  film.avgFps = Math.round(fpsSum / film.samples)
  film.minFps = Math.min(film.minFps, fps)
  film.maxFps = Math.max(film.maxFps, fps)
  console.info('[PERF] filmstrip', film.lastFps, film.avgFps, film.minFps, film.maxFps)
}

/** A viewer milestone ("open", "thumb", "preview", "orig") for a photo. */
export function markViewer(kind, path, at = now()) {
  if (kind === 'open') {
    marks = { path, open: at, thumb: 0, preview: 0, orig: 0 }
    viewer.lastPath = path
    return
  }
  if (path !== marks.path) return
  marks[kind] = at
  const d = (a, b) => (a && b ? Math.round(b - a) : 0)
  if (kind === 'preview') {
    viewer.openToThumb = d(marks.open, marks.thumb)
    viewer.thumbToPreview = d(marks.thumb, marks.preview)
    viewer.openToPreview = d(marks.open, marks.preview)
    console.info('[PERF] viewer', viewer.openToThumb, viewer.thumbToPreview, viewer.openToPreview)
  } else if (kind === 'orig') {
    viewer.previewToOrig = d(marks.preview, marks.orig)
    console.info('[PERF] viewer', viewer.previewToOrig)
  }
}

export function recordNavigation() {
  flip.navs += 1
}
export function recordAbort() {
  flip.aborts += 1
}

export function perfReport() {
  return {
    filmstripFps: { ...film },
    viewerFirstPaintMs: { ...viewer },
    flipAbort: { navs: flip.navs, aborts: flip.aborts, ratePct: flip.navs > 0 ? Math.round((flip.aborts / flip.navs) * 100) : 0 },
  }
}

export function resetPerf() {
  Object.assign(film, freshFilm())
  Object.assign(viewer, freshViewer())
  flip.navs = flip.aborts = 0
  fpsSum = 0
  burst = null
  marks = { path: '', open: 0, thumb: 0, preview: 0, orig: 0 }
}

export const perfApi = {
  enable() {
    perfEnabled.value = true
    writeText('qm_perf', '1')
    console.info('[PERF] enabled — 重载后浮层出现；或刷新本页。')
  },
  disable() {
    perfEnabled.value = false
    try {
      globalThis.localStorage?.removeItem('qm_perf')
    } catch {
      /* ignored */
    }
    console.info('[PERF] disabled')
  },
  reset() {
    resetPerf()
    console.info('[PERF] reset')
  },
  report: perfReport,
}

if (globalThis.window) globalThis.window.__perf = perfApi
