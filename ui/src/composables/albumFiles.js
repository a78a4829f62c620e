// Album archives, backups and the smart-album editor's live count, without a component: each
// file flow asks the native dialog first (the back end writes and reads only what a dialog
// returned) and answers null when the user dismissed it. Where no native dialog exists (a
// browser on --serve, whose host refuses it), the page's own browser asks instead, and its
// answer takes the same road.
import { createApp, h } from 'vue'
import { commands } from '../ipc/commands.js'
import { i18n } from '../i18n/index.js'
import FolderBrowserDialog from '../components/FolderBrowserDialog.vue'

/** The page's own open or save dialog: the chosen path, or null when dismissed. */
export function browseForFile(kind, { title = '', filters = [], defaultPath = '' } = {}, doc = globalThis.document) {
  const extensions = filters.flatMap((f) => (Array.isArray(f?.extensions) ? f.extensions : []))
  const defaultName = String(defaultPath || '').split('/').pop()
  return new Promise((resolve) => {
    const host = doc.createElement('div')
    doc.body.appendChild(host)
    let settled = false
    const done = (answer) => {
      if (settled) return
      settled = true
      // Unmounted after this turn: the dialog is still emitting when its answer arrives.
      setTimeout(() => {
        app.unmount()
        host.remove()
      })
      resolve(answer)
    }
    const app = createApp({
      render: () =>
        h(FolderBrowserDialog, {
          modelValue: true,
          mode: kind,
          title,
          extensions,
          defaultName,
          onChoose: (list) => done(Array.isArray(list) && typeof list[0] === 'string' ? list[0] : null),
          'onUpdate:modelValue': (open) => open || done(null),
        }),
    })
    app.use(i18n)
    app.mount(host)
  })
}

/**
 * The native open or save dialog's answer; where the host has none, the page's own browser's
 * (the same extension filter and default name). Every file dialog of the UI asks through here.
 */
export async function askFile(kind, options, cmds = commands, browse = browseForFile) {
  let answer
  try {
    answer = await (kind === 'save' ? cmds.saveDialog(options) : cmds.openDialog(options))
  } catch (e) {
    console.warn(`[albumFiles] no native ${kind} dialog, using the page's own:`, e)
    return browse(kind, options)
  }
  return answer
}

const ALBUM_PACKAGE = [{ name: 'Album Package', extensions: ['zip'] }]
const ALBUM_FILES = [{ name: 'Album', extensions: ['json', 'zip'] }]
const JSON_FILES = [{ name: 'JSON', extensions: ['json'] }]

/** Exports an album ({ name, photos, cover }) to a ZIP the user picks: the export counts, or null. */
export async function exportAlbumToZip(album, cmds = commands, browse = browseForFile) {
  const path = await askFile('save', { defaultPath: `${album.name || 'album'}.zip`, filters: ALBUM_PACKAGE }, cmds, browse)
  if (!path) return null
  return cmds.exportAlbumZip({ path, albumName: album.name, photoPaths: album.photos || [], cover: album.cover ?? null })
}

/** The album file (ZIP or JSON) the user picks: its path, or null when dismissed. */
export async function pickAlbumFile(cmds = commands, browse = browseForFile) {
  const path = await askFile('open', { multiple: false, directory: false, filters: ALBUM_FILES }, cmds, browse)
  return typeof path === 'string' && path ? path : null
}

/** Imports a ZIP the user picks: { name, photos, cover } of the unpacked album, or null. */
export async function importAlbumFromZip(cmds = commands) {
  const path = await pickAlbumFile(cmds)
  if (!path) return null
  return cmds.importAlbumZip(path)
}

/** The backup's suggested file name: the UTC time with every colon and full stop a hyphen. */
export function backupFileName(now = new Date()) {
  return `quillmere-backup-${now.toISOString().replace(/[:.]/g, '-').slice(0, 19)}.json`
}

/**
 * Writes the backup document to a file the user picks: the path written, or null when the
 * dialog was dismissed.
 */
export async function saveBackupToFile(content, { title, now = new Date() } = {}, cmds = commands, browse = browseForFile) {
  const path = await askFile('save', { title, defaultPath: backupFileName(now), filters: JSON_FILES }, cmds, browse)
  if (!path) return null
  await cmds.writeBackupToFile(path, content)
  return path
}

/** The rule text the back end reads: every condition must hold (matchAll) or any one. */
export function smartAlbumRuleJson(conditions, matchAll = true) {
  return JSON.stringify({ conditions, match_all: matchAll })
}

/**
 * The editor's live count: `update(conditions, matchAll)` asks for the count after `delay` ms of
 * quiet (or the call's own `wait`), calls `onStart()` when the request goes out and `onCount(count)`
 * or `onError(text)` with the answer of the latest request only, so a slow answer to an older
 * rule never overwrites a newer one.
 */
export function createLiveCount({ onCount, onError = () => {}, onStart = () => {}, delay = 250, cmds = commands }) {
  let timer = null
  let latest = 0
  return {
    update(conditions, matchAll = true, wait = delay) {
      clearTimeout(timer)
      const ticket = ++latest
      timer = setTimeout(async () => {
        onStart()
        try {
          const count = await cmds.previewSmartAlbum(smartAlbumRuleJson(conditions, matchAll))
          if (ticket === latest) onCount(count)
        } catch (e) {
          if (ticket === latest) onError(String(e?.message ?? e))
        }
      }, wait)
    },
    cancel() {
      clearTimeout(timer)
      latest++
    },
  }
}
