// Albums leaving and entering the library as files or text: the share dialog (the album text
// for the clipboard, a ZIP archive of its photos) and the import dialog (a ZIP or JSON file, or
// pasted text). An archive is written or unpacked one at a time. Imported albums join the
// albums store's list and are saved with it.
import { defineStore } from 'pinia'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { toastWhenSaved } from '../lib/latestOnly.js'
import { t } from '../i18n/index.js'
import { keyedText, serverText } from '../lib/pageText.js'
import { newAlbumId, albumShareText, sharePreview, parseAlbumText, uniqueTexts, freeAlbumName } from '../lib/albums.js'
import { exportAlbumToZip, pickAlbumFile } from '../composables/albumFiles.js'
import { useUiStore } from './ui.js'
import { useAlbumsStore } from './albums.js'

const toast = (...a) => useUiStore().showToast(...a)
const findAlbum = (id) => useAlbumsStore().albums.find((a) => a.id === id) || null
const importedAlbum = (name, photos) => ({ id: newAlbumId(Date.now()), name, photos, createdAt: Date.now() })

// An archive being written or unpacked (a large album takes a while): a second click on the
// dialog's button meanwhile would export it twice, or import the same archive as a second album.
async function oneFileAtATime(s, run) {
  if (s.fileBusy) return
  s.fileBusy = true
  try {
    await run()
  } finally {
    s.fileBusy = false
  }
}

async function exportArchive(s, album, id) {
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
      onClick: () => s.copyShareText(id),
    })
  }
}

// An imported album whose name is taken gets the first free "name (n)": two albums of one
// name could not be told apart in the list or the add-to picker.
function appendImported(s, imported) {
  const store = useAlbumsStore()
  const album = { ...imported, name: freeAlbumName(imported.name, store.albums) }
  store.albums = [...store.albums, album]
  toastWhenSaved(store.saveAlbums(), toast, keyedText('app.albumImported', { name: album.name, n: album.photos.length }), 'success')
  store.requestThumbs([...album.photos, album.cover])
  s.closeImport()
}

async function importArchive(s, path) {
  const r = await commands.importAlbumZip(path)
  const photos = uniqueTexts(r?.photos)
  if (!photos.length) return toast(keyedText('app.albumZipEmpty'), 'error')
  const album = importedAlbum((typeof r?.name === 'string' && r.name) || t('app.importedAlbumName'), photos)
  if (typeof r?.cover === 'string' && r.cover) album.cover = r.cover
  appendImported(s, album)
}

// A picked archive is imported at once; a picked text file fills the dialog's text (and its
// name when empty), for the import button.
async function importPickedFile(s) {
  try {
    const path = await pickAlbumFile(commands)
    if (!path) return
    if (/\.zip$/i.test(path)) return await importArchive(s, path)
    const text = await commands.loadAlbumImport(path)
    s.importText = typeof text === 'string' ? text : ''
    const { data } = parseAlbumText(s.importText)
    // Text that is no album is reported by the import button.
    if (typeof data?.name === 'string' && data.name && !s.importName.trim()) s.importName = data.name
    toast(keyedText('app.albumFileRead'), 'info')
  } catch (e) {
    console.warn('Import file failed:', e)
    const why = errorText(e).trim()
    toast(why ? keyedText('app.albumFileReadFailedWhy', { msg: serverText(why) }) : keyedText('app.albumFileReadFailed'), 'error')
  }
}

export const useAlbumSharingStore = defineStore('albumSharing', {
  state: () => ({ shareOpen: false, shareId: '', importOpen: false, importText: '', importName: '', fileBusy: false }),
  getters: {
    sharedAlbum: (s) => findAlbum(s.shareId),
    preview() {
      return sharePreview(this.shareText(this.shareId))
    },
  },
  actions: {
    shareText(id) {
      const album = findAlbum(id)
      return album ? albumShareText(album, new Date(Date.now())) : ''
    },
    shareAlbum(id) {
      if (!findAlbum(id)) return
      this.shareId = id
      this.shareOpen = true
    },
    async copyShareText(id = this.shareId) {
      try {
        await globalThis.navigator.clipboard.writeText(this.shareText(id))
        toast(keyedText('app.albumCopied'), 'success')
        return true
      } catch {
        toast(keyedText('app.copyFailedManual'), 'error')
        return false
      }
    },
    exportAlbumFile(id = this.shareId) {
      const album = findAlbum(id)
      if (!album) return Promise.resolve()
      return oneFileAtATime(this, () => exportArchive(this, album, id))
    },
    openImportAlbum() {
      this.importText = ''
      this.importName = ''
      this.importOpen = true
    },
    closeImport() {
      this.importOpen = false
      this.importText = ''
      this.importName = ''
    },
    importAlbumFromFile() {
      return oneFileAtATime(this, () => importPickedFile(this))
    },
    importAlbumFromText() {
      const text = this.importText
      if (!text.trim()) return false
      const { data, error } = parseAlbumText(text)
      if (error) {
        toast(keyedText(error), 'error')
        return false
      }
      const name = this.importName.trim() || (typeof data.name === 'string' && data.name) || t('app.importedAlbumName')
      appendImported(this, importedAlbum(name, uniqueTexts(data.photos)))
      return true
    },
  },
})
