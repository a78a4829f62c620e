// While the user flips fast, the preview of a photo is asked for only once they pause: a load
// that follows a navigation less than 400 ms after the one before waits until 400 ms have passed
// since the latest navigation or 220 ms since the wait began, and gives up when a newer load starts.
export const FLIP_GAP_MS = 400
export const FLIP_MAX_WAIT_MS = 220
export const FLIP_POLL_MS = 50

export function createFlipClock(now = () => performance.now()) {
  const times = [] // the last two navigation times
  return {
    navigated() {
      times.push(now())
      if (times.length > 2) times.shift()
    },
    flipping() {
      return times.length === 2 && times[1] - times[0] < FLIP_GAP_MS
    },
    /** Resolves true when the caller may go on, false when `stale()` turned true meanwhile. */
    async settle(stale) {
      if (!this.flipping()) return !stale()
      const began = now()
      for (;;) {
        if (stale()) return false
        const t = now()
        if (t - times[times.length - 1] >= FLIP_GAP_MS || t - began >= FLIP_MAX_WAIT_MS) return true
        await new Promise((r) => setTimeout(r, FLIP_POLL_MS))
      }
    },
  }
}
