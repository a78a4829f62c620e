// What a user does to a photo from the viewer, a card's menu or the selection toolbar: rate,
// rotate, hide, delete (to the Trash, the rows of files that stayed put back), show in the file
// manager, copy the path. They act on the result list in view; the viewer follows its photo as
// the list changes under it.
import { defineStore, storeToRefs } from 'pinia'
import { t } from '../i18n/index.js'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { showInFolder, showAllInFolders } from '../composables/showInFolder.js'
import { recordBehavior } from '../composables/viewer/behavior.js'
import { keyedText } from '../lib/pageText.js'
import { copyText } from '../lib/clipboard.js'
import { removeRows, readdRows } from '../lib/resultRows.js'
import { useUiStore } from './ui.js'
import { useSearchStore } from './search.js'
import { useLibraryStore } from './library.js'
import { useConfirmStore } from './confirm.js'
import { useRotationsStore } from './rotations.js'
import { usePhotoEditsStore } from './photoEdits.js'
import { usePhotoRemovalsStore } from './photoRemovals.js'

function deleteQuestion(paths) {
  const n = paths.length
  return {
    title: t('app.confirmDeleteTitle', { n }),
    desc: t('app.confirmDeleteDesc', { n }),
    confirmText: t('app.deleteBtn'),
    cancelText: t('common.cancel'),
    danger: true,
  }
}

/**
 * Asks, then moves the files to the Trash; the rows of files that stayed are put back.
 * Answers whether any photo went: when none did (declined, or every file stayed), the
 * selection that asked is still the user's.
 */
async function deletePhotos({ rows, toast, confirm, library, removals }, paths, { ask = true } = {}) {
  paths = (paths || []).filter(Boolean)
  if (!paths.length) return false
  if (ask && !(await confirm(deleteQuestion(paths)))) return false
  const taken = removeRows(rows, paths)
  let answer
  try {
    answer = await commands.deleteImages(paths)
  } catch (e) {
    console.warn('Failed to delete photo:', e)
    readdRows(rows, taken)
    toast(keyedText('app.deleteFailedSimple'), 'error')
    return false
  }
  const deleted = Array.isArray(answer?.deleted) ? answer.deleted : []
  const failed = new Set(Array.isArray(answer?.failed) ? answer.failed : [])
  if (deleted.length) {
    // The sidebar's timeline reloads on the lowered counts.
    library.photosDeleted(deleted.length)
    removals.forgetDeleted(deleted)
  }
  if (failed.size) {
    // Say how many stayed, not just that something failed: those are back in the list.
    readdRows(rows, taken.filter((r) => failed.has(r.path)))
    toast(keyedText('app.deleteFailedSome', { n: failed.size }), 'error')
    return deleted.length > 0
  }
  toast(paths.length > 1 ? keyedText('app.photosDeleted', { n: deleted.length }) : keyedText('app.photoDeleted'), 'success')
  return true
}

// The rating: shown at once; a store that refuses it gets the old one shown again.
function rating({ rows, toast, edits }) {
  const setRow = (path, stars) => (rows.results.value = rows.results.value.map((r) => (r.path === path ? { ...r, rating: stars } : r)))
  return async function rate(path, stars) {
    const row = rows.results.value.find((r) => r.path === path)
    const before = row ? row.rating : undefined
    if (row) setRow(path, stars)
    recordBehavior('rating_set', path, { rating: stars })
    try {
      await commands.setPhotoRating(path, stars)
      edits.landed.ratings++
    } catch (e) {
      if (row && rows.results.value.find((r) => r.path === path)?.rating === stars) setRow(path, before)
      toast(keyedText('app.ratingFailed', { msg: errorText(e) }), 'error')
    }
  }
}

export const usePhotoActionsStore = defineStore('photoActions', () => {
  const ui = useUiStore()
  const confirmStore = useConfirmStore()
  const rotations = useRotationsStore()
  const h = {
    // The grid's rows, as these actions change them.
    rows: storeToRefs(useSearchStore()),
    library: useLibraryStore(),
    removals: usePhotoRemovalsStore(),
    edits: usePhotoEditsStore(),
    toast: (...a) => ui.showToast(...a),
    confirm: (o) => confirmStore.confirm(o),
  }
  const { rows, toast } = h

  function hide(path) {
    removeRows(rows, [path])
    toast(keyedText('app.photoHidden'), 'info')
  }
  async function rotate(path, direction) {
    try {
      await rotations.rotate(path, direction)
    } catch (e) {
      toast(keyedText('app.rotateFailed', { msg: errorText(e) }), 'error')
    }
  }
  /** The photo's path to the clipboard; the toast says whether it got there. */
  async function copyPath(path) {
    if (await copyText(path)) toast(keyedText('app.pathCopied'), 'success')
    else toast(keyedText('app.copyFailedManual'), 'error')
  }

  return {
    hide,
    rotate,
    rate: rating(h),
    openInExplorer: (path) => showInFolder(path, { toast }),
    /** Several photos (a selection): one after the other, or one word for all where it cannot. */
    openAllInExplorer: (paths) => showAllInFolders(paths, { toast }),
    deletePhotos: (paths, o) => deletePhotos(h, paths, o),
    copyPath,
    removeRows: (paths) => removeRows(rows, paths),
  }
})
