// What the main window does with albums and smart albums: the dialogs' state (create, view,
// add-to picker, share, import, smart-album editor) and every operation the sidebar, the photo
// menus and the results toolbar start. Lists live in the albums store; every change to the
// albums saves the whole list. While a smart album is the result list its further pages come
// from it, and it is asked again after each rating, tag or favourite the back end stored, until
// any other listing replaces the list; an album opened into the list follows the album's photos.
import { ref, computed, watch } from 'vue'
import { latestOnly } from '../lib/latestOnly.js'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { exportAlbumToZip, pickAlbumFile } from './albumFiles.js'
import { prefillFromFilters } from './smartAlbumRows.js'
import { toastWhenSaved } from '../lib/latestOnly.js'
import { backendText, smartAlbumName, smartAlbumLine } from '../lib/backendText.js'
import { keyedText, serverText } from '../lib/pageText.js'

export const SHARE_PREVIEW_CHARS = 500
const FIRST_THUMBS = 48
// The rows the back end answers for a smart album's page when asked for no number.
const SMART_PAGE = 120

/** A new album id: the time in base 36 and four random base-36 characters. */
export function newAlbumId(now = Date.now(), random = Math.random) {
  let tail = ''
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36)
  return now.toString(36) + tail
}

/** The album text for the clipboard and for import, indented by two spaces. */
export function albumShareText(album, now = new Date()) {
  return JSON.stringify({ type: 'photo-album', name: album.name, photos: album.photos, exportedAt: now.toISOString() }, null, 2)
}

/** A smart album's photo row as a result record of the list. */
export function smartRowToResult(row) {
  const out = { path: row.path, similarity: 1 }
  for (const k of ['datetime', 'camera', 'lens', 'gps', 'location', 'width', 'height']) if (row[k] !== null && row[k] !== undefined) out[k] = row[k]
  if (row.rating) out.rating = row.rating
  return out
}

const texts = (list) => [...new Set((Array.isArray(list) ? list : []).filter((p) => typeof p === 'string' && p))]

/**
 * `store`: the albums store; `search`: the search store (list, query, paging); `selection`: the
 * results' selection; `thumbs`: { loadVisible(paths) }; `edits`: the photo-edits store (a smart
 * album in view asks again on its counts); `toast(message, type)`; `t`; `confirm(opts)`;
 * `openViewer(index)` opens the viewer on the list.
 */
