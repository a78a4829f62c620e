// How many columns a results grid declares: `repeat(auto-fill, minmax(min, 1fr))` in a box of
// the given width. The computed track list cannot tell this once cards are placed in explicit
// columns: placed beyond the last declared one, they add implicit tracks of width 0 that the
// browser lists too, and a larger thumbnail size would keep the old, higher count.
export function autoFillColumns(width, minTrack, gap = 0) {
  if (!(width > 0) || !(minTrack > 0)) return 1
  return Math.max(1, Math.floor((width + gap) / (minTrack + gap)))
}
