// Photo tags (sync_get_tags: path -> names) as the sidebar, the tag dialog, the viewer and the
// filters read them, and what the window does with them (the tag dialog's additions, for one
// photo or the selection; the dialog itself is its own store), each change with its toast once
// saved, automatic tagging, the quick tags of the search box and the loads at start-up (the
// automatic results when idle). `tagsVersion` grows on every change so views that derive from
// it recompute; `aiTagNames` are the names automatic tagging and classification produced.
//
// `imageTags` is what the UI shows. The stored automatic results merged in at start-up are a
// display layer (`displayOnly` pairs): every save sends `imageTags` without them, so a pair
// that exists only through that merge is never written. Each change is made on screen first,
// then written to browser storage (the fallback copy) and saved whole through the bridge; a
// refused save is toasted and never retried (the next save that lands carries the change).
import { defineStore } from 'pinia'
import { ref, shallowRef, computed, toRaw } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { readObject, writeJson } from '../lib/storage.js'
import { latestOnly, toastWhenSaved } from '../lib/latestOnly.js'
import { t } from '../i18n/index.js'
import { keyedText } from '../lib/pageText.js'
import { moveMap, moveKeys } from '../lib/photoMoves.js'
import { isTagMap, withoutPair, withoutName, withName, withLoadedOverLayer, withDisplayLayer, withNamesJoined, nameCounts } from '../lib/tagMaps.js'
import { quickTagList } from '../lib/quickTags.js'
import { addResultTags, removeAddedPairs, resultNames, forgetAddedPair, forgetAddedPairs, forgetAddedName, generateAutoTags } from '../composables/autoTags.js'
import { usePhotoEditsStore } from './photoEdits.js'
import { useFavoritesStore, sharedLoad } from './favorites.js'
import { useUiStore, toastSaveFailure } from './ui.js'
import { useConfirmStore } from './confirm.js'

export const TAGS_KEY = 'photo_tags'

// What the views read: the shown map, its version and the automatic names.
function tagState() {
  // path -> names of every tagged photo (tens of thousands in a large library): replaced whole on
  // every change, never edited in place, so it is held as it is and not made deeply reactive.
  const imageTags = shallowRef({})
  const tagsVersion = ref(0)
  // The names of the last automatic results and the classification names.
  const autoNames = ref([])
  const classificationNames = ref([])
  const aiTagNames = computed(() => [...new Set([...autoNames.value, ...classificationNames.value])])
  return { imageTags, tagsVersion, autoNames, classificationNames, aiTagNames, bumpTags: () => tagsVersion.value++ }
}

// The display-only pairs (path -> names) over the shown map, and the map a save sends without them.
function displayLayer({ imageTags }) {
  let displayOnly = {}
  return {
    pairs: () => displayOnly,
    replace: (layer) => (displayOnly = layer),
    holds: (path, name) => !!displayOnly[path]?.includes(name),
    // A path's pairs (all of them without a name) leave the layer.
    drop(path, name) {
      const list = displayOnly[path]
      if (!list) return
      const left = name === undefined ? [] : list.filter((n) => n !== name)
      if (left.length) displayOnly[path] = left
      else delete displayOnly[path]
    },
    add(added) {
      for (const [path, names] of Object.entries(added)) displayOnly[path] = [...(displayOnly[path] || []), ...names]
    },
    // The map a save sends: what is shown, without the display-only pairs.
    savedTags: () => removeAddedPairs(imageTags.value, displayOnly),
  }
}

// A loaded or stored map in place of the one held, the display-only pairs kept shown over it.
function tagShowing({ imageTags, bumpTags }, layer) {
  function show({ tags, layer: left }) {
    layer.replace(left)
    imageTags.value = tags
    bumpTags()
  }
  return {
    // A path's loaded list replaces the one held; its display-only pairs stay shown over it (the
    // tag's listing holds them too: a load after a move must not hide them until the next start).
    mergeTags: (loaded) => show(withLoadedOverLayer(imageTags.value, loaded, layer.pairs())),
    // A stored map replaces the held one; display-only pairs stay shown.
    showStored: (stored) => show(withDisplayLayer(stored, layer.pairs())),
  }
}

