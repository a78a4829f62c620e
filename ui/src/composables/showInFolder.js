// showInFolder: "Show in folder" for a photo (its folder opens with it selected) or a folder
// (it opens). Where no file manager can be opened (a browser on --serve, a session without
// one, which the back end answers with the kind not_ready) it says where the file is, in a toast
// whose button copies that folder's path; for several photos, one toast says where they all are.
// Any other failure goes to the console, or to `onError` when the caller shows it.
import { commands } from '../ipc/commands.js'
import { copyText } from '../lib/clipboard.js'
import { folderOf } from './viewer/photoFacts.js'
import { keyedText } from '../lib/pageText.js'

/**
 * Shows `path` in the file manager. `toast(message, type, action)` is the page's toast list;
 * answers true when the file manager was asked, false otherwise.
 */
export async function showInFolder(path, { folder = false, toast, cmds = commands, copy = copyText, onError = null } = {}) {
  try {
    await cmds.openInExplorer(path)
    return true
  } catch (e) {
    if (e?.kind === 'not_ready') {
      const where = folder ? String(path) : folderOf(path)
      toast?.(keyedText(folder ? 'app.folderIsAt' : 'app.fileIsIn', { folder: where }), 'info', {
        label: keyedText('app.copyFolderPath'),
        onClick: () => copy(where),
      })
    } else if (onError) onError(e)
    else console.warn('open_in_explorer 失败:', e)
    return false
  }
}

/**
 * Shows each of `paths` in the file manager, one after the other. Where none can be opened the
 * rest are not asked: one toast names the folder (or the folders) they are in, its button copies
 * them one a line. Answers how many the file manager was asked for.
 */
export async function showAllInFolders(paths, { toast, cmds = commands, copy = copyText } = {}) {
  const list = [...paths]
  if (list.length === 1) return (await showInFolder(list[0], { toast, cmds, copy })) ? 1 : 0
  let asked = 0
  for (const path of list) {
    try {
      await cmds.openInExplorer(path)
      asked += 1
    } catch (e) {
      if (e?.kind !== 'not_ready') {
        console.warn('open_in_explorer 失败:', e)
        continue
      }
      const folders = [...new Set(list.map(folderOf))]
      const key = folders.length === 1 ? 'app.filesAreIn' : 'app.filesAreInFolders'
      toast?.(keyedText(key, { n: list.length, count: folders.length, folder: folders[0], folders: folders.join(', ') }), 'info', {
        label: keyedText(folders.length === 1 ? 'app.copyFolderPath' : 'app.copyFolderPaths'),
        onClick: () => copy(folders.join('\n')),
      })
      break
    }
  }
  return asked
}
