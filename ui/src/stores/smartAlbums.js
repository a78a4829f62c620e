// The smart albums (get_smart_albums, each with the count of photos its rule matches,
// preview_smart_album) as the sidebar lists them, and the smart album shown as the result list:
// its further pages come from it, and it is asked again after each rating, tag or favourite the
// back end stored, until any other listing replaces the list. Also the rule editor's state (new
// or pre-filled from the filters in force) and the delete, which asks first.
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { latestOnly } from '../lib/latestOnly.js'
import { t } from '../i18n/index.js'
import { keyedText, serverText } from '../lib/pageText.js'
import { smartAlbumName, smartAlbumLine } from '../lib/backendText.js'
import { smartRowToResult } from '../lib/albums.js'
import { prefillFromFilters } from '../composables/smartAlbumRows.js'
import { useUiStore } from './ui.js'
import { useSearchStore } from './search.js'
import { useLibraryStore } from './library.js'
import { useSelectionStore } from './selection.js'
import { usePhotoEditsStore } from './photoEdits.js'
import { useConfirmStore } from './confirm.js'
import { useAlbumsStore } from './albums.js'

const FIRST_THUMBS = 48
// The rows the back end answers for a smart album's page when asked for no number.
const SMART_PAGE = 120

const toast = (...a) => useUiStore().showToast(...a)
const requestThumbs = (paths) => useAlbumsStore().requestThumbs(paths)

// The albums as the sidebar lists them, with their counts and covers.
function albumList({ smartAlbums, smartCounts }) {
  const library = useLibraryStore()
  // Answers null, or the error text (the old list stays).
  async function fetchSmartAlbums() {
    try {
      const res = await commands.getSmartAlbums()
      smartAlbums.value = Array.isArray(res) ? res : []
      countSmartAlbums()
      return null
    } catch (e) {
      return errorText(e)
    }
  }
  async function loadSmartAlbums() {
    const failed = await fetchSmartAlbums()
    if (failed) console.warn('Failed to load smart albums:', failed)
    requestThumbs(smartAlbums.value.map((a) => a.cover))
  }
  async function onSmartAlbumCreated() {
    await loadSmartAlbums()
    toast(keyedText('app.smartAlbumCreated'), 'success')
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
  watch(
    () => library.listedCount,
    () => smartAlbums.value.length && countSmartAlbums(),
  )
  // Photos that left the library leave the covers: a smart album shows none until it is next opened.
  function coversLeave(paths) {
    const gone = new Set(paths)
    if (gone.size && smartAlbums.value.some((a) => a.cover && gone.has(a.cover)))
      smartAlbums.value = smartAlbums.value.map((a) => (a.cover && gone.has(a.cover) ? { ...a, cover: '' } : a))
  }

  return { fetchSmartAlbums, loadSmartAlbums, onSmartAlbumCreated, countSmartAlbums, smartCountIs, coversLeave }
}

// The list this store set, told apart from any other that replaces it.
function ownList(search, { currentSmartAlbumId }) {
  // Any list that replaces the one this store set ends the smart album's paging; edits of its
  // rows (a rating, a removal) keep it.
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
    () => settingOwnList || (currentSmartAlbumId.value = null),
    { flush: 'sync' },
  )
  return setOwnList
}

// The album shown as the result list: its first page and the further ones. `view.asks` grows
// with each ask of the album in view again: a page asked before it is read at offsets of the
// old answer, and landing after the fresh one it would show rows twice or a photo that left.
function albumPages(search, { smartAlbums, currentSmartAlbumId }, view, setOwnList, { smartCountIs, loadSmartAlbums }) {
  // The album whose next page is on its way (an album left meanwhile does not hold off the next).
  let paging = null
  // What the result list records of an album in view: its listing has no search id, so its
  // further pages come from the album.
  const albumSource = Object.freeze({ kind: 'listing', listing: 'smartAlbum', nextPage: () => loadSmartAlbumMore() })
  async function openSmartAlbumView(id) {
    const album = smartAlbums.value.find((a) => a.id === id)
    if (!album) return
    // Whatever the user picks after this (another album, a tag, a search) wins over its answer.
    const live = search.claimList()
    view.asks++
    try {
      const page = await commands.getSmartAlbumPhotos({ id, offset: 0 })
      if (!live()) return
      const items = (page?.photos || []).map(smartRowToResult)
      setOwnList(() => {
        search.nameList(smartAlbumLine(album))
        search.hasSearched = true
        // Not a tag, favourites or calendar-day listing any more.
        search.listKind = ''
        search.drill = null
        search.setListing(items, { total: page?.total ?? items.length, more: !!page?.hasMore, source: albumSource })
      })
      smartCountIs(id, page?.total)
      currentSmartAlbumId.value = id
      requestThumbs(items.slice(0, FIRST_THUMBS).map((r) => r.path))
      loadSmartAlbums()
    } catch (e) {
      if (!live()) return
      search.loading = false
      console.warn('Failed to open smart album:', e)
      toast(keyedText('app.smartAlbumOpenFailed', { msg: serverText(errorText(e)) }), 'error')
    }
  }
  async function loadSmartAlbumMore() {
    const id = currentSmartAlbumId.value
    if (!id || paging === `${id}:${view.asks}` || !search.hasMore) return
    const mine = (paging = `${id}:${view.asks}`)
    try {
      const page = await commands.getSmartAlbumPhotos({ id, offset: search.results.length })
      if (currentSmartAlbumId.value !== id || mine !== `${id}:${view.asks}`) return
      const items = (page?.photos || []).map(smartRowToResult)
      if (!items.length) {
        search.hasMore = false
        return
      }
      setOwnList(() => (search.results = [...search.results, ...items]))
      search.totalResults = page?.total ?? search.results.length
      search.hasMore = !!page?.hasMore
      requestThumbs(items.map((r) => r.path))
    } catch (e) {
      console.warn('Failed to load more smart album photos:', e)
    } finally {
      if (paging === mine) paging = null
    }
  }
  return { openSmartAlbumView, loadSmartAlbumMore }
}

