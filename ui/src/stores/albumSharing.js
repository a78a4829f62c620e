// Albums leaving and entering the library as files or text: the share dialog (the album text
// for the clipboard, a ZIP archive of its photos) and the import dialog (a ZIP or JSON file, or
// pasted text). An archive is written or unpacked one at a time. Imported albums join the
// albums store's list and are saved with it.
import { defineStore } from 'pinia'
import { ref, computed } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { toastWhenSaved } from '../lib/latestOnly.js'
import { t } from '../i18n/index.js'
import { keyedText, serverText } from '../lib/pageText.js'
import { newAlbumId, albumShareText, sharePreview, parseAlbumText, uniqueTexts } from '../lib/albums.js'
import { exportAlbumToZip, pickAlbumFile } from '../composables/albumFiles.js'
import { useUiStore } from './ui.js'
import { useAlbumsStore } from './albums.js'

export const useAlbumSharingStore = defineStore('albumSharing', () => {
  const shareOpen = ref(false)
  const shareId = ref('')
  const importOpen = ref(false)
  const importText = ref('')
  const importName = ref('')
  // An archive being written or unpacked (a large album takes a while): a second click on the
  // dialog's button meanwhile would export it twice, or import the same archive as a second album.
  const fileBusy = ref(false)

  const ui = useUiStore()
  const store = useAlbumsStore()
  const toast = (...a) => ui.showToast(...a)
  const find = (id) => store.albums.find((a) => a.id === id) || null
  const sharedAlbum = computed(() => find(shareId.value))

  function shareText(id) {
    const album = find(id)
    return album ? albumShareText(album, new Date(Date.now())) : ''
  }
  const preview = computed(() => sharePreview(shareText(shareId.value)))
  function shareAlbum(id) {
    if (!find(id)) return
    shareId.value = id
    shareOpen.value = true
  }
  async function copyShareText(id = shareId.value) {
    try {
      await globalThis.navigator.clipboard.writeText(shareText(id))
      toast(keyedText('app.albumCopied'), 'success')
      return true
    } catch {
      toast(keyedText('app.copyFailedManual'), 'error')
      return false
    }
  }
  async function oneFileAtATime(run) {
    if (fileBusy.value) return
    fileBusy.value = true
    try {
      await run()
    } finally {
      fileBusy.value = false
    }
  }

  function exportAlbumFile(id = shareId.value) {
    const album = find(id)
    if (!album) return Promise.resolve()
    return oneFileAtATime(() => exportArchive(album, id))
  }
  async function exportArchive(album, id) {
    try {
      const r = await exportAlbumToZip(album, commands)
      if (!r) return
      if (r.skipped > 0) toast(keyedText('app.albumExportedPartial', { written: r.written, skipped: r.skipped }), 'success')
      else toast(keyedText('app.albumExportedZip', { n: r.written }), 'success')
    } catch (e) {
      // The archive was not written: said so, with the reason; the album list is offered for
      // copying instead, and copied only when the user asks.
      console.warn('Export zip failed:', e)
      toast(keyedText('app.albumExportFailed', { msg: serverText(errorText(e)) }), 'error', {
        label: keyedText('app.albumCopyList'),
        onClick: () => copyShareText(id),
      })
    }
  }

  function closeImport() {
    importOpen.value = false
    importText.value = ''
    importName.value = ''
  }
  function openImportAlbum() {
    importText.value = ''
    importName.value = ''
    importOpen.value = true
  }
  function appendImported(album) {
    store.albums = [...store.albums, album]
    toastWhenSaved(store.saveAlbums(), toast, keyedText('app.albumImported', { name: album.name, n: album.photos.length }), 'success')
    store.requestThumbs([...album.photos, album.cover])
    closeImport()
  }
  const importedAlbum = (name, photos) => ({ id: newAlbumId(Date.now()), name, photos, createdAt: Date.now() })
  function importAlbumFromFile() {
    return oneFileAtATime(importPickedFile)
  }
  async function importPickedFile() {
    try {
      const path = await pickAlbumFile(commands)
      if (!path) return
      if (/\.zip$/i.test(path)) return await importArchive(path)
      const text = await commands.loadAlbumImport(path)
      importText.value = typeof text === 'string' ? text : ''
      const { data } = parseAlbumText(importText.value)
      // Text that is no album is reported by the import button.
      if (typeof data?.name === 'string' && data.name && !importName.value.trim()) importName.value = data.name
      toast(keyedText('app.albumFileRead'), 'info')
    } catch (e) {
      console.warn('Import file failed:', e)
      const why = errorText(e).trim()
      toast(why ? keyedText('app.albumFileReadFailedWhy', { msg: serverText(why) }) : keyedText('app.albumFileReadFailed'), 'error')
    }
  }
  async function importArchive(path) {
    const r = await commands.importAlbumZip(path)
    const photos = uniqueTexts(r?.photos)
    if (!photos.length) return toast(keyedText('app.albumZipEmpty'), 'error')
    const album = importedAlbum((typeof r?.name === 'string' && r.name) || t('app.importedAlbumName'), photos)
    if (typeof r?.cover === 'string' && r.cover) album.cover = r.cover
    appendImported(album)
  }
  function importAlbumFromText() {
    const text = importText.value
    if (!text.trim()) return false
    const { data, error } = parseAlbumText(text)
    if (error) {
      toast(keyedText(error), 'error')
      return false
    }
    const name = importName.value.trim() || (typeof data.name === 'string' && data.name) || t('app.importedAlbumName')
    appendImported(importedAlbum(name, uniqueTexts(data.photos)))
    return true
  }

  return {
    shareOpen,
    shareId,
    sharedAlbum,
    preview,
    importOpen,
    importText,
    importName,
    fileBusy,
    shareText,
    shareAlbum,
    copyShareText,
    exportAlbumFile,
    openImportAlbum,
    closeImport,
    importAlbumFromFile,
    importAlbumFromText,
  }
})
