// The viewer's zoom beside the drawing: the scale a photo is shown at against its own pixels
// (the zoom itself is relative to the fitted size, and what is drawn may be a smaller preview),
// and the pinch.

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
