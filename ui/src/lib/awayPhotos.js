// Photos whose file the back end found away (an unplugged drive, a file gone). Once told, the
// page asks nothing more of such a photo for a while: a scroll or a walk through the viewer over
// an unplugged library would otherwise send one failing request per photo and per question. A
// photo is asked again after AWAY_RECHECK_MS, since the drive may be back by then.
export const AWAY_RECHECK_MS = 60000
// Past this many, the entries whose wait is over are let go first.
const PRUNE_ABOVE = 20000

export function createAwayPhotos(now = () => Date.now()) {
  const since = new Map() // path → when it was found away
  function prune() {
    const t = now()
    for (const [path, at] of since) if (t - at >= AWAY_RECHECK_MS) since.delete(path)
  }
  return {
    /** Notes that `path`'s file is away. */
    mark(path) {
      if (!path) return
      since.delete(path)
      since.set(path, now())
      if (since.size > PRUNE_ABOVE) prune()
    },
    /** Whether `path` was found away within the last AWAY_RECHECK_MS. */
    has(path) {
      const at = since.get(path)
      if (at === undefined) return false
      if (now() - at < AWAY_RECHECK_MS) return true
      since.delete(path)
      return false
    },
    /** Lets every photo be asked again (the sources changed). */
    forget() {
      since.clear()
    },
  }
}
