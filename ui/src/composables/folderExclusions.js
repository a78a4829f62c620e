// The folder list's excluded sub-folders: each folder's count of them, and the one open panel
// where they are ticked and saved. The panel counts each sub-folder's photos, deeper folders
// included: a folder whose photos all lie in its own sub-folders is no folder without images. `sources` is the sources store; `onSaved(dir)` follows a
// save the back end kept (the folder's rescan); `showToast` tells a refusal.
import { ref } from 'vue'
import { errorText } from '../ipc/ipc.js'
import { keyedText } from '../lib/pageText.js'

// The library's count of each sub-folder ({path: n}); one that holds none there and no photo of
// its own (excluded, or not yet indexed) is walked on disk, so only a folder truly without photos
// is said to be so.
async function subfolderPhotos(sources, subdirs) {
  let photos = {}
  try {
    photos = await sources.folderCounts(subdirs.map((sd) => sd.path))
  } catch (e) {
    console.warn('get_dir_stats failed:', e)
  }
  const unknown = subdirs.filter((sd) => !(photos[sd.path] > 0) && !sd.has_images)
  const scans = await Promise.all(unknown.map((sd) => sources.prescan(sd.path)))
  unknown.forEach((sd, i) => (photos[sd.path] = scans[i].total))
  return photos
}

export function createFolderExclusions({ sources, onSaved, showToast }) {
  const exclusionCounts = ref({})
  const excl = ref(null) // {dir, loading, subdirs, ticked: Set, photos: {path: n}}
  let seq = 0

  async function loadExclusionCount(dir) {
    try {
      const list = await sources.exclusions(dir)
      exclusionCounts.value = { ...exclusionCounts.value, [dir]: list.length }
    } catch {
      exclusionCounts.value = { ...exclusionCounts.value, [dir]: 0 }
    }
  }
  async function loadExclusionCounts(dirs) {
    for (const dir of dirs) await loadExclusionCount(dir)
  }
  /** A folder that left the list leaves no count and no open panel. */
  function forget(dir) {
    const { [dir]: _gone, ...rest } = exclusionCounts.value
    exclusionCounts.value = rest
    if (excl.value?.dir === dir) excl.value = null
  }

  async function toggleExclusions(dir) {
    if (excl.value?.dir === dir) {
      excl.value = null
      return
    }
    const mine = ++seq
    excl.value = { dir, loading: true, subdirs: [], ticked: new Set(), photos: {} }
    const [subdirs, excluded] = await Promise.all([
      sources.subfolders(dir).catch((e) => (console.warn('get_subdirs failed:', e), [])),
      sources.exclusions(dir).catch((e) => (console.warn('get_dir_exclusions failed:', e), [])),
    ])
    if (mine !== seq || excl.value?.dir !== dir) return
    excl.value = { dir, loading: false, subdirs, ticked: new Set(excluded), photos: {} }
    countPhotos(dir, subdirs, mine)
  }
  async function countPhotos(dir, subdirs, mine) {
    const photos = await subfolderPhotos(sources, subdirs)
    if (mine === seq && excl.value?.dir === dir) excl.value = { ...excl.value, photos }
  }
  /** A sub-folder with no photo at any depth (false until counted). */
  const withoutPhotos = (sd) => !sd.has_images && excl.value?.photos?.[sd.path] === 0

  function tick(path) {
    const p = excl.value
    if (!p) return
    const next = new Set(p.ticked)
    if (next.has(path)) next.delete(path)
    else next.add(path)
    excl.value = { ...p, ticked: next }
  }

  async function saveExclusions() {
    const p = excl.value
    if (!p || p.loading) return
    const excluded = [...p.ticked]
    try {
      await sources.setExclusions(p.dir, excluded)
    } catch (e) {
      // Nothing changed in the back end: the panel stays open with the user's ticks to retry.
      console.warn('set_dir_exclusions failed:', e)
      showToast(errorText(e) || keyedText('app.unknownError'), 'error')
      return
    }
    exclusionCounts.value = { ...exclusionCounts.value, [p.dir]: excluded.length }
    excl.value = null
    onSaved(p.dir)
  }

  return { exclusionCounts, excl, withoutPhotos, loadExclusionCount, loadExclusionCounts, forget, toggleExclusions, tick, saveExclusions }
}
