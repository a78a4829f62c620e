// The user's albums (sync_get_albums) as the sidebar, the album dialogs and the photo menus use
// them, and what the window does with them: create (empty, or holding the photos it was made
// for), delete, add and remove photos, the album view and the add-to picker. Loading replaces the list; a failed load keeps the old one and
// answers the error text, so a caller can toast it. Every change saves the whole list through
// the bridge, one save at a time. An album opened into the result list follows its photos
// until another list replaces it. Sharing and importing are the album-sharing store's.
import { defineStore } from 'pinia'
import { ref, computed, watch } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { readJson } from '../lib/storage.js'
import { latestOnly, toastWhenSaved } from '../lib/latestOnly.js'
import { keyedText } from '../lib/pageText.js'
import { newAlbumId, uniqueTexts, withPhotos, withoutPhotos, withCoverLeft } from '../lib/albums.js'
import { useUiStore, toastSaveFailure } from './ui.js'
import { useSearchStore } from './search.js'
import { useSelectionStore } from './selection.js'
import { useThumbnailStore } from './thumbnails.js'

// The browser's copy of the albums, written by backup imports; read only when the bridge fails.
export const LEGACY_ALBUMS_KEY = 'photo_albums'

const toast = (...a) => useUiStore().showToast(...a)
function requestThumbs(paths) {
  const list = uniqueTexts(paths)
  if (list.length) useThumbnailStore().loadVisible(list)
}
function endSelection() {
  const selection = useSelectionStore()
  selection.clear()
  if (selection.mode) selection.toggleMode()
}

// The list as the bridge stores it: its load, its saves one at a time, and photos that left.
function storedAlbums(albums) {
  // An empty answer is the user's own empty list: only an unreachable bridge falls back to the
  // browser's copy, which would otherwise bring back albums deleted since a backup import.
  async function loadAlbums() {
    try {
      const res = await commands.syncGetAlbums()
      albums.value = Array.isArray(res?.albums) ? res.albums : []
      return null
    } catch (e) {
      const legacy = readJson(LEGACY_ALBUMS_KEY)
      if (Array.isArray(legacy)) albums.value = legacy.filter((a) => a && typeof a === 'object' && Array.isArray(a.photos))
      return errorText(e)
    }
  }

  // Saves the whole list as it is when the save starts, one save at a time (the newest list is
  // the last one sent); answers whether it landed. A refused save is toasted; the list on screen
  // stays as changed, so the next save that lands carries it.
  const saveAlbums = latestOnly(() => commands.syncSetAlbums({ albums: albums.value }), { report: toastSaveFailure('Failed to save albums via Bridge:') })
  // A write from outside the store (a backup restore) in the save line: the saves asked before
  // it land first, and those asked meanwhile send the list it leaves, `rebase` of the one held.
  function writeThrough(write, rebase) {
    return saveAlbums.exclusive(async () => {
      const stored = await write()
      albums.value = rebase(albums.value)
      return stored
    })
  }

  // Photos that left the library leave every album, and a cover that was one of them gives way
  // to the album's first photo left. The back end does the same to its rows, but the list is
  // saved whole: held on here, they would come back with the next save. One save for all.
  function forgetPhotos(paths) {
    const gone = new Set(paths)
    if (!gone.size) return null
    const next = albums.value.map((album) => withoutPhotos(album, gone))
    if (next.every((a, i) => a === albums.value[i])) return null
    albums.value = next
    return saveAlbums()
  }
  // Photos that left the library by any road (the photos-removed event) leave every cover: the
  // album shows its first photo left, as the back end has stored it. Nothing is saved: the
  // stored covers have moved already.
  function coversLeave(paths) {
    const gone = new Set(paths)
    if (gone.size && albums.value.some((a) => a.cover && gone.has(a.cover))) albums.value = albums.value.map((a) => withCoverLeft(a, gone))
  }

  return { loadAlbums, saveAlbums, writeThrough, forgetPhotos, coversLeave }
}

// The create dialog, the add-to picker and the album view.
function albumDialogs(state, find, { saveAlbums }) {
  const { albums, createOpen, createName, createFor, addTargets, viewId, viewOpen } = state
  // Whether the photos a new album is made for are the selection's, which ends once they are in the album.
  let createForSelection = false
  function createAlbum(name) {
    const photos = uniqueTexts(createFor.value)
    const album = { id: newAlbumId(Date.now()), name: String(name || '').trim(), photos, createdAt: Date.now() }
    if (photos.length) album.cover = photos[0]
    albums.value = [...albums.value, album]
    const told = photos.length ? keyedText('app.albumCreatedWith', { name: album.name, n: photos.length }, photos.length) : keyedText('app.albumCreated', { name: album.name })
    toastWhenSaved(saveAlbums(), toast, told, 'success')
    if (createForSelection) endSelection()
    createOpen.value = false
    createName.value = ''
    createFor.value = []
    createForSelection = false
    return album
  }
  /** The create dialog, for an empty album or one holding `photos` (the selection's when `fromSelection`). */
  function openCreateAlbum(photos = [], { fromSelection = false } = {}) {
    createFor.value = uniqueTexts(photos)
    createForSelection = fromSelection && createFor.value.length > 0
    addTargets.value = []
    createName.value = ''
    createOpen.value = true
  }
  /** The add-to picker for these photos. */
  function openAlbumPicker(photos) {
    addTargets.value = uniqueTexts(photos)
  }
  function closeAlbumPicker() {
    addTargets.value = []
  }
  function openAlbumView(id) {
    const album = find(id)
    if (!album) return
    viewId.value = id
    viewOpen.value = true
    requestThumbs([...album.photos, album.cover])
  }
  return { createAlbum, openCreateAlbum, openAlbumPicker, closeAlbumPicker, openAlbumView }
}

