// photoRow: the listing row of a photo for the inspector. A list built from bare paths (an album
// opened into the grid) holds rows without the photo's facts; the inspector then asks the
// library for the row once, so that it shows the date taken, camera and place as it does for
// any other listing. What the list's row holds (a rating just set) wins over the answer.
import { ref, watch } from 'vue'
import { commands } from '../../ipc/commands.js'

const KEPT = 500

/** A row that carries none of a listing's facts: only its path (and what was set on it since). */
export const isBareRow = (row) => !!row && row.width === undefined && row.height === undefined && row.datetime === undefined

export function createPhotoRows(cmd = commands) {
  const answers = new Map()
  function lookup(path) {
    if (answers.has(path)) return answers.get(path)
    const asked = Promise.resolve(cmd.getPhotosByPaths([path]))
      .then((rows) => (Array.isArray(rows) ? rows.find((r) => r?.path === path) || null : null))
      .catch(() => {
        answers.delete(path)
        return null
      })
    answers.set(path, asked)
    // The oldest answer gives way; a photo seen again is asked again.
    if (answers.size > KEPT) answers.delete(answers.keys().next().value)
    return asked
  }

  /** The row to show for the photo at `path()` listed as `row()`: the row, or for a bare row the library's under it. */
  function useFullRow(path, row) {
    const full = ref({})
    watch(
      [path, row],
      ([p, r]) => {
        full.value = { ...(r || {}), path: p }
        if (!p || !isBareRow(r || {})) return
        lookup(p).then((found) => {
          if (found && path() === p && row() === r) full.value = { ...found, ...(r || {}), path: p }
        })
      },
      { immediate: true },
    )
    return full
  }
  return { lookup, useFullRow }
}

let shared = null
/** The window's one set of answers. */
export function photoRows() {
  shared ??= createPhotoRows()
  return shared
}
