// The viewer's stage: how the drawable is painted on the canvas (fitted, turned, zoomed and
// panned) and the zoom and pan the wheel, the keys, a double-click, two fingers and a drag give.
// The drawn source comes from the display pipeline (`source`); zooming in lets it consider the
// original (`considerOriginal`).
import { ref, reactive } from 'vue'
import { shownScale, pinchZoom } from './viewerZoom.js'

const clampZoom = (z) => Math.min(5, Math.max(0.5, z))
const dpr = () => window.devicePixelRatio || 1
const sizeOf = (src) => ({ width: src.width || src.naturalWidth, height: src.height || src.naturalHeight })
const touchDistance = (t) => Math.hypot(t[0].clientX - t[1].clientX, t[0].clientY - t[1].clientY)

// The painting: one frame at a time, the source fitted to the canvas by its turned size.
function createPainter({ canvas, source, forgetDrawable, rotation, zoom, pan, drawn }) {
  function fitScale(w, h) {
    const c = canvas.value
    if (!c || !w || !h) return 1
    return Math.min(c.clientWidth / w, c.clientHeight / h)
  }
  let frame = 0
  function schedulePaint() {
    if (frame) return
    frame = requestAnimationFrame(() => {
      frame = 0
      paint()
    })
  }
  function paint() {
    const c = canvas.value
    if (!c) return
    const cw = c.clientWidth
    const ch = c.clientHeight
    if (cw < 2 || ch < 2) return schedulePaint()
    const r = dpr()
    c.width = Math.round(cw * r)
    c.height = Math.round(ch * r)
    const ctx = c.getContext('2d')
    if (!ctx) return
    ctx.setTransform(1, 0, 0, 1, 0, 0)
    ctx.clearRect(0, 0, c.width, c.height)
    const src = source()
    if (!src) return
    const { width: w, height: h } = sizeOf(src)
    // A photo turned a quarter is fitted by its turned size, so all of it stays on screen.
    const quarter = rotation() % 180 !== 0
    const s = (quarter ? fitScale(h, w) : fitScale(w, h)) * zoom.value
    // The drawn source's size, for tests and the developer tools.
    c.dataset.sourceWidth = String(w)
    drawn()
    try {
      ctx.scale(r, r)
      ctx.translate(cw / 2 + pan.x, ch / 2 + pan.y)
      ctx.rotate((rotation() * Math.PI) / 180)
      ctx.imageSmoothingEnabled = true
      ctx.imageSmoothingQuality = 'high'
      ctx.drawImage(src, (-w * s) / 2, (-h * s) / 2, w * s, h * s)
    } catch {
      console.warn('[Viewer] drawImage failed, retry without source')
      forgetDrawable()
    }
  }
  return { fitScale, schedulePaint, dispose: () => frame && cancelAnimationFrame(frame) }
}

// The pointer's and the fingers' zoom and pan. A double-click counts only when both of its
// presses landed on the photo: the second press of the double-click on a card that opened the
// viewer lands here and must not zoom.
function createPointer({ zoom, pan, setZoom, zoomBy, resetZoom, schedulePaint }) {
  let presses = 0
  let pinch = null
  let drag = null
  const pointer = {
    wheel: (e) => zoomBy(e.deltaY > 0 ? -0.1 : 0.1),
    dblclick() {
      const ours = presses >= 2
      presses = 0
      if (!ours) return
      if (zoom.value > 1.5) resetZoom()
      else setZoom(2)
    },
    pointerdown(e) {
      presses += 1
      drag = { x: e.clientX, y: e.clientY }
    },
    pointermove(e) {
      if (!drag) return
      pan.x += e.clientX - drag.x
      pan.y += e.clientY - drag.y
      drag = { x: e.clientX, y: e.clientY }
      schedulePaint()
    },
    pointerup: () => (drag = null),
    pointerleave: () => (drag = null),
    touchstart(e) {
      if (e.touches?.length !== 2) return
      drag = null
      pinch = { distance: touchDistance(e.touches), zoom: zoom.value }
    },
    touchmove(e) {
      if (!pinch || e.touches?.length !== 2) return
      e.preventDefault?.()
      setZoom(pinchZoom(pinch.zoom, pinch.distance, touchDistance(e.touches)))
    },
    touchend(e) {
      if (!e.touches || e.touches.length < 2) pinch = null
    },
  }
  pointer.touchcancel = pointer.touchend
  return { pointer, opened: () => (presses = 0) }
}

/**
 * `canvas` is the canvas ref; `source()` the image to draw (or none), `forgetDrawable()` drops
 * one that cannot be drawn; `rotation()` the photo's turn in degrees; `photo()` its row (width,
 * height).
 */
export function createViewerStage({ canvas, source, forgetDrawable, considerOriginal, rotation, photo }) {
  const zoom = ref(1)
  const pan = reactive({ x: 0, y: 0 })
  // The scale the photo is drawn at against its own pixels, as the zoom label shows it.
  const scale = ref(1)
  const painter = createPainter({ canvas, source, forgetDrawable, rotation, zoom, pan, drawn: () => updateScale() })
  const { fitScale, schedulePaint } = painter

  function enlarged({ w, h }) {
    const longest = Math.max(w, h)
    return longest > 0 && longest * fitScale(w, h) * zoom.value * dpr() > longest * 1.05
  }
  function updateScale() {
    const c = canvas.value
    const src = source()
    const row = photo()
    scale.value = shownScale({
      canvas: c ? { width: c.clientWidth, height: c.clientHeight } : null,
      photo: { width: Number(row?.width) || 0, height: Number(row?.height) || 0 },
      source: src ? sizeOf(src) : null,
      quarterTurn: rotation() % 180 !== 0,
      zoom: zoom.value,
    })
  }
  function setZoom(z) {
    const before = zoom.value
    zoom.value = clampZoom(z)
    if (zoom.value > before) considerOriginal()
    updateScale()
    schedulePaint()
  }
  const zoomBy = (step) => setZoom(Math.round((zoom.value + step) * 100) / 100)
  function resetZoom() {
    zoom.value = 1
    pan.x = 0
    pan.y = 0
    updateScale()
    schedulePaint()
  }
  const { pointer, opened } = createPointer({ zoom, pan, setZoom, zoomBy, resetZoom, schedulePaint })

  return { zoom, pan, scale, enlarged, schedulePaint, updateScale, setZoom, zoomBy, resetZoom, pointer, opened, dispose: painter.dispose }
}
