/** Keeps a menu of w × h at (x, y) 8 px inside a window of W × H. */
export function placeMenu(x, y, w, h, W, H, margin = 8) {
  let nx = x
  let ny = y
  if (nx + w > W - margin) nx = W - w - margin
  if (nx < margin) nx = margin
  if (ny + h > H - margin) ny = H - h - margin
  if (ny < margin) ny = margin
  return { x: nx, y: ny }
}
