// seeThrough: photos that may hold transparent pixels, shown on a checkerboard. Thumbnails and
// previews are JPEGs that show transparent pixels over a light checkerboard drawn into them, so a
// light drawing on a clear ground (a logo, a sticker) stays visible. Where the original is small
// enough to decode for a card or the dock, it is shown instead, its clear parts over the theme's
// own checkerboard: sharper, dark in the dark theme, and right for thumbnails made before they
// carried the board (the cache keeps those until the photo changes or the cache is cleared).

const ALPHA_FORMATS = /\.(png|webp|gif|avif)$/i

// Pixels of an original shown in a card (a card is at most a few hundred pixels wide, and many
// are on screen) and in the dock (one at a time).
export const CARD_ORIGINAL_MAX_PX = 1024 * 1024
export const DOCK_ORIGINAL_MAX_PX = 8 * 1024 * 1024

/** Whether the photo's format can hold transparent pixels. */
export const mayBeTransparent = (path) => ALPHA_FORMATS.test(String(path || ''))

/** Whether `row` (path, width, height) is shown from its original, bounded to `maxPx` pixels. */
export function showsOriginal(row, maxPx) {
  if (!row || !mayBeTransparent(row.path)) return false
  const px = Number(row.width) * Number(row.height)
  return px > 0 && px <= maxPx
}
