// Automatic tags beside the user's own. Generating runs `auto_tag`, adds each proposed name to
// its photo where missing and remembers, in browser storage, exactly the (photo, name) pairs it
// added; regenerating takes off only those pairs, so a tag the photo held before (the user's)
// stays. The stored results shown at start-up are a display layer: they are merged into what
// the UI shows, never into what it saves.
import { readObject, writeJson } from '../lib/storage.js'

export const ADDED_PAIRS_KEY = 'photo_auto_tag_pairs'

function names(list) {
  return Array.isArray(list) ? list.map((t) => t?.name).filter((n) => typeof n === 'string' && n) : []
}

// tags: path -> names (the saved set). Returns a new map and the pairs it added.
export function addResultTags(tags, results) {
  const out = { ...tags }
  const added = {}
  for (const [path, list] of Object.entries(results || {})) {
    for (const name of names(list)) {
      const have = out[path] || []
      if (have.includes(name)) continue
      out[path] = [...have, name]
      ;(added[path] ||= []).push(name)
    }
  }
  return { tags: out, added }
}

// Takes off the recorded pairs only; emptied lists go.
export function removeAddedPairs(tags, added) {
  const out = { ...tags }
  for (const [path, list] of Object.entries(added || {})) {
    if (!out[path]) continue
    const left = out[path].filter((n) => !list.includes(n))
    if (left.length) out[path] = left
    else delete out[path]
  }
  return out
}

// What the UI shows: the saved tags with the stored results' names added where missing.
export function displayTags(tags, results) {
  return addResultTags(tags, results).tags
}

export function resultNames(results) {
  const seen = new Set()
  for (const list of Object.values(results || {})) for (const n of names(list)) seen.add(n)
  return [...seen]
}

// A pair the user touched by hand (added again, removed) is the user's from then on: the next
// generation must not take it.
export function forgetAddedPair(path, name) {
  forgetAddedPairs([path], name)
}

// The same for one name on many photos, with one read and at most one write of the record
// (it can be large after a run over the whole library).
export function forgetAddedPairs(paths, name) {
  const added = readObject(ADDED_PAIRS_KEY)
  if (!added) return
  let changed = false
  for (const path of paths) {
    if (!Array.isArray(added[path]) || !added[path].includes(name)) continue
    changed = true
    const left = added[path].filter((n) => n !== name)
    if (left.length) added[path] = left
    else delete added[path]
  }
  if (changed) writeJson(ADDED_PAIRS_KEY, added)
}

export function forgetAddedName(name) {
  const added = readObject(ADDED_PAIRS_KEY)
  if (!added) return
  let changed = false
  for (const path of Object.keys(added)) {
    if (!Array.isArray(added[path]) || !added[path].includes(name)) continue
    changed = true
    const left = added[path].filter((n) => n !== name)
    if (left.length) added[path] = left
    else delete added[path]
  }
  if (changed) writeJson(ADDED_PAIRS_KEY, added)
}

// One generation: undo the last run's additions, save, run the tagger, add and record its names,
// save. The tags are read through `getTags` at each step, so a hand edit made while the tagger
// runs is kept. `save(tags, added)` persists the map it is given; `added` (path -> names) are
// the pairs the run added, to be stored as automatic.
export async function generateAutoTags({ invoke, getTags, setTags, save, topK = 5, threshold = 0.27 }) {
  const before = readObject(ADDED_PAIRS_KEY) || {}
  setTags(removeAddedPairs(getTags(), before))
  writeJson(ADDED_PAIRS_KEY, {})
  await save(getTags())
  const results = await invoke('auto_tag', { topK, threshold })
  const { tags, added } = addResultTags(getTags(), results)
  writeJson(ADDED_PAIRS_KEY, added)
  setTags(tags)
  await save(getTags(), added)
  return { tags, results, names: resultNames(results), photos: Object.keys(results || {}).length }
}
