// The favourites (sync_get_favorites: the paths marked) as the photo menus, the viewer, the
// selection toolbar and the favourites listing read them. `favoritesVersion` grows on every
// change so views that derive from it recompute. Each change is made on screen first, then
// written to browser storage (the fallback copy) and saved whole through the bridge, one save
// at a time; a refused save is toasted and never retried (the next save that lands carries it).
import { defineStore } from 'pinia'
import { ref, computed } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { readJson, readText, writeJson } from '../lib/storage.js'
import { latestOnly, toastWhenSaved } from '../lib/latestOnly.js'
import { moveMap, movePaths } from '../lib/photoMoves.js'
import { keyedText } from '../lib/pageText.js'
import { usePhotoEditsStore } from './photoEdits.js'
import { useUiStore, toastSaveFailure } from './ui.js'

export const FAVORITES_KEY = 'photo_favorites'

// The user's own actions go to the local behaviour table unless recording is switched off.
export function recordBehavior(event, target, detail) {
  if (readText('quillmere.behaviorRecording') === '0') return
  commands.recordBehaviorEvents([{ event, target, detail, ts: Date.now() }]).catch(() => {})
}

// A load asked while one is in flight shares it (start-up asks from more than one place).
export function sharedLoad(load) {
  let inFlight = null
  return () => (inFlight ??= load().finally(() => (inFlight = null)))
}

// The saves through the bridge, one at a time, with the browser's copy written first.
function favoriteSaves({ favorites, favoritesVersion }) {
  const edits = usePhotoEditsStore()
  // Each save answers whether the one carrying the newest change landed; `favoritesSaved()`
  // answers that of the last change, for the toast that says it was kept.
  const sendFavorites = latestOnly(() => commands.syncSetFavorites({ favorites: [...favorites.value] }), { report: toastSaveFailure('Failed to save favorites to backend:') })
  let favoriteSave = Promise.resolve(true)
  function saveFavorites() {
    writeJson(FAVORITES_KEY, [...favorites.value])
    return (favoriteSave = edits.after('favorites', sendFavorites()))
  }
  // A write from outside the store (a backup restore) in the save line: the saves asked before
  // it land first, and those asked meanwhile send what it leaves, `rebase` of what is held.
  function favoritesWriteThrough(write, rebase) {
    return sendFavorites.exclusive(async () => {
      const stored = await write()
      favorites.value = rebase([...favorites.value])
      favoritesVersion.value++
      return stored
    })
  }
  return { sendFavorites, saveFavorites, favoritesWriteThrough, favoritesSaved: () => favoriteSave }
}

// The changes: the user's, and those of photos that left or moved.
function favoriteChanges({ favorites, favoritesVersion, favoriteSet }, { sendFavorites, saveFavorites }) {
  const ui = useUiStore()
  // One photo in or out, with its toast once the save landed; answers the new state.
  function toggleFavorite(path) {
    if (!path) return false
    const on = !favoriteSet.value.has(path)
    favorites.value = on ? [...favorites.value, path] : favorites.value.filter((p) => p !== path)
    favoritesVersion.value++
    toastWhenSaved(saveFavorites(), (...a) => ui.showToast(...a), keyedText(on ? 'app.favorited' : 'app.unfavorited'), on ? 'success' : 'info')
    recordBehavior('favorite_toggle', path, { favorite: on })
    return on
  }
  // Many photos in or out with one save; answers how many changed.
  function setFavorites(paths, on) {
    const have = favoriteSet.value
    const change = [...new Set(paths)].filter((p) => p && have.has(p) !== on)
    if (!change.length) return 0
    const gone = new Set(change)
    favorites.value = on ? [...favorites.value, ...change] : favorites.value.filter((p) => !gone.has(p))
    favoritesVersion.value++
    saveFavorites()
    return change.length
  }

  // Photos that left the library: the back end dropped their rows, so they only leave what is
  // shown and the local copy. A save still on its way carries them and may land after the
  // drop: one more follows it.
  function forgetPhotos(paths) {
    const gone = new Set(paths)
    if (!gone.size || !favorites.value.some((p) => gone.has(p))) return
    favorites.value = favorites.value.filter((p) => !gone.has(p))
    favoritesVersion.value++
    if (sendFavorites.busy()) saveFavorites()
    else writeJson(FAVORITES_KEY, [...favorites.value])
  }

  // Photos moved on disk (their rows moved with them): shown at once, no save; a load merges by path.
  function photosMoved(from, to) {
    favorites.value = movePaths(favorites.value, moveMap(from, to))
    favoritesVersion.value++
    writeJson(FAVORITES_KEY, [...favorites.value])
  }
  return { toggleFavorite, setFavorites, forgetPhotos, photosMoved }
}

// The load, merged into what is shown.
function favoriteLoad({ favorites, favoritesVersion, favoriteSet }) {
  // Answers null, or the bridge's error text when the local copy had to stand in.
  const loadFavorites = sharedLoad(async () => {
    let failure = null
    let list = null
    try {
      const res = await commands.syncGetFavorites()
      if (Array.isArray(res?.favorites) && res.favorites.length) list = res.favorites
    } catch (e) {
      failure = errorText(e)
    }
    if (!list) {
      const local = readJson(FAVORITES_KEY)
      list = Array.isArray(local) ? local : []
    }
    const add = list.filter((p) => typeof p === 'string' && p && !favoriteSet.value.has(p))
    if (add.length) {
      favorites.value = [...favorites.value, ...add]
      favoritesVersion.value++
    }
    return failure
  })
  return loadFavorites
}

export const useFavoritesStore = defineStore('favorites', () => {
  const favorites = ref([])
  const favoritesVersion = ref(0)
  const favoriteSet = computed(() => new Set(favorites.value))
  const isFavorite = (path) => favoriteSet.value.has(path)
  const state = { favorites, favoritesVersion, favoriteSet }
  const { sendFavorites, ...saves } = favoriteSaves(state)
  return {
    favorites,
    favoritesVersion,
    isFavorite,
    ...favoriteChanges(state, { sendFavorites, saveFavorites: saves.saveFavorites }),
    loadFavorites: favoriteLoad(state),
    favoritesWriteThrough: saves.favoritesWriteThrough,
    favoritesSaved: saves.favoritesSaved,
  }
})