// The saves through the bridge, one at a time, with the browser's copy written first.
function tagSaves(layer, { showStored }) {
  const edits = usePhotoEditsStore()
  // The AI tags a tagging run added (path -> names), sent as automatic with every save until
  // one lands: the back end stores a pair new to it as the user's unless it is named here, and
  // "Clear all AI tags" or a later run must find the automatic ones.
  let pendingAuto = {}
  async function sendTagMap() {
    const auto = pendingAuto
    const hasAuto = Object.keys(auto).length > 0
    await commands.syncSetTags({ tags: layer.savedTags() }, hasAuto ? { tags: auto } : null)
    if (pendingAuto === auto) pendingAuto = {}
  }
  // Answers whether the save carrying the newest change landed; `tagsSaved()` answers that of
  // the last change, for the toast that says it was kept.
  const sendTags = latestOnly(sendTagMap, { report: toastSaveFailure('Failed to save tags to backend:') })
  let tagSave = Promise.resolve(true)
  function saveTags() {
    writeJson(TAGS_KEY, layer.savedTags())
    return (tagSave = edits.after('tags', sendTags()))
  }
  // A save that also names pairs as automatic (added: path -> names).
  function saveTagsWithAuto(added) {
    if (added && Object.keys(added).length) pendingAuto = withNamesJoined(pendingAuto, added)
    return saveTags()
  }
  // A write from outside the store (a backup restore) in the save line: the saves asked before
  // it land first, and those asked meanwhile send what it leaves, `rebase` of what is held (the
  // display-only pairs stay shown and unsaved).
  function tagsWriteThrough(write, rebase) {
    return sendTags.exclusive(async () => {
      const stored = await write()
      showStored(rebase(layer.savedTags()))
      return stored
    })
  }
  return { sendTags, saveTags, saveTagsWithAuto, tagsWriteThrough, tagsSaved: () => tagSave }
}

// The user's additions: one photo, or one name onto the selection.
function tagAdditions({ imageTags, bumpTags }, layer, { saveTags, tagsSaved }, toast) {
  // One name onto many photos with one map update and one save; answers how many photos
  // gained it. A tag held only through the display layer becomes the user's (saved) without
  // counting as gained: the photo showed it already.
  function addName(paths, tag) {
    const name = String(tag || '').trim()
    const targets = [...new Set(paths || [])].filter(Boolean)
    if (!name || !targets.length) return 0
    forgetAddedPairs(targets, name)
    const adopted = targets.filter((path) => layer.holds(path, name))
    for (const path of adopted) layer.drop(path, name)
    const { tags: next, gained } = withName(imageTags.value, targets, name)
    if (!gained.length && !adopted.length) return 0
    if (gained.length) imageTags.value = next
    bumpTags()
    saveTags()
    return gained.length
  }
  // The selection's road: one change, one save and one toast for the tag, however many photos.
  function addTagToPhotos(paths, tag) {
    const n = addName(paths, tag)
    if (n) toastWhenSaved(tagsSaved(), toast, keyedText('app.tagAddedMany', { tag: String(tag).trim(), n }, n), 'success')
    return n
  }
  // Answers whether the photo got the tag.
  function addTag(path, tag) {
    const added = addName([path], tag) > 0
    if (added) toastWhenSaved(tagsSaved(), toast, keyedText('app.tagAdded', { tag: String(tag).trim() }), 'success')
    return added
  }
  return { addTag, addTagToPhotos }
}

