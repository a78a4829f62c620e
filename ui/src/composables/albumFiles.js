// Album archives, backups and the smart-album editor's live count, without a component: each
// file flow asks the native dialog first (the back end writes and reads only what a dialog
// returned) and answers null when the user dismissed it.
import { commands } from '../ipc/commands.js'

const ALBUM_PACKAGE = [{ name: 'Album Package', extensions: ['zip'] }]
const ALBUM_FILES = [{ name: 'Album', extensions: ['json', 'zip'] }]
const JSON_FILES = [{ name: 'JSON', extensions: ['json'] }]

/** Exports an album ({ name, photos, cover }) to a ZIP the user picks: the export counts, or null. */
export async function exportAlbumToZip(album, cmds = commands) {
  const path = await cmds.saveDialog({ defaultPath: `${album.name || 'album'}.zip`, filters: ALBUM_PACKAGE })
  if (!path) return null
  return cmds.exportAlbumZip({ path, albumName: album.name, photoPaths: album.photos || [], cover: album.cover ?? null })
}

/** The album file (ZIP or JSON) the user picks: its path, or null when dismissed. */
export async function pickAlbumFile(cmds = commands) {
  const path = await cmds.openDialog({ multiple: false, directory: false, filters: ALBUM_FILES })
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
export async function saveBackupToFile(content, { title, now = new Date() } = {}, cmds = commands) {
  const path = await cmds.saveDialog({ title, defaultPath: backupFileName(now), filters: JSON_FILES })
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
