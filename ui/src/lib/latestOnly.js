// Saves of a whole state (the albums list, the tag map, the favourites) through one command.
// Two such saves in flight may be answered in either order, and the older state would win. So
// one save runs at a time; the requests made meanwhile become one more save, shared by all of
// them, which starts the moment the running one settles (answered or failed) and reads the
// state then: the newest state is always the last one sent.
//
// `send()` reads the state itself and answers a promise; each request answers the outcome of
// the save that carries it. `save.settled()` answers once no save is running or queued;
// `save.busy()` says whether one is.
// `save.exclusive(task)` runs a writer from outside the store (a backup restore) in the same
// line: after the saves asked before it, before those asked while it runs (which then read the
// state it left); it answers the task's own outcome.
//
// With `report`, each failed save is handed to it once, however many requests it carried, and
// the requests answer whether their save landed: the caller only says "done" on true.
export function latestOnly(send, { report = null } = {}) {
  let inFlight = null
  // What waits for the running one, in order: { task, promise, resolve }; task null is a save,
  // shared by every request made while it is the last in line.
  const waiting = []
  function start(task) {
    // A send that throws before its first await fails like one that rejects.
    const sent = new Promise((resolve) => resolve(task ? task() : send()))
    const run = report && !task
      ? sent.then(
          () => true,
          (e) => {
            report(e)
            return false
          },
        )
      : sent
    inFlight = run
    run.then(settled, settled)
    return run
  }
  // The next one starts here and not in a later reaction, so no request can slip in between
  // and put a second save in flight beside it.
  function settled() {
    inFlight = null
    const next = waiting.shift()
    if (next) next.resolve(start(next.task))
  }
  function enqueue(task) {
    if (!inFlight) return start(task)
    const last = waiting.at(-1)
    if (!task && last && !last.task) return last.promise
    let resolve
    const promise = new Promise((r) => (resolve = r))
    waiting.push({ task, promise, resolve })
    return promise
  }
  const save = () => enqueue(null)
  save.exclusive = (task) => enqueue(task)
  // The next one starts in the running one's first reaction, before this wait's: after each
  // wake `inFlight` is already the next, or null when nothing is left. A failed save has
  // settled too; it is its caller's to report.
  /** A save is running or waiting: one sent before a change elsewhere may still land after it. */
  save.busy = () => !!inFlight
  save.settled = async () => {
    while (inFlight) await inFlight.catch(() => {})
  }
  return save
}

// A change's toast waits for its save: a refused save is the store's to report, and nothing may
// say the change was kept.
export function toastWhenSaved(saved, toast, message, type) {
  return saved.then((landed) => landed && toast(message, type))
}
