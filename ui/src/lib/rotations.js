// Display rotations as stored: path to 90, 180 or 270 degrees, a photo without a turn absent.

/** Degrees to one of 0, 90, 180, 270 (a value that is no number counts as 0). */
export function normalizeRotation(deg) {
  const n = Number(deg)
  if (!Number.isFinite(n)) return 0
  return (((Math.round(n / 90) * 90) % 360) + 360) % 360
}

/** A stored object of turns as a Map, each normalised, the unturned left out. */
export function rotationMap(obj) {
  const out = new Map()
  for (const [path, deg] of Object.entries(obj || {})) {
    const v = normalizeRotation(deg)
    if (path && v !== 0) out.set(path, v)
  }
  return out
}
