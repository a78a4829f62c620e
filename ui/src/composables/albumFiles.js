// Album archives, backups and the smart-album editor's live count, without a component: each
// file flow asks the native dialog first (the back end writes and reads only what a dialog
// returned) and answers null when the user dismissed it.
import { commands } from '../ipc/commands.js'

const ZIP = [{ name: 'ZIP', extensions: ['zip'] }]
const JSON_FILES = [{ name: 'JSON', extensions: ['json'] }]

/** Exports an album ({ name, photos, cover }) to a ZIP the user picks: the export counts, or null. */
export async function exportAlbumToZip(album, cmds = commands) {
  const path = await cmds.saveDialog({ defaultPath: `${album.name || 'album'}.zip`, filters: ZIP })
  if (!path) return null
  return cmds.exportAlbumZip({ path, albumName: album.name, photoPaths: album.photos || [], cover: album.cover ?? null })
}

/** Imports a ZIP the user picks: { name, photos, cover } of the unpacked album, or null. */
export async function importAlbumFromZip(cmds = commands) {
  const path = await cmds.openDialog({ multiple: false, directory: false, filters: ZIP })
  if (!path || Array.isArray(path)) return null
  return cmds.importAlbumZip(path)
}

/** Writes the backup document to a file the user picks: true when written, null when dismissed. */
export async function saveBackupToFile(content, cmds = commands) {
  const path = await cmds.saveDialog({ defaultPath: 'quillmere-backup.json', filters: JSON_FILES })
  if (!path) return null
  await cmds.writeBackupToFile(path, content)
  return true
}

/** The rule text the back end reads: every condition must hold (matchAll) or any one. */
export function smartAlbumRuleJson(conditions, matchAll = true) {
  return JSON.stringify({ conditions, match_all: matchAll })
}

/**
 * The editor's live count: `update(conditions, matchAll)` asks for the count after `delay` ms of
 * quiet and calls `onCount(count)` or `onError(text)` with the answer of the latest request
 * only, so a slow answer to an older rule never overwrites a newer one.
 */
export function createLiveCount({ onCount, onError = () => {}, delay = 250, cmds = commands }) {
  let timer = null
  let latest = 0
  return {
    update(conditions, matchAll = true) {
      clearTimeout(timer)
      const ticket = ++latest
      timer = setTimeout(async () => {
        try {
          const count = await cmds.previewSmartAlbum(smartAlbumRuleJson(conditions, matchAll))
          if (ticket === latest) onCount(count)
        } catch (e) {
          if (ticket === latest) onError(String(e?.message ?? e))
        }
      }, delay)
    },
    cancel() {
      clearTimeout(timer)
      latest++
    },
  }
}