// The user's removals: a pair, or a name off every photo.
function tagRemovals({ imageTags, autoNames, bumpTags }, layer, { saveTags, tagsSaved }, toast) {
  const edits = usePhotoEditsStore()
  // The tag lists the back end answers hold its automatic pairs too: they follow once it forgot one.
  function forgetAuto(forgetting, what) {
    edits.after(
      'tags',
      forgetting.then(
        () => true,
        (e) => console.warn(`[Tags] forgetting the automatic ${what} failed:`, e) ?? false,
      ),
    )
  }
  function removeTag(path, tag) {
    if (!imageTags.value[path]) return false
    imageTags.value = withoutPair(imageTags.value, path, tag)
    const shownOnly = layer.holds(path, tag)
    layer.drop(path, tag)
    forgetAddedPair(path, tag)
    // A pair from the stored automatic results would be shown again at the next start.
    if (shownOnly || autoNames.value.includes(tag)) forgetAuto(commands.forgetAutoTag(tag, path), 'pair')
    bumpTags()
    saveTags()
    toastWhenSaved(tagsSaved(), toast, keyedText('app.tagRemoved', { tag }), 'info')
    return true
  }
  // The name off every photo, one save, once the user said yes to a question naming the tag
  // and its photos; answers whether it went.
  async function deleteTag(name) {
    if (!name) return false
    const n = nameCounts(imageTags.value).get(name) || 0
    const ok = await useConfirmStore().confirm({
      title: t('tags.deleteConfirmTitle', { name }),
      desc: t('tags.deleteConfirmDesc', { n }, n),
      confirmText: t('tags.delete'),
      danger: true,
    })
    if (!ok) return false
    forgetName(name)
    return true
  }
  function forgetName(name) {
    for (const path of Object.keys(imageTags.value)) layer.drop(path, name)
    imageTags.value = withoutName(imageTags.value, name)
    forgetAddedName(name)
    // The stored automatic results would bring the name back at the next start.
    forgetAuto(commands.forgetAutoTag(name), 'name')
    bumpTags()
    saveTags()
  }
  return { removeTag, deleteTag }
}

// Photos that left the library or moved on disk.
function photosFollowed({ imageTags, bumpTags }, layer, { sendTags, saveTags }) {
  // Photos that left the library. The back end dropped their tag rows with the photos, so they
  // only leave what is shown and the local copy; a save would send nothing new. Held on, they
  // would count in the sidebar's tag list and come back with the next save. A save still on its
  // way carries them, though, and may land after the drop: one more follows it.
  function forgetPhotos(paths) {
    const gone = new Set(paths)
    if (!gone.size || !Object.keys(imageTags.value).some((p) => gone.has(p))) return
    imageTags.value = Object.fromEntries(Object.entries(imageTags.value).filter(([p]) => !gone.has(p)))
    for (const p of gone) layer.drop(p)
    bumpTags()
    if (sendTags.busy()) saveTags()
    else writeJson(TAGS_KEY, layer.savedTags())
  }

  // Photos moved on disk (their rows moved with them): shown at once, no save; a load merges by path.
  function photosMoved(from, to) {
    const moves = moveMap(from, to)
    imageTags.value = moveKeys(imageTags.value, moves)
    layer.replace(moveKeys(layer.pairs(), moves))
    bumpTags()
    writeJson(TAGS_KEY, layer.savedTags())
  }
  return { forgetPhotos, photosMoved }
}

// The loads: the stored tags (the local copy standing in), a reload, and the automatic results.
function tagLoads({ imageTags, autoNames, classificationNames, bumpTags }, layer, { mergeTags, showStored }) {
  // Answers null, or the bridge's error text when the local copy had to stand in.
  const loadTags = sharedLoad(async () => {
    let failure = null
    try {
      const res = await commands.syncGetTags()
      if (isTagMap(res?.tags) && Object.keys(res.tags).length) {
        mergeTags(res.tags)
        return null
      }
    } catch (e) {
      failure = errorText(e)
    }
    const local = readObject(TAGS_KEY)
    if (local) mergeTags(local)
    return failure
  })
  // After the back end changed tags itself (auto-categorising, its undo).
  async function reloadTags() {
    try {
      const res = await commands.syncGetTags()
      if (isTagMap(res?.tags)) showStored(res.tags)
    } catch (e) {
      console.warn('[Tags] reload failed:', e)
    }
  }
  /** The stored favourites, then the stored tags (at start-up, after a cleared index or an import). */
  async function loadTagsAndFavorites() {
    await useFavoritesStore().loadFavorites()
    await loadTags()
  }

  // Start-up: the stored automatic results are shown (display only) and their names marked,
  // then the classification names. Failures leave things as they are.
  async function loadAutoTags() {
    try {
      const results = await commands.getAutoTags()
      if (isTagMap(results) && Object.keys(results).length) {
        const { tags, added } = addResultTags(imageTags.value, results)
        layer.add(added)
        imageTags.value = tags
        autoNames.value = resultNames(results)
        bumpTags()
      }
    } catch {
      /* no stored results */
    }
    try {
      const names = await commands.syncGetClassificationTags()
      if (Array.isArray(names) && names.length) classificationNames.value = names.filter((n) => typeof n === 'string')
    } catch {
      /* none */
    }
  }
  /** Tags and favourites at once (the sidebar and the photo menus show them); the stored automatic results merge in when `whenIdle` runs. */
  function start(whenIdle) {
    const loaded = loadTagsAndFavorites()
    whenIdle(async () => {
      await loaded
      await loadAutoTags()
    })
  }
  return { loadTags, reloadTags, loadTagsAndFavorites, loadAutoTags, start }
}

