// The viewer's zoom beside the drawing: the scale a photo is shown at against its own pixels
// (the zoom itself is relative to the fitted size, and what is drawn may be a smaller preview),
// the pinch, and the double-click on a card that opens the viewer zoomed.

const ZOOM_MIN = 0.5
const ZOOM_MAX = 5

/**
 * Shown size ÷ the photo's size. `photo` holds the photo's own width and height (0 when not
 * known: the drawn source stands in); `source` the drawn image's. The longest sides are compared,
 * so a photo whose stored size is not yet turned by its EXIF orientation reads the same.
 */
export function shownScale({ canvas, photo, source, quarterTurn = false, zoom }) {
  const src = source && source.width > 0 && source.height > 0 ? source : photo
  if (!canvas || !(canvas.width > 0 && canvas.height > 0) || !src || !(src.width > 0 && src.height > 0)) return zoom
  const [w, h] = quarterTurn ? [src.height, src.width] : [src.width, src.height]
  const fit = Math.min(canvas.width / w, canvas.height / h)
  const drawnLongest = Math.max(src.width, src.height) * fit * zoom
  const own = photo && photo.width > 0 && photo.height > 0 ? Math.max(photo.width, photo.height) : Math.max(src.width, src.height)
  return drawnLongest / own
}

/** The zoom of two fingers that started `startDistance` apart at `startZoom`. */
export function pinchZoom(startZoom, startDistance, distance) {
  if (!(startDistance > 0) || !(distance > 0)) return startZoom
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, (startZoom * distance) / startDistance))
}

// A double-click on a card is noted for the viewer that its first click opened: that viewer
// may not be drawn yet when the second click lands, so it asks when it opens.
const CARD_DOUBLE_CLICK_MS = 1500
let lastCardDoubleClick = null
const listeners = new Set()

export function cardDoubleClicked(path, now = performance.now()) {
  lastCardDoubleClick = { path, at: now }
  for (const fn of listeners) fn(path)
}
/** Whether `path`'s card was double-clicked a moment ago; the note is used up. */
export function takeCardDoubleClick(path, now = performance.now()) {
  const last = lastCardDoubleClick
  if (!last || last.path !== path || now - last.at > CARD_DOUBLE_CLICK_MS) return false
  lastCardDoubleClick = null
  return true
}
export function onCardDoubleClick(fn) {
  listeners.add(fn)
  return () => listeners.delete(fn)
}
