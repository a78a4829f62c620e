// pageScroll: where PageUp and PageDown take the results' scroller. One press glides 0.9 of the
// visible height. A held key repeats faster than a glide ends, and a glide begun anew from where
// the last one had got to moves a fraction of a screen: each press goes on from the previous
// press's goal while that glide is under way, and a repeat jumps there at once.

export const PAGE_FRACTION = 0.9
// How long a press's goal stands for the next press: a glide takes a few hundred ms.
export const GOAL_MS = 700

/**
 * The scroll a press asks for: {top, behavior}. `goal` is the previous press's {top, at, dir}
 * or null; `at` the press's time in ms.
 */
export function pageScroll({ key, repeat = false, scrollTop, viewHeight, scrollHeight, goal = null, at = 0 }) {
  const dir = key === 'PageDown' ? 1 : -1
  const max = Math.max(0, scrollHeight - viewHeight)
  const under = goal && goal.dir === dir && at - goal.at < GOAL_MS && (goal.top - scrollTop) * dir > 0
  const from = under ? goal.top : scrollTop
  const top = Math.round(Math.min(max, Math.max(0, from + dir * viewHeight * PAGE_FRACTION)))
  return { top, behavior: repeat ? 'instant' : 'smooth', dir }
}

/** Scrolls `scroller` for a PageUp or PageDown key event; answers the press's goal, the next `goal`. */
export function pageKey(scroller, e, goal, at = performance.now()) {
  const to = pageScroll({ key: e.key, repeat: e.repeat, scrollTop: scroller.scrollTop, viewHeight: scroller.clientHeight, scrollHeight: scroller.scrollHeight, goal, at })
  scroller.scrollTo?.({ top: to.top, behavior: to.behavior })
  return { top: to.top, at, dir: to.dir }
}
