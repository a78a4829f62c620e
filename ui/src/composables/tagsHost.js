// The shell's side of favourites and tags: the tag dialog's state, the toasts of each change
// (one per tag when the selection is tagged), the quick tags of the search box, automatic
// tagging from the sidebar, and the loads at start-up (the automatic ones when idle) and
// after a cleared index. The data and its saving live in the tags store; the back end's
// events that change them (a backup import, photos moved) are the backend store's, which
// loads them again with `loadTagsAndFavorites`. The photo hosts create one host.
import { ref, computed, watch } from 'vue'
import { errorText } from '../ipc/ipc.js'
import { commands } from '../ipc/commands.js'
import { readText } from '../lib/storage.js'
import { toastWhenSaved } from '../lib/latestOnly.js'
import { keyedText } from '../lib/pageText.js'

// The popular searches offered while the library has no tags, in this order.
export const DEFAULT_QUICK_TAGS = [
  ['Food', 'utensils'],
  ['Scenery', 'mountain'],
  ['Selfie', 'user'],
  ['Document', 'file-text'],
  ['Invoice', 'receipt'],
  ['IdCard', 'id-card'],
  ['Wechat', 'message-circle'],
  ['Contract', 'file-signature'],
  ['Baby', 'baby'],
  ['Sunset', 'sunset'],
  ['Cat', 'cat'],
  ['Travel', 'plane'],
]

// The eight names on most photos (ties in the order first met), else the defaults.
export function quickTagList(imageTags, aiTagNames, t) {
  const counts = new Map()
  for (const list of Object.values(imageTags || {})) for (const n of list || []) counts.set(n, (counts.get(n) || 0) + 1)
  if (!counts.size) return DEFAULT_QUICK_TAGS.map(([k, icon]) => ({ text: t(`app.quickTag${k}`), icon, kind: 'hot', isAi: false }))
  const ai = new Set(aiTagNames || [])
  return [...counts.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 8)
    .map(([text]) => ({ text, icon: null, kind: 'mine', isAi: ai.has(text) }))
}

/** The stored favourites, then the stored tags, into the tags store. */
export async function loadTagsAndFavorites(tags) {
  await tags.loadFavorites()
  await tags.loadTags()
}

// The user's own actions go to the local behaviour table unless recording is switched off.
function recordBehavior(event, target, detail) {
  if (readText('quillmere.behaviorRecording') === '0') return
  commands.recordBehaviorEvents([{ event, target, detail, ts: Date.now() }]).catch(() => {})
}

export function createTagsHost({ tags, t, showToast, indexState = null, whenIdle = (fn) => setTimeout(fn, 0) }) {
  const dialogOpen = ref(false)
  const dialogPath = ref('')
  const batchPaths = ref([])
  const unlisteners = []

  function openTagDialog(path) {
    if (!path) return
    batchPaths.value = []
    dialogPath.value = path
    dialogOpen.value = true
  }
  function openBatchTagDialog(paths) {
    if (!paths?.length) return
    dialogPath.value = ''
    batchPaths.value = [...paths]
    dialogOpen.value = true
  }
  function closeTagDialog() {
    dialogOpen.value = false
    batchPaths.value = []
  }

  function addTag(path, tag) {
    if (tags.addTag(path, tag)) toastWhenSaved(tags.tagsSaved(), showToast, keyedText('app.tagAdded', { tag: String(tag).trim() }), 'success')
  }
  // The selection's road: one change, one save and one toast for the tag, however many photos.
  // Answers how many photos gained it.
  function addTagToPhotos(paths, tag) {
    const n = tags.addTagToPhotos(paths, tag)
    if (n) toastWhenSaved(tags.tagsSaved(), showToast, keyedText('app.tagAddedMany', { tag: String(tag).trim(), n }, n), 'success')
    return n
  }
  function removeTag(path, tag) {
    if (tags.removeTag(path, tag)) toastWhenSaved(tags.tagsSaved(), showToast, keyedText('app.tagRemoved', { tag }), 'info')
  }
  function deleteTag(name) {
    if (name) tags.deleteTag(name)
  }
  function toggleFavorite(path) {
    if (!path) return
    const on = tags.toggleFavorite(path)
    toastWhenSaved(tags.favoritesSaved(), showToast, keyedText(on ? 'app.favorited' : 'app.unfavorited'), on ? 'success' : 'info')
    recordBehavior('favorite_toggle', path, { favorite: on })
  }

  // Without the CLIP model every photo vector is a placeholder: a run could only find nothing.
  async function modelMissing() {
    try {
      const state = await commands.getModelState()
      return !!state && state.exists === false
    } catch {
      return false // unknown: the run itself says what is wrong
    }
  }

  async function generateAutoTags() {
    if (tags.autoTagLoading) return
    try {
      const run = await tags.runAutoTags({ topK: 5, threshold: 0.27, modelReady: async () => !(await modelMissing()) })
      if (run?.noModel) showToast(t('app.autoTagNoModel'), 'error')
      else if (run) showToast(t('app.autoTagDone', { n: run.photos }), 'success')
    } catch (e) {
      console.error('Auto tag failed:', e)
      // The back end says why (no AI model installed, for one).
      const why = (e && e.message) || errorText(e)
      showToast(why ? `${t('app.autoTagFailed')}: ${why}` : t('app.autoTagFailed'), 'error')
    }
  }

  const quickTags = computed(() => {
    void tags.tagsVersion
    return quickTagList(tags.imageTags, tags.aiTagNames, t)
  })

  function start() {
    // Tags and favourites load at once (the sidebar and the photo menus show them); the stored
    // automatic results merge in when the page is idle.
    const loaded = loadTagsAndFavorites(tags)
    whenIdle(async () => {
      await loaded
      await tags.loadAutoTags()
    })
    if (indexState) {
      unlisteners.push(
        watch(
          () => indexState.value?.cleared,
          (cleared) => cleared && loadTagsAndFavorites(tags),
        ),
      )
    }
  }
  function stop() {
    for (const u of unlisteners.splice(0)) u()
  }

  return {
    dialogOpen,
    dialogPath,
    batchPaths,
    openTagDialog,
    openBatchTagDialog,
    closeTagDialog,
    addTag,
    addTagToPhotos,
    removeTag,
    deleteTag,
    toggleFavorite,
    generateAutoTags,
    quickTags,
    start,
    stop,
  }
}
