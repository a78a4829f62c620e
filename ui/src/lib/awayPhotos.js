// Photos whose file is away: those under a source folder the back end says cannot be reached
// (an unplugged drive, a folder moved away), and single photos the back end found away (a file
// gone). The page asks nothing of such a photo: a scroll or a walk through the viewer over an
// unplugged library would otherwise send one failing request per photo and per question. A
// photo under an away folder is asked again once the folder is back; a single photo after
// AWAY_RECHECK_MS, since the drive may be back by then.
export const AWAY_RECHECK_MS = 60000
// Past this many, the entries whose wait is over are let go first.
const PRUNE_ABOVE = 20000

const withSlash = (dir) => (String(dir).endsWith('/') ? String(dir) : `${dir}/`)

/** The one of `folders` (folder texts as the back end keeps them) that `path` lies below, or ''. */
export function folderHolding(path, folders) {
  if (!path || !folders?.length) return ''
  const p = String(path)
  return folders.find((d) => d && p.startsWith(withSlash(d))) || ''
}

/** Whether `path` lies below one of `folders`. */
export const underFolders = (path, folders) => folderHolding(path, folders) !== ''

export function createAwayPhotos(now = () => Date.now()) {
  const since = new Map() // path → when it was found away
  let folders = []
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
    /**
     * The source folders that cannot be reached now (the whole list, replacing the last). A folder
     * that is back lets its photos found away be asked again at once: one asked while it went
     * (an answer of "not found" just before the window heard) is there again too.
     */
    setFolders(dirs) {
      const next = Array.isArray(dirs) ? dirs.filter((d) => typeof d === 'string' && d) : []
      const back = folders.filter((d) => !next.includes(d))
      if (back.length) for (const path of since.keys()) if (underFolders(path, back)) since.delete(path)
      folders = next
    },
    /** Whether `path` lies under a source folder that cannot be reached now. */
    inAwayFolder(path) {
      return underFolders(path, folders)
    },
    /** Whether `path` is under an away folder, or was found away within the last AWAY_RECHECK_MS. */
    has(path) {
      if (underFolders(path, folders)) return true
      const at = since.get(path)
      if (at === undefined) return false
      if (now() - at < AWAY_RECHECK_MS) return true
      since.delete(path)
      return false
    },
    /** Lets every single photo be asked again (the sources changed). */
    forget() {
      since.clear()
    },
  }
}