export function createAlbumsHost({ store, search, selection = null, thumbs = null, edits = null, toast = () => {}, t = (k) => k, confirm = async () => true, openViewer = () => {}, cmds = commands, clipboard = () => globalThis.navigator?.clipboard, now = () => Date.now() }) {
  const albumCreateOpen = ref(false)
  const albumCreateName = ref('')
  const albumViewOpen = ref(false)
  const albumViewId = ref('')
  const albumAddTarget = ref('')
  const albumShareOpen = ref(false)
  const albumShareId = ref('')
  const albumImportOpen = ref(false)
  const albumImportText = ref('')
  const albumImportName = ref('')
  const smartAlbumEditorOpen = ref(false)
  const smartAlbumPrefill = ref(null)

  const find = (id) => store.albums.find((a) => a.id === id) || null
  const viewedAlbum = computed(() => find(albumViewId.value))
  const requestThumbs = (paths) => {
    const list = texts(paths)
    if (list.length && thumbs) thumbs.loadVisible(list)
  }

  // The window asks for the covers whenever the albums change.
  const loadAlbums = () => store.loadAlbums()
  const save = () => store.saveAlbums()

  // Changing albums.
  function createAlbum(name) {
    const album = { id: newAlbumId(now()), name: String(name || '').trim(), photos: [], createdAt: now() }
    store.albums = [...store.albums, album]
    toastWhenSaved(save(), toast, keyedText('app.albumCreated', { name: album.name }), 'success')
    albumCreateOpen.value = false
    albumCreateName.value = ''
    return album
  }
  function deleteAlbum(id) {
    const album = find(id)
    if (!album) return
    store.albums = store.albums.filter((a) => a.id !== id)
    toastWhenSaved(save(), toast, keyedText('app.albumDeleted', { name: album.name }), 'info')
    if (albumViewId.value === id) albumViewOpen.value = false
  }
  // Answers the save's outcome.
  function replaceAlbum(next) {
    store.albums = store.albums.map((a) => (a.id === next.id ? next : a))
    return save()
  }
  function addToAlbum(id, path) {
    const album = find(id)
    if (!album || !path || album.photos.includes(path)) return false
    toastWhenSaved(replaceAlbum({ ...album, photos: [...album.photos, path], cover: album.cover || path }), toast, keyedText('app.addedToAlbum', { name: album.name }), 'success')
    return true
  }
  function addCurrentToAlbum(id) {
    const path = albumAddTarget.value
    albumAddTarget.value = ''
    if (path) addToAlbum(id, path)
  }
  function batchAddToAlbum(id) {
    const album = find(id)
    if (!album || !selection) return
    const photos = [...album.photos]
    let n = 0
    for (const p of selection.selected) {
      if (photos.includes(p)) continue
      photos.push(p)
      n++
    }
    const next = { ...album, photos }
    if (!next.cover && photos.length) next.cover = photos[0]
    toastWhenSaved(replaceAlbum(next), toast, keyedText('app.batchAddedToAlbum', { n, name: album.name }), 'success')
    selection.clear()
    if (selection.mode) selection.toggleMode()
  }
  function removeFromAlbum(id, path) {
    const album = find(id)
    if (!album || !album.photos.includes(path)) return
    const photos = album.photos.filter((p) => p !== path)
    const next = { ...album, photos }
    if (album.cover === path) {
      if (photos.length) next.cover = photos[0]
      else delete next.cover
    }
    replaceAlbum(next)
  }
  function openAlbumView(id) {
    const album = find(id)
    if (!album) return
    albumViewId.value = id
    albumViewOpen.value = true
    requestThumbs([...album.photos, album.cover])
  }
  /** A photo of the album view: the album becomes the result list, the viewer opens on it. */
  function openAlbumPhoto(path) {
    const album = viewedAlbum.value
    albumViewOpen.value = false
    search.query = ''
    search.hasSearched = false
    if (!album) return
    setOwnList(() => search.setListing(album.photos.map((p) => ({ path: p })), { total: album.photos.length }))
    store.currentSmartAlbumId = null
    listedAlbumId = album.id
    const i = album.photos.indexOf(path)
    if (i >= 0) openViewer(i)
  }
  // The album listed (until another list replaces it): a photo taken out of it (in the album's
  // view, by a delete, by another window's save) leaves the list, its count and the selection.
  let listedAlbumId = null
  watch(
    () => store.albums,
    () => {
      const album = listedAlbumId && find(listedAlbumId)
      // A deleted album leaves its photos listed: they are still in the library.
      if (!album) return (listedAlbumId = null)
      const kept = new Set(album.photos)
      dropRows(search.results.filter((r) => !kept.has(r.path)).map((r) => r.path))
    },
  )
  function dropRows(gone) {
    if (!gone.length) return
    const out = new Set(gone)
    setOwnList(() => (search.results = search.results.filter((r) => !out.has(r.path))))
    search.totalResults = Math.max(0, (Number(search.totalResults) || 0) - gone.length)
    selection?.drop?.(gone)
  }

  // Sharing.
  function getAlbumShareText(id) {
    const album = find(id)
    return album ? albumShareText(album, new Date(now())) : ''
  }
  const albumSharePreview = computed(() => {
    const text = getAlbumShareText(albumShareId.value)
    return text.length > SHARE_PREVIEW_CHARS ? `${text.slice(0, SHARE_PREVIEW_CHARS)}...` : text
  })
  function shareAlbum(id) {
    if (!find(id)) return
    albumShareId.value = id
    albumShareOpen.value = true
  }
  async function copyAlbumShareText(id = albumShareId.value) {
    try {
      await clipboard().writeText(getAlbumShareText(id))
      toast(keyedText('app.albumCopied'), 'success')
      return true
    } catch {
      toast(keyedText('app.copyFailedManual'), 'error')
      return false
    }
  }
  // An archive being written or unpacked (a large album takes a while): a second click on the
  // dialog's button meanwhile would export it twice, or import the same archive as a second album.
  const albumFileBusy = ref(false)
  async function oneFileAtATime(run) {
    if (albumFileBusy.value) return
    albumFileBusy.value = true
    try {
      await run()
    } finally {
      albumFileBusy.value = false
    }
  }

  function exportAlbumFile(id = albumShareId.value) {
    const album = find(id)
    if (!album) return Promise.resolve()
    return oneFileAtATime(() => exportAlbumArchive(album, id))
  }
  async function exportAlbumArchive(album, id) {
    try {
      const r = await exportAlbumToZip(album, cmds)
      if (!r) return
      if (r.skipped > 0) toast(keyedText('app.albumExportedPartial', { written: r.written, skipped: r.skipped }), 'success')
      else toast(keyedText('app.albumExportedZip', { n: r.written }), 'success')
    } catch (e) {
      // The archive was not written: said so, with the reason; the album list is offered for
      // copying instead, and copied only when the user asks.
      console.warn('Export zip failed:', e)
      toast(keyedText('app.albumExportFailed', { msg: serverText(errorText(e)) }), 'error', {
        label: keyedText('app.albumCopyList'),
        onClick: () => copyAlbumShareText(id),
      })
    }
  }

  // Import.
  function closeImport() {
    albumImportOpen.value = false
    albumImportText.value = ''
    albumImportName.value = ''
  }
  function openImportAlbum() {
    albumImportText.value = ''
    albumImportName.value = ''
    albumImportOpen.value = true
  }
  function appendImported(album) {
    store.albums = [...store.albums, album]
    toastWhenSaved(save(), toast, keyedText('app.albumImported', { name: album.name, n: album.photos.length }), 'success')
    requestThumbs([...album.photos, album.cover])
    closeImport()
  }
  function importAlbumFromFile() {
    return oneFileAtATime(importPickedFile)
  }
  async function importPickedFile() {
    try {
      const path = await pickAlbumFile(cmds)
      if (!path) return
      if (/\.zip$/i.test(path)) {
        const r = await cmds.importAlbumZip(path)
        const photos = texts(r?.photos)
        if (!photos.length) {
          toast(keyedText('app.albumZipEmpty'), 'error')
          return
        }
        const album = { id: newAlbumId(now()), name: (typeof r?.name === 'string' && r.name) || t('app.importedAlbumName'), photos, createdAt: now() }
        if (typeof r?.cover === 'string' && r.cover) album.cover = r.cover
        appendImported(album)
        return
      }
      const text = await cmds.loadAlbumImport(path)
      albumImportText.value = typeof text === 'string' ? text : ''
      try {
        const data = JSON.parse(albumImportText.value)
        if (data && typeof data.name === 'string' && data.name && !albumImportName.value.trim()) albumImportName.value = data.name
      } catch {
        /* the import button reports text that does not parse */
      }
      toast(keyedText('app.albumFileRead'), 'info')
    } catch (e) {
      console.warn('Import file failed:', e)
      const msg = backendText(errorText(e).trim(), t)
      toast(msg ? keyedText('app.albumFileReadFailedWhy', { msg }) : keyedText('app.albumFileReadFailed'), 'error')
    }
  }
  function importAlbumFromText() {
    const text = albumImportText.value
    if (!text.trim()) return false
    let data
    try {
      data = JSON.parse(text)
    } catch {
      toast(keyedText('app.parseFailed'), 'error')
      return false
    }
    if (!data || typeof data !== 'object' || data.type !== 'photo-album' || !Array.isArray(data.photos)) {
      toast(keyedText('app.invalidAlbumData'), 'error')
      return false
    }
    const name = albumImportName.value.trim() || (typeof data.name === 'string' && data.name) || t('app.importedAlbumName')
    appendImported({ id: newAlbumId(now()), name, photos: texts(data.photos), createdAt: now() })
    return true
  }

  // Smart albums.
  async function loadSmartAlbums() {
    const failed = await store.loadSmartAlbums()
    if (failed) console.warn('Failed to load smart albums:', failed)
    requestThumbs(store.smartAlbums.map((a) => a.cover))
  }
  async function onSmartAlbumCreated() {
    await loadSmartAlbums()
    toast(keyedText('app.smartAlbumCreated'), 'success')
  }

  // Any list that replaces the one this host set ends the smart album's paging; edits of its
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
    () => {
      if (settingOwnList) return
      store.currentSmartAlbumId = null
      listedAlbumId = null
    },
    { flush: 'sync' },
  )
  // The album whose next page is on its way (an album left meanwhile does not hold off the next).
  let paging = null
  // Grows with each ask of the album in view again: a page asked before it is read at offsets of
  // the old answer, and landing after the fresh one it would show rows twice or a photo that left.
  let asks = 0
  async function openSmartAlbumView(id) {
    const album = store.smartAlbums.find((a) => a.id === id)
    if (!album) return
    // Whatever the user picks after this (another album, a tag, a search) wins over its answer.
    const live = search.claimList()
    asks++
    try {
      const page = await cmds.getSmartAlbumPhotos({ id, offset: 0 })
      if (!live()) return
      const items = (page?.photos || []).map(smartRowToResult)
      setOwnList(() => {
        search.nameList(smartAlbumLine(album))
        search.hasSearched = true
        // Not a tag, favourites or calendar-day listing any more.
        search.listKind = ''
        search.drill = null
        search.calendarMonth = null
        search.setListing(items, { total: page?.total ?? items.length, more: !!page?.hasMore })
      })
      store.smartCountIs(id, page?.total)
      store.currentSmartAlbumId = id
      listedAlbumId = null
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
    const id = store.currentSmartAlbumId
    if (!id || paging === `${id}:${asks}` || !search.hasMore) return
    const mine = (paging = `${id}:${asks}`)
    try {
      const page = await cmds.getSmartAlbumPhotos({ id, offset: search.results.length })
      if (store.currentSmartAlbumId !== id || mine !== `${id}:${asks}`) return
      const items = (page?.photos || []).map(smartRowToResult)
      if (!items.length) {
        search.hasMore = false
        return
      }
      setOwnList(() => {
        search.results = [...search.results, ...items]
      })
      search.totalResults = page?.total ?? search.results.length
      search.hasMore = !!page?.hasMore
      requestThumbs(items.map((r) => r.path))
    } catch (e) {
      console.warn('Failed to load more smart album photos:', e)
    } finally {
      if (paging === mine) paging = null
    }
  }
  // A rating, tag or favourite may take a photo into the smart album in view or out of it: the
  // back end asks its rules again once it holds the change. The rows loaded so far are asked for
  // at once, so the list keeps its length and the view its place; the selection keeps the photos
  // still there. Changes meanwhile share one more ask.
  const requery = latestOnly(async () => {
    const id = store.currentSmartAlbumId
    if (!id) return
    const live = () => store.currentSmartAlbumId === id
    asks++
    try {
      const page = await cmds.getSmartAlbumPhotos({ id, offset: 0, limit: Math.max(SMART_PAGE, search.results.length) })
      if (!live()) return
      const items = (page?.photos || []).map(smartRowToResult)
      const kept = new Set(items.map((r) => r.path))
      const gone = search.results.filter((r) => !kept.has(r.path)).map((r) => r.path)
      setOwnList(() => (search.results = items))
      search.totalResults = page?.total ?? items.length
      search.hasMore = !!page?.hasMore
      store.smartCountIs(id, page?.total)
      if (gone.length) selection?.drop?.(gone)
      requestThumbs(items.slice(0, FIRST_THUMBS).map((r) => r.path))
    } catch (e) {
      console.warn('Failed to ask the smart album again:', e)
    }
  })
  const stopFollow = edits
    ? watch(
        () => [edits.landed.ratings, edits.landed.tags, edits.landed.favorites],
        () => {
          if (store.currentSmartAlbumId) requery()
          // The sidebar's counts of every smart album follow too.
          store.countSmartAlbums()
        },
      )
    : null

  // The results view and the viewer page through the search store; while a smart album is the
  // list, its listing (which has no search id) pages from the album instead.
  const stopPaging = search.$onAction?.(({ name }) => {
    if (name === 'loadNextPage' && store.currentSmartAlbumId) loadSmartAlbumMore()
  })
  async function deleteSmartAlbum(id) {
    const album = store.smartAlbums.find((a) => a.id === id)
    if (!album) return
    const ok = await confirm({
      title: t('app.smartAlbumDeleteTitle'),
      desc: t('app.smartAlbumDeleteDesc', { name: smartAlbumName(album, t) }),
      confirmText: t('app.deleteBtn'),
      danger: true,
    })
    if (!ok) return
    try {
      await cmds.deleteSmartAlbum(id)
      store.smartAlbums = store.smartAlbums.filter((a) => a.id !== id)
      if (store.currentSmartAlbumId === id) store.currentSmartAlbumId = null
      toast(keyedText('app.smartAlbumDeleted', { name: smartAlbumLine(album) }), 'info')
    } catch (e) {
      toast(keyedText('app.deleteFailed', { msg: errorText(e) }), 'error')
    }
  }
  function openSmartAlbumEditor() {
    smartAlbumPrefill.value = null
    smartAlbumEditorOpen.value = true
  }
  function openSmartAlbumEditorWithPrefill(prefill) {
    smartAlbumPrefill.value = prefill
    smartAlbumEditorOpen.value = true
  }
  function closeSmartAlbumEditor() {
    smartAlbumEditorOpen.value = false
    smartAlbumPrefill.value = null
  }
  /** The sidebar's "save as smart album": the editor pre-filled from the filters in force. */
  function saveFiltersAsAlbum() {
    const prefill = prefillFromFilters(search.filters, { query: search.hasSearched ? search.query : '' })
    if (prefill) openSmartAlbumEditorWithPrefill(prefill)
    return prefill
  }

  return {
    albumCreateOpen,
    albumCreateName,
    albumViewOpen,
    albumViewId,
    viewedAlbum,
    albumAddTarget,
    albumShareOpen,
    albumShareId,
    albumSharePreview,
    albumImportOpen,
    albumImportText,
    albumImportName,
    albumFileBusy,
    smartAlbumEditorOpen,
    smartAlbumPrefill,
    loadAlbums,
    saveAlbums: save,
    createAlbum,
    openCreateAlbum: () => {
      albumCreateName.value = ''
      albumCreateOpen.value = true
    },
    deleteAlbum,
    addToAlbum,
    removeFromAlbum,
    openAlbumView,
    openAlbumPhoto,
    addCurrentToAlbum,
    batchAddToAlbum,
    shareAlbum,
    getAlbumShareText,
    copyAlbumShareText,
    exportAlbumFile,
    openImportAlbum,
    closeImport,
    importAlbumFromFile,
    importAlbumFromText,
    loadSmartAlbums,
    openSmartAlbumView,
    loadSmartAlbumMore,
    deleteSmartAlbum,
    openSmartAlbumEditor,
    openSmartAlbumEditorWithPrefill,
    closeSmartAlbumEditor,
    onSmartAlbumCreated,
    saveFiltersAsAlbum,
    dispose: () => {
      stopPaging?.()
      stopFollow?.()
    },
  }
}
