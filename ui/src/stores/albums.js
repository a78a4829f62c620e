// The user's albums (sync_get_albums) and smart albums (get_smart_albums, each with the count of
// photos its rule matches, preview_smart_album) as the sidebar and the album views show them. Loading replaces the lists; a failed load keeps the old ones and
// answers the error text, so a caller can toast it. Albums are saved whole through the bridge,
// one save at a time.
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { readJson } from '../lib/storage.js'
import { latestOnly } from '../lib/latestOnly.js'
import { toastSaveFailure } from './ui.js'
import { useLibraryStore } from './library.js'

// The browser's copy of the albums, written by backup imports; read only when the bridge fails.
export const LEGACY_ALBUMS_KEY = 'photo_albums'

export const useAlbumsStore = defineStore('albums', () => {
  const albums = ref([]) // [{ id, name, cover?, photos: [path], createdAt }]
  const smartAlbums = ref([]) // [{ id, name, icon, rule_json, cover, ... }] as get_smart_albums answers
  // The smart album shown as the result list, or null: its further pages come from it.
  const currentSmartAlbumId = ref(null)
  // How many photos each smart album's rule matches (id -> n), as the back end counts them; an
  // album it could not count is left out and shows no number.
  const smartCounts = ref({})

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
    let changed = false
    const next = albums.value.map((album) => {
      const photos = album.photos.filter((p) => !gone.has(p))
      const coverGone = !!album.cover && gone.has(album.cover)
      if (photos.length === album.photos.length && !coverGone) return album
      changed = true
      const out = { ...album, photos }
      if (coverGone) {
        if (photos.length) out.cover = photos[0]
        else delete out.cover
      }
      return out
    })
    if (!changed) return null
    albums.value = next
    return saveAlbums()
  }

  // Photos that left the library by any road (the photos-removed event) leave every cover: the
  // album shows its first photo left, as the back end has stored it, and a smart album shows
  // none until it is next opened. Nothing is saved: the stored covers have moved already.
  function coversLeave(paths) {
    const gone = new Set(paths)
    if (!gone.size) return
    if (albums.value.some((a) => a.cover && gone.has(a.cover))) {
      albums.value = albums.value.map((album) => {
        if (!album.cover || !gone.has(album.cover)) return album
        const out = { ...album }
        const next = album.photos.find((p) => !gone.has(p))
        if (next) out.cover = next
        else delete out.cover
        return out
      })
    }
    if (smartAlbums.value.some((a) => a.cover && gone.has(a.cover)))
      smartAlbums.value = smartAlbums.value.map((a) => (a.cover && gone.has(a.cover) ? { ...a, cover: '' } : a))
  }

  async function loadSmartAlbums() {
    try {
      const res = await commands.getSmartAlbums()
      smartAlbums.value = Array.isArray(res) ? res : []
      countSmartAlbums()
      return null
    } catch (e) {
      return errorText(e)
    }
  }

  // The rules are counted again whenever what they select by may have changed (a rating, tag or
  // favourite the back end stored, photos that arrived or left); one count runs at a time and
  // the changes meanwhile share one more, so an older count never lands over a newer one.
  const countSmartAlbums = latestOnly(async () => {
    const list = smartAlbums.value
    const counted = await Promise.all(
      list.map((a) =>
        commands.previewSmartAlbum(a.rule_json).then(
          (n) => (Number.isInteger(n) && n >= 0 ? [a.id, n] : null),
          (e) => console.warn('[SmartAlbums] counting failed:', a.id, e) ?? null,
        ),
      ),
    )
    smartCounts.value = Object.fromEntries(counted.filter(Boolean))
  })
  /** A count the back end answered with a page of the album (its total), kept until the next count. */
  function smartCountIs(id, n) {
    if (id && Number.isInteger(n) && n >= 0 && smartCounts.value[id] !== n) smartCounts.value = { ...smartCounts.value, [id]: n }
  }
  const library = useLibraryStore()
  watch(
    () => library.listedCount,
    () => smartAlbums.value.length && countSmartAlbums(),
  )

  return { albums, smartAlbums, currentSmartAlbumId, smartCounts, loadAlbums, saveAlbums, writeThrough, forgetPhotos, coversLeave, loadSmartAlbums, countSmartAlbums, smartCountIs }
})
