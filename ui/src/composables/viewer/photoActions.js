// What a user does to one photo from the viewer or the grid: rate, rotate, hide, delete, show in
// the file manager. The root component owns the result list; these act on it through `list`.
import { commands as defaultCommands } from '../../ipc/commands.js'
import { errorText } from '../../ipc/ipc.js'
import { showInFolder, showAllInFolders } from '../showInFolder.js'
import { keyedText } from '../../lib/pageText.js'
import { copyText } from '../../lib/clipboard.js'

/** Drops the rows of `paths` from the list and lowers the total; answers the rows dropped. */
export function removeRows(list, paths) {
  const gone = new Set(paths)
  const kept = []
  const dropped = []
  for (const row of list.results.value) (gone.has(row.path) ? dropped : kept).push(row)
  if (!dropped.length) return []
  list.results.value = kept
  list.totalResults.value = Math.max(0, (Number(list.totalResults.value) || 0) - dropped.length)
  return dropped
}

/**
 * Photos that moved on disk (the photos-moved event) keep their rows, under their new paths;
 * answers how many rows moved.
 */
export function moveRows(list, from, to) {
  const next = new Map()
  from.forEach((p, i) => typeof p === 'string' && typeof to[i] === 'string' && next.set(p, to[i]))
  let moved = 0
  const rows = list.results.value.map((row) => {
    const path = next.get(row.path)
    if (path === undefined) return row
    moved++
    return { ...row, path }
  })
  if (moved) list.results.value = rows
  return moved
}

/** Appends the rows whose path is not in the list any more. */
export function readdRows(list, rows) {
  const have = new Set(list.results.value.map((r) => r.path))
  const back = rows.filter((r) => !have.has(r.path))
  if (!back.length) return
  list.results.value = [...list.results.value, ...back]
  list.totalResults.value = (Number(list.totalResults.value) || 0) + back.length
}

/**
 * Asks, then moves the files to the Trash; the rows of files that stayed are put back.
 * Answers whether any photo went: when none did (declined, or every file stayed), the
 * selection that asked is still the user's.
 */
async function deletePhotos({ list, counts, toast, t, confirm, onDeleted, cmd }, afterRemoval, paths, { ask = true } = {}) {
  paths = (paths || []).filter(Boolean)
  if (!paths.length) return false
  if (ask) {
    const ok = await confirm({
      title: t('app.confirmDeleteTitle', { n: paths.length }),
      desc: t('app.confirmDeleteDesc', { n: paths.length }),
      confirmText: t('app.deleteBtn'),
      cancelText: t('common.cancel'),
      danger: true,
    })
    if (!ok) return false
  }
  const rows = removeRows(list, paths)
  afterRemoval(paths)
  let answer
  try {
    answer = await cmd.deleteImages(paths)
  } catch (e) {
    console.warn('Failed to delete photo:', e)
    readdRows(list, rows)
    toast(keyedText('app.deleteFailedSimple'), 'error')
    return false
  }
  const deleted = Array.isArray(answer?.deleted) ? answer.deleted : []
  const failed = new Set(Array.isArray(answer?.failed) ? answer.failed : [])
  if (deleted.length) {
    counts?.lower(deleted.length)
    onDeleted?.(deleted)
  }
  if (failed.size) {
    // Say how many stayed, not just that something failed: those are back in the list.
    readdRows(list, rows.filter((r) => failed.has(r.path)))
    toast(keyedText('app.deleteFailedSome', { n: failed.size }), 'error')
    return deleted.length > 0
  }
  toast(paths.length > 1 ? keyedText('app.photosDeleted', { n: deleted.length }) : keyedText('app.photoDeleted'), 'success')
  return true
}

/**
 * `counts.lower(n)`: the library counts after photos left (the sidebar's timeline reloads on
 * them); `onDeleted(paths)`: once per delete that removed any photo, with the ones it removed;
 * `onRated()`: after each rating the back end stored.
 */
export function createPhotoActions({ list, counts, rotations, viewer, toast, t, confirm, onDeleted = null, onRated = () => {}, record = () => {}, cmd = defaultCommands, copy = copyText }) {
  /** Keeps the viewer on the photo that took the deleted one's place, or closes it. */
  function afterRemoval(removedPaths) {
    if (!viewer || !viewer.open()) return
    const len = viewer.length()
    if (!removedPaths.includes(viewer.shownPath())) return
    if (len === 0) return viewer.close()
    viewer.showIndex(Math.min(viewer.index(), len - 1))
  }

  function hide(path) {
    removeRows(list, [path])
    afterRemoval([path])
    toast(keyedText('app.photoHidden'), 'info')
  }

  async function rotate(path, direction) {
    try {
      await rotations.rotate(path, direction)
    } catch (e) {
      toast(keyedText('app.rotateFailed', { msg: errorText(e) }), 'error')
    }
  }

  const setRow = (path, rating) => (list.results.value = list.results.value.map((r) => (r.path === path ? { ...r, rating } : r)))
  /** Shows the new rating at once; a store that refuses it gets the old one shown again. */
  async function rate(path, rating) {
    const row = list.results.value.find((r) => r.path === path)
    const before = row ? row.rating : undefined
    if (row) setRow(path, rating)
    record('rating_set', path, { rating })
    try {
      await cmd.setPhotoRating(path, rating)
      onRated()
    } catch (e) {
      if (row && list.results.value.find((r) => r.path === path)?.rating === rating) setRow(path, before)
      toast(keyedText('app.ratingFailed', { msg: errorText(e) }), 'error')
    }
  }

  function openInExplorer(path) {
    return showInFolder(path, { toast, t, cmds: cmd })
  }
  /** Several photos (a selection): one after the other, or one word for all where it cannot. */
  const openAllInExplorer = (paths) => showAllInFolders(paths, { toast, cmds: cmd })

  /** The photo's path to the clipboard; the toast says whether it got there. */
  async function copyPath(path) {
    if (await copy(path)) toast(keyedText('app.pathCopied'), 'success')
    else toast(keyedText('app.copyFailedManual'), 'error')
  }

  const deleteOf = { list, counts, toast, t, confirm, onDeleted, cmd }
  return {
    hide,
    rotate,
    rate,
    openInExplorer,
    openAllInExplorer,
    deletePhotos: (paths, o) => deletePhotos(deleteOf, afterRemoval, paths, o),
    copyPath,
    removeRows: (paths) => removeRows(list, paths),
    moveRows: (from, to) => moveRows(list, from, to),
  }
}