// The album in view and the counts follow the edits the back end stored.
function albumFollow(search, { currentSmartAlbumId }, view, setOwnList, { smartCountIs, countSmartAlbums }) {
  const edits = usePhotoEditsStore()
  // A rating, tag or favourite may take a photo into the smart album in view or out of it: the
  // back end asks its rules again once it holds the change. The rows loaded so far are asked for
  // at once, so the list keeps its length and the view its place; the selection keeps the photos
  // still there. Changes meanwhile share one more ask.
  const requery = latestOnly(async () => {
    const id = currentSmartAlbumId.value
    if (!id) return
    view.asks++
    try {
      const page = await commands.getSmartAlbumPhotos({ id, offset: 0, limit: Math.max(SMART_PAGE, search.results.length) })
      if (currentSmartAlbumId.value !== id) return
      const items = (page?.photos || []).map(smartRowToResult)
      const kept = new Set(items.map((r) => r.path))
      const gone = search.results.filter((r) => !kept.has(r.path)).map((r) => r.path)
      setOwnList(() => (search.results = items))
      search.totalResults = page?.total ?? items.length
      search.hasMore = !!page?.hasMore
      smartCountIs(id, page?.total)
      if (gone.length) useSelectionStore().drop(gone)
      requestThumbs(items.slice(0, FIRST_THUMBS).map((r) => r.path))
    } catch (e) {
      console.warn('Failed to ask the smart album again:', e)
    }
  })
  watch(
    () => [edits.landed.ratings, edits.landed.tags, edits.landed.favorites],
    () => {
      if (currentSmartAlbumId.value) requery()
      // The sidebar's counts of every smart album follow too.
      countSmartAlbums()
    },
  )
}

// The delete, which asks first, and the rule editor's state.
function albumEdits(search, { smartAlbums, currentSmartAlbumId, editorOpen, editorPrefill }) {
  async function deleteSmartAlbum(id) {
    const album = smartAlbums.value.find((a) => a.id === id)
    if (!album) return
    const ok = await useConfirmStore().confirm({
      title: t('app.smartAlbumDeleteTitle'),
      desc: t('app.smartAlbumDeleteDesc', { name: smartAlbumName(album, t) }),
      confirmText: t('app.deleteBtn'),
      danger: true,
    })
    if (!ok) return
    try {
      await commands.deleteSmartAlbum(id)
      smartAlbums.value = smartAlbums.value.filter((a) => a.id !== id)
      if (currentSmartAlbumId.value === id) currentSmartAlbumId.value = null
      toast(keyedText('app.smartAlbumDeleted', { name: smartAlbumLine(album) }), 'info')
    } catch (e) {
      toast(keyedText('app.deleteFailed', { msg: serverText(errorText(e)) }), 'error')
    }
  }

  function openEditor(prefill = null) {
    editorPrefill.value = prefill
    editorOpen.value = true
  }
  function closeEditor() {
    editorOpen.value = false
    editorPrefill.value = null
  }
  /** The sidebar's "save as smart album": the editor pre-filled from the filters in force. */
  function saveFiltersAsAlbum() {
    const prefill = prefillFromFilters(search.filters, { query: search.hasSearched ? search.query : '' })
    if (prefill) openEditor(prefill)
    return prefill
  }
  return { deleteSmartAlbum, openEditor, closeEditor, saveFiltersAsAlbum }
}

export const useSmartAlbumsStore = defineStore('smartAlbums', () => {
  const state = {
    smartAlbums: ref([]), // [{ id, name, icon, rule_json, cover, ... }] as get_smart_albums answers
    // The smart album shown as the result list, or null: its further pages come from it.
    currentSmartAlbumId: ref(null),
    // How many photos each smart album's rule matches (id -> n), as the back end counts them; an
    // album it could not count is left out and shows no number.
    smartCounts: ref({}),
    editorOpen: ref(false),
    editorPrefill: ref(null),
  }
  const search = useSearchStore()
  const view = { asks: 0 }
  const albums = albumList(state)
  const setOwnList = ownList(search, state)
  const pages = albumPages(search, state, view, setOwnList, albums)
  albumFollow(search, state, view, setOwnList, albums)
  return { ...state, ...albums, ...pages, ...albumEdits(search, state) }
})
