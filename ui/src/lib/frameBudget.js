// frameBudget: work that can wait a frame, run a few milliseconds at a time. A batch of BlurHash
// codes arriving for every card of the window would decode them all in one task, long enough to
// drop frames of a scroll under way: the first jobs of a frame run at once, the rest in the
// next frames, in the order they came, each frame's share kept under the budget (one job at
// least, so a slow one cannot stall the queue).

const FRAME_MS = 16

/**
 * `run(job)` runs the job now while this frame's share is not spent, else queues it; it answers
 * a function that drops the job if it has not run yet. `now` and `nextFrame` are the clock and
 * the frame scheduler (tests give their own).
 */
export function createFrameBudget({ budgetMs = 6, now = () => performance.now(), nextFrame = defaultNextFrame } = {}) {
  const queue = []
  let windowStart = -Infinity
  let spent = 0
  let scheduled = false

  function timed(job) {
    const t0 = now()
    try {
      job()
    } catch (e) {
      console.warn('[FrameBudget] job failed', e)
    }
    spent += now() - t0
  }
  function openWindow(t) {
    if (t - windowStart >= FRAME_MS) {
      windowStart = t
      spent = 0
    }
  }
  function drain() {
    scheduled = false
    windowStart = now()
    spent = 0
    do timed(queue.shift())
    while (queue.length > 0 && spent < budgetMs)
    if (queue.length > 0) schedule()
  }
  function schedule() {
    if (scheduled) return
    scheduled = true
    nextFrame(drain)
  }
  function run(job) {
    openWindow(now())
    if (queue.length === 0 && spent < budgetMs) {
      timed(job)
      return () => {}
    }
    queue.push(job)
    schedule()
    return () => {
      const i = queue.indexOf(job)
      if (i >= 0) queue.splice(i, 1)
    }
  }
  return { run, pending: () => queue.length }
}

function defaultNextFrame(fn) {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(fn)
  else setTimeout(fn, FRAME_MS)
}
