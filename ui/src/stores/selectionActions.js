// What the selection toolbar does to the selected photos: hide them from the list, move them
// to the Trash, show them in their folders, tag them, add them to an album, rate them and
// mark them as favourites. Each action reaches the road the single photo already takes (the
// photo actions, the tag dialog, the favourites and albums stores); only the rating of many
// photos has its own command. Actions take the selected photos in the order the list shows them.
import { defineStore } from 'pinia'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { toastWhenSaved } from '../lib/latestOnly.js'
import { keyedText } from '../lib/pageText.js'
import { useUiStore } from './ui.js'
import { useSearchStore } from './search.js'
import { useSelectionStore } from './selection.js'
import { useFavoritesStore } from './favorites.js'
import { useAlbumsStore } from './albums.js'
import { useTagDialogStore } from './tagDialog.js'
import { usePhotoEditsStore } from './photoEdits.js'
import { usePhotoActionsStore } from './photoActions.js'

// What the toolbar does to the list: hide, delete, show in folder, tag, add to an album.
function listActions({ selection, search, tagDialog, albums, photos, toast }, paths) {
  function hide() {
    const list = paths()
    if (!list.length) return
    photos.removeRows(list)
    selection.clear()
    toast(keyedText('app.hiddenPhotos', { n: list.length }), 'info')
  }

  async function remove() {
    const chosen = paths()
    if (await photos.deletePhotos(chosen)) {
      selection.clear()
      return
    }
    // The rows left the list (and so the selection) while the Trash was asked; when none went,
    // those back in the list are the user's selection again.
    const listed = new Set(search.displayResults.map((r) => r.path))
    const back = chosen.filter((p) => listed.has(p) && !selection.selected.has(p))
    if (back.length) selection.apply([...selection.selected, ...back])
  }

  // One folder after the other, as the file manager opens them.
  async function openLocation() {
    const list = paths()
    if (!list.length) return
    await photos.openAllInExplorer(list)
    selection.clear()
  }

  function tag() {
    tagDialog.openBatchTagDialog(paths())
  }

  function addToAlbum(id) {
    if (paths().length) albums.batchAddToAlbum(id)
  }

  return { hide, remove, openLocation, tag, addToAlbum }
}

// The rating and the favourite of the selected photos.
function marks({ search, favorites, toast, onRated }, paths) {
  const setRatings = (byPath) => (search.results = search.results.map((r) => (byPath.has(r.path) ? { ...r, rating: byPath.get(r.path) } : r)))
  /** Shows the rating at once; when the store refuses it, the rows that still show it get their old one back. */
  async function rate(stars) {
    const list = paths()
    if (!list.length) return
    const chosen = new Set(list)
    const before = new Map(search.results.filter((r) => chosen.has(r.path)).map((r) => [r.path, r.rating ?? 0]))
    setRatings(new Map(list.map((p) => [p, stars])))
    try {
      await commands.batchSetRating(list, stars)
      onRated()
      toast(keyedText('app.ratingBatchDone', { n: list.length }), 'success')
    } catch (e) {
      const back = new Map(search.results.filter((r) => before.has(r.path) && r.rating === stars).map((r) => [r.path, before.get(r.path)]))
      setRatings(back)
      toast(keyedText('app.ratingBatchFailed', { msg: errorText(e) }), 'error')
    }
  }

  const allFavorite = () => {
    const list = paths()
    return list.length > 0 && list.every((p) => favorites.isFavorite(p))
  }
  /** Favourites every selected photo, or, when all of them are favourites already, none of them. */
  function favorite() {
    const list = paths()
    if (!list.length) return
    const on = !allFavorite()
    const n = favorites.setFavorites(list, on)
    const message = keyedText(on ? 'app.batchFavorited' : 'app.batchUnfavorited', { n })
    // No change, no save to wait for.
    if (n) toastWhenSaved(favorites.favoritesSaved(), toast, message, on ? 'success' : 'info')
    else toast(message, on ? 'success' : 'info')
  }

  return { rate, favorite, allFavorite }
}

export const useSelectionActionsStore = defineStore('selectionActions', () => {
  const selection = useSelectionStore()
  const search = useSearchStore()
  const edits = usePhotoEditsStore()
  const ui = useUiStore()
  const ctx = {
    selection,
    search,
    tagDialog: useTagDialogStore(),
    favorites: useFavoritesStore(),
    albums: useAlbumsStore(),
    // The photo actions the viewer and a card's menu take for one photo.
    photos: usePhotoActionsStore(),
    toast: (...a) => ui.showToast(...a),
    onRated: () => edits.landed.ratings++,
  }

  function paths() {
    const chosen = selection.selected
    return chosen.size ? search.displayResults.filter((r) => chosen.has(r.path)).map((r) => r.path) : []
  }

  return { paths, ...listActions(ctx, paths), ...marks(ctx, paths), clear: () => selection.clear() }
})
