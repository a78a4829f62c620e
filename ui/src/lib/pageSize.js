// How many results a first page asks for: enough cards to fill the window twice over at the
// grid's thumbnail size, between 100 and 600.
import { getThumbMinPx } from './thumbSize.js'

export function computePageSize({ width = 1280, height = 800, sidebarHidden = false, cell = getThumbMinPx() } = {}) {
  const allowance = sidebarHidden || width < 900 ? 0 : 264
  const w = Math.max(360, width - allowance)
  const h = Math.max(360, height - 132)
  const cols = Math.max(2, Math.floor(w / cell))
  const rows = Math.max(2, Math.ceil(h / (cell + 12)))
  return Math.min(600, Math.max(100, cols * (rows + 2)))
}
