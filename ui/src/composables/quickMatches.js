// Quick file-name matches while typing: every image path under the library folders, loaded
// once on the first focus of the search box, searched as a substring (any case). Only six
// matches are built per keystroke; the others are counted. Lists over 120,000 paths are not
// held (a linear scan per keystroke would stall typing), and a failed load gives no matches.
import { ref } from 'vue'
import { commands as defaultCommands } from '../ipc/commands.js'

export const QUICK_MATCH_MAX_PATHS = 120000
export const QUICK_MATCHES_SHOWN = 6

/** A path as {path, name, dir}: the part after the last "/" or "\", and the part before it. */
export function splitPath(path) {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return { path, name: i >= 0 ? path.slice(i + 1) : path, dir: i >= 0 ? path.slice(0, i) : '' }
}

export function createQuickMatches({ commands = defaultCommands } = {}) {
  let paths = null
  let lower = []
  let loading = null
  const matches = ref([])
  const total = ref(0)
  // The query the shown matches were made for: picking one uses it even when the box changed.
  let matchedQuery = ''

  function load() {
    if (paths) return Promise.resolve()
    if (!loading) {
      loading = commands
        .getAllImagePaths()
        .then((list) => (Array.isArray(list) && list.length <= QUICK_MATCH_MAX_PATHS ? list.filter((p) => typeof p === 'string') : []))
        .catch(() => [])
        .then((list) => {
          paths = list
          lower = list.map((p) => p.toLowerCase())
        })
    }
    return loading
  }

  function clear() {
    matches.value = []
    total.value = 0
    matchedQuery = ''
  }

  /** The matches for a query that passed the auto-search checks. */
  function update(query) {
    const q = String(query || '').trim().toLowerCase()
    if (q.length < 2 || !paths) return clear()
    const shown = []
    let n = 0
    for (let i = 0; i < lower.length; i++) {
      if (!lower[i].includes(q)) continue
      n++
      if (shown.length < QUICK_MATCHES_SHOWN) shown.push(splitPath(paths[i]))
    }
    matches.value = shown
    total.value = n
    matchedQuery = q
  }

  /**
   * What picking `path` shows: {list} of every path holding the matched query (else the box's
   * query), or {folder} when there is no list to search or nothing holds the query.
   */
  function pick(path, boxQuery) {
    const q = (matchedQuery || String(boxQuery || '').trim()).toLowerCase()
    if (!paths || !paths.length || q.length < 2) return { folder: path }
    const list = []
    for (let i = 0; i < lower.length; i++) if (lower[i].includes(q)) list.push(paths[i])
    return list.length ? { list } : { folder: path }
  }

  return { matches, total, load, update, pick, clear }
}
