// The source folders on the back end's side: the folder list saved with the settings, each
// folder's indexed count and excluded subfolders, a folder's pre-scan, the folder picker, the
// suggested folders, and the clean-up after a folder is removed. A refusal throws, as the
// commands do; answers come shaped for the folder list.
import { defineStore } from 'pinia'
import { commands } from '../ipc/commands.js'

const list = (v) => (Array.isArray(v) ? v : [])

export const useSourcesStore = defineStore('sources', () => {
  /** The folder list kept in the settings, whole. */
  const saveFolders = (dirs) => commands.syncSetSettings({ image_dirs: dirs })
  /** {dir: indexed photo count} of the folders given. */
  async function folderCounts(dirs) {
    const counts = {}
    for (const s of list(await commands.getDirStats(dirs))) if (s && s.dir) counts[s.dir] = Number(s.count) || 0
    return counts
  }
  const exclusions = async (dir) => list(await commands.getDirExclusions(dir))
  const setExclusions = (dir, excluded) => commands.setDirExclusions(dir, excluded)
  const subfolders = async (dir) => list(await commands.getSubdirs(dir))
  /**
   * What a folder holds: its photos, the seconds indexing them may take, the images too small
   * to be photos and the size below which an image is that small, and the files whose names are
   * not valid UTF-8 (never indexed); all 0 when unknown.
   */
  async function prescan(dir) {
    try {
      const r = await commands.prescanDir(dir)
      return { total: Number(r?.total_photos) || 0, secs: Number(r?.estimated_secs) || 0, small: Number(r?.skipped_small) || 0, minBytes: Number(r?.min_photo_bytes) || 0, badNames: Number(r?.skipped_non_utf8) || 0 }
    } catch {
      return { total: 0, secs: 0, small: 0, minBytes: 0, badNames: 0 }
    }
  }
  /** The native picker's answer: a path, paths, or nothing when cancelled. */
  const pickFolders = (title) => commands.openDialog({ directory: true, multiple: true, title })
  const suggestedFolders = async () => list(await commands.suggestImageDirs()).filter((d) => typeof d === 'string')
  /** A removed folder leaves no trace: its photos' index when it had any, else its exclusions. */
  const cleanUpRemoved = (dir, hadPhotos) => (hadPhotos ? commands.deleteDirIndex(dir) : commands.setDirExclusions(dir, []))

  return { saveFolders, folderCounts, exclusions, setExclusions, subfolders, prescan, pickFolders, suggestedFolders, cleanUpRemoved }
})
