// The source folders' status records as the library store reads them: the records of a sources
// answer or event, the folders without a record, those of them the library holds photos of (as
// get_dir_stats counts them), the statuses the views show and the folders that are away. Plain
// functions.
import { folderName } from '../composables/format.js'
import { underFolders } from './awayPhotos.js'

/** The records of a sync_get_sources answer or a sources' change event; null when it holds none. */
export function sourceRecords(payload) {
  const sources = payload?.sources
  return !sources || typeof sources !== 'object' || Array.isArray(sources) ? null : sources
}

/** The folders of the settings without a status record. */
export const unrecordedFolders = (folders, statuses) => folders.filter((d) => !(statuses || {})[d])

/** The folders of a get_dir_stats answer that hold photos. */
export const heldFolders = (stats) => new Set((Array.isArray(stats) ? stats : []).filter((s) => s?.dir && Number(s.count) > 0).map((s) => s.dir))

/** The statuses as the views show them: the records, and "done" for an unrecorded folder the library holds. */
export function shownStatuses(statuses, held) {
  const out = { ...(statuses || {}) }
  for (const d of held) if (!out[d]) out[d] = { status: 'done' }
  return out
}

/** The folders whose record says they cannot be reached now (a drive unplugged, a folder moved away). */
export const awayFolders = (statuses) =>
  Object.entries(statuses || {})
    .filter(([, s]) => s?.reachable === false)
    .map(([d]) => d)

/** The folders of `folders` that cannot be reached: those of `away` (the records' away folders) and those below one. */
export const awayAmong = (folders, away) => (folders || []).filter((d) => (away || []).includes(d) || underFolders(d, away))

/**
 * What a list says of the source folders that cannot be reached: { n, names } (their folder
 * names, joined), or null when every folder of `folders` is there.
 */
export function awayNote(folders, away) {
  const list = awayAmong(folders, away)
  return list.length ? { n: list.length, names: list.map(folderName).join(', ') } : null
}