// Automatic tagging: a run, and the sidebar's run with its toast.
function autoTagging({ imageTags, autoNames, bumpTags }, layer, { saveTagsWithAuto }, toast) {
  const autoTagLoading = ref(false)
  // One automatic run: the start-up layer and the last run's own pairs go, the tagger's names
  // are added where missing. Answers { photos } or throws the command's error; { noModel: true }
  // and nothing changed when `modelReady` (asked while the run shows as loading) says no.
  async function runAutoTags({ topK = 5, threshold = 0.27, modelReady = null } = {}) {
    if (autoTagLoading.value) return null
    autoTagLoading.value = true
    try {
      if (modelReady && !(await modelReady())) return { noModel: true }
      imageTags.value = layer.savedTags()
      layer.replace({})
      autoNames.value = []
      const run = await generateAutoTags({
        invoke: (_name, args) => commands.autoTag(args.topK, args.threshold),
        getTags: () => imageTags.value,
        setTags: (tags) => {
          imageTags.value = tags
          bumpTags()
        },
        save: (_tags, added) => saveTagsWithAuto(added),
        topK,
        threshold,
      })
      autoNames.value = run.names
      return run
    } finally {
      autoTagLoading.value = false
    }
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
  /** The sidebar's automatic tagging, with its toast. */
  async function autoTagLibrary() {
    if (autoTagLoading.value) return
    try {
      const run = await runAutoTags({ topK: 5, threshold: 0.27, modelReady: async () => !(await modelMissing()) })
      if (run?.noModel) toast(t('app.autoTagNoModel'), 'error')
      else if (run) toast(t('app.autoTagDone', { n: run.photos }), 'success')
    } catch (e) {
      console.error('Auto tag failed:', e)
      // The back end says why (no AI model installed, for one).
      const why = (e && e.message) || errorText(e)
      toast(why ? `${t('app.autoTagFailed')}: ${why}` : t('app.autoTagFailed'), 'error')
    }
  }
  return { autoTagLoading, runAutoTags, autoTagLibrary }
}

export const useTagsStore = defineStore('tags', () => {
  const state = tagState()
  const { imageTags, tagsVersion, aiTagNames } = state
  const layer = displayLayer(state)
  const showing = tagShowing(state, layer)
  const saves = tagSaves(layer, showing)
  const ui = useUiStore()
  const toast = (...a) => ui.showToast(...a)

  // The names' photo counts, taken once a change of the map (the plain map: it is replaced
  // whole): over a large tagged library a count is a long task, and the search box's quick tags
  // and the sidebar's list each counted again, and again when only the automatic names changed.
  const tagCounts = computed(() => {
    void tagsVersion.value
    return nameCounts(toRaw(imageTags.value))
  })
  const quickTags = computed(() => quickTagList(tagCounts.value, aiTagNames.value, t))

  return {
    imageTags,
    tagsVersion,
    aiTagNames,
    tagCounts,
    quickTags,
    ...tagAdditions(state, layer, saves, toast),
    ...tagRemovals(state, layer, saves, toast),
    ...photosFollowed(state, layer, saves),
    ...tagLoads(state, layer, showing),
    ...autoTagging(state, layer, saves, toast),
    tagsWriteThrough: saves.tagsWriteThrough,
    tagsSaved: saves.tagsSaved,
  }
})