// The changes of one album: photos in and out, and the delete.
function albumChanges(state, find, { saveAlbums }) {
  const { albums, addTargets, viewId, viewOpen } = state
  // Answers the save's outcome.
  function replaceAlbum(next) {
    albums.value = albums.value.map((a) => (a.id === next.id ? next : a))
    return saveAlbums()
  }
  function deleteAlbum(id) {
    const album = find(id)
    if (!album) return
    albums.value = albums.value.filter((a) => a.id !== id)
    toastWhenSaved(saveAlbums(), toast, keyedText('app.albumDeleted', { name: album.name }), 'info')
    if (viewId.value === id) viewOpen.value = false
  }
  function addToAlbum(id, path) {
    const album = find(id)
    if (!album || !path || album.photos.includes(path)) return false
    toastWhenSaved(replaceAlbum(withPhotos(album, [path]).album), toast, keyedText('app.addedToAlbum', { name: album.name }), 'success')
    return true
  }
  // The picker's choice: its photos go into the album.
  function addTargetsToAlbum(id) {
    const paths = addTargets.value
    addTargets.value = []
    if (paths.length === 1) addToAlbum(id, paths[0])
    else if (paths.length) addPhotos(id, paths)
  }
  function addPhotos(id, paths) {
    const album = find(id)
    if (!album) return
    const { album: next, added } = withPhotos(album, paths)
    toastWhenSaved(replaceAlbum(next), toast, keyedText('app.batchAddedToAlbum', { n: added, name: album.name }), 'success')
  }
  // The selection's photos into the album; the selection ends.
  function batchAddToAlbum(id) {
    if (!find(id)) return
    addPhotos(id, [...useSelectionStore().selected])
    endSelection()
  }
  function removeFromAlbum(id, path) {
    const album = find(id)
    if (!album || !album.photos.includes(path)) return
    replaceAlbum(withoutPhotos(album, new Set([path])))
  }

  return { deleteAlbum, addToAlbum, addTargetsToAlbum, batchAddToAlbum, removeFromAlbum }
}

// An album opened into the result list, followed until another list replaces it.
function listedAlbum({ albums, viewOpen }, find, viewedAlbum) {
  const search = useSearchStore()
  // The album listed (until another list replaces it): a photo taken out of it (in the album's
  // view, by a delete, by another window's save) leaves the list, its count and the selection.
  let listedAlbumId = null
  let settingOwnList = false
  function setOwnList(fn) {
    settingOwnList = true
    try {
      fn()
    } finally {
      settingOwnList = false
    }
  }
  watch(
    () => search.listSeq,
    () => settingOwnList || (listedAlbumId = null),
    { flush: 'sync' },
  )
  /**
   * A photo of the album view: the album view closes and the album becomes the result list;
   * answers the photo's place in it (-1 when it is none of the album's), where the viewer opens.
   */
  function listViewedAlbum(path) {
    const album = viewedAlbum.value
    viewOpen.value = false
    search.query = ''
    search.hasSearched = false
    if (!album) return -1
    // A list of its own kind: the default listing's refreshes (a run adding photos, a delete
    // lowering the count) leave it in place.
    setOwnList(() => {
      search.setListing(album.photos.map((p) => ({ path: p })), { total: album.photos.length })
      search.listKind = 'album'
    })
    listedAlbumId = album.id
    return album.photos.indexOf(path)
  }
  function dropRows(gone) {
    if (!gone.length) return
    const out = new Set(gone)
    setOwnList(() => (search.results = search.results.filter((r) => !out.has(r.path))))
    search.totalResults = Math.max(0, (Number(search.totalResults) || 0) - gone.length)
    useSelectionStore().drop(gone)
  }
  watch(albums, () => {
    const album = listedAlbumId && find(listedAlbumId)
    // A deleted album leaves its photos listed: they are still in the library.
    if (!album) return (listedAlbumId = null)
    const kept = new Set(album.photos)
    dropRows(search.results.filter((r) => !kept.has(r.path)).map((r) => r.path))
  })

  return listViewedAlbum
}

export const useAlbumsStore = defineStore('albums', () => {
  const state = {
    albums: ref([]), // [{ id, name, cover?, photos: [path], createdAt }]
    createOpen: ref(false),
    createName: ref(''),
    viewOpen: ref(false),
    viewId: ref(''),
    // The photos the add-to picker is open for (none when it is closed).
    addTargets: ref([]),
    // The photos a new album is made for (none for an empty one).
    createFor: ref([]),
  }
  const find = (id) => state.albums.value.find((a) => a.id === id) || null
  const viewedAlbum = computed(() => find(state.viewId.value))
  const stored = storedAlbums(state.albums)
  return {
    ...state,
    viewedAlbum,
    ...stored,
    ...albumDialogs(state, find, stored),
    ...albumChanges(state, find, stored),
    listViewedAlbum: listedAlbum(state, find, viewedAlbum),
    requestThumbs,
  }
})
