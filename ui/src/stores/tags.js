// Photo tags (sync_get_tags: path -> names) and favourites (sync_get_favorites) as the sidebar,
// the tag dialog, the viewer and the filters read them. `tagsVersion` and `favoritesVersion`
// grow on every change so views that derive from them recompute; `aiTagNames` are the names
// automatic tagging and classification produced.
//
// `imageTags` is what the UI shows. The stored automatic results merged in at start-up are a
// display layer (`displayOnly` pairs): every save sends `imageTags` without them, so a pair
// that exists only through that merge is never written. Each change is made on screen first,
// then written to browser storage (the fallback copy) and saved whole through the bridge; a
// refused save is toasted and never retried (the next save that lands carries the change).
import { defineStore } from 'pinia'
import { ref, computed } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { readJson, readObject, writeJson } from '../lib/storage.js'
import { latestOnly } from '../lib/latestOnly.js'
import { toastSaveFailure } from './ui.js'
import { moveMap, moveKeys, movePaths } from '../lib/photoMoves.js'
import { isTagMap, cleanList, withDisplayLayer } from '../lib/tagMaps.js'
import { usePhotoEditsStore } from './photoEdits.js'
import { addResultTags, removeAddedPairs, resultNames, forgetAddedPair, forgetAddedPairs, forgetAddedName, generateAutoTags } from '../composables/autoTags.js'

export const FAVORITES_KEY = 'photo_favorites'
export const TAGS_KEY = 'photo_tags'

export const useTagsStore = defineStore('tags', () => {
  const imageTags = ref({})
  const tagsVersion = ref(0)
  const favorites = ref([])
  const favoritesVersion = ref(0)
  const autoTagLoading = ref(false)
  // The names of the last automatic results and the classification names.
  const autoNames = ref([])
  const classificationNames = ref([])
  const aiTagNames = computed(() => [...new Set([...autoNames.value, ...classificationNames.value])])
  let displayOnly = {}
  const edits = usePhotoEditsStore()

  const favoriteSet = computed(() => new Set(favorites.value))
  const isFavorite = (path) => favoriteSet.value.has(path)

  function bumpTags() {
    tagsVersion.value++
  }

  // The map a save sends: what is shown, without the display-only pairs.
  function savedTags() {
    return removeAddedPairs(imageTags.value, displayOnly)
  }
  function dropDisplayOnly(path, name) {
    const list = displayOnly[path]
    if (!list) return
    const left = name === undefined ? [] : list.filter((n) => n !== name)
    if (left.length) displayOnly[path] = left
    else delete displayOnly[path]
  }

  // The AI tags a tagging run added (path -> names), sent as automatic with every save until
  // one lands: the back end stores a pair new to it as the user's unless it is named here, and
  // "Clear all AI tags" or a later run must find the automatic ones.
  let pendingAuto = {}
  async function sendTagMap() {
    const auto = pendingAuto
    const hasAuto = Object.keys(auto).length > 0
    await commands.syncSetTags({ tags: savedTags() }, hasAuto ? { tags: auto } : null)
    if (pendingAuto === auto) pendingAuto = {}
  }

  // Each answers whether the save carrying the newest change landed; `tagsSaved()` and
  // `favoritesSaved()` answer that of the last change, for the toast that says it was kept.
  const sendTags = latestOnly(sendTagMap, { report: toastSaveFailure('Failed to save tags to backend:') })
  let tagSave = Promise.resolve(true)
  function saveTags() {
    writeJson(TAGS_KEY, savedTags())
    return (tagSave = edits.after('tags', sendTags()))
  }
  // A save that also names pairs as automatic (added: path -> names).
  function saveTagsWithAuto(added) {
    if (added && Object.keys(added).length) {
      const next = { ...pendingAuto }
      for (const [path, names] of Object.entries(added)) next[path] = [...new Set([...(next[path] || []), ...names])]
      pendingAuto = next
    }
    return saveTags()
  }

  const sendFavorites = latestOnly(() => commands.syncSetFavorites({ favorites: [...favorites.value] }), { report: toastSaveFailure('Failed to save favorites to backend:') })
  let favoriteSave = Promise.resolve(true)
  function saveFavorites() {
    writeJson(FAVORITES_KEY, [...favorites.value])
    return (favoriteSave = edits.after('favorites', sendFavorites()))
  }
  // Writes from outside the store (a backup restore) in the save lines: the saves asked before
  // one land first, and those asked meanwhile send what it leaves, `rebase` of what is held (the
  // display-only pairs stay shown and unsaved).
  function tagsWriteThrough(write, rebase) {
    return sendTags.exclusive(async () => {
      const stored = await write()
      showStored(rebase(savedTags()))
      return stored
    })
  }
  function favoritesWriteThrough(write, rebase) {
    return sendFavorites.exclusive(async () => {
      const stored = await write()
      favorites.value = rebase([...favorites.value])
      favoritesVersion.value++
      return stored
    })
  }

  // Answers the new state.
  function toggleFavorite(path) {
    if (!path) return false
    const on = !favoriteSet.value.has(path)
    favorites.value = on ? [...favorites.value, path] : favorites.value.filter((p) => p !== path)
    favoritesVersion.value++
    saveFavorites()
    return on
  }
  // Many photos in or out of the favourites with one save; answers how many changed.
  function setFavorites(paths, on) {
    const have = favoriteSet.value
    const change = [...new Set(paths)].filter((p) => p && have.has(p) !== on)
    if (!change.length) return 0
    const gone = new Set(change)
    favorites.value = on ? [...favorites.value, ...change] : favorites.value.filter((p) => !gone.has(p))
    favoritesVersion.value++
    saveFavorites()
    return change.length
  }

  // One name onto many photos with one map update and one save; answers how many photos
  // gained it. A tag held only through the display layer becomes the user's (saved) without
  // counting as gained: the photo showed it already.
  function addTagToPhotos(paths, tag) {
    const name = String(tag || '').trim()
    const targets = [...new Set(paths || [])].filter(Boolean)
    if (!name || !targets.length) return 0
    forgetAddedPairs(targets, name)
    const next = { ...imageTags.value }
    let gained = 0
    let adopted = 0
    for (const path of targets) {
      if (displayOnly[path]?.includes(name)) {
        dropDisplayOnly(path, name)
        adopted++
        continue
      }
      const have = next[path] || []
      if (have.includes(name)) continue
      next[path] = [...have, name]
      gained++
    }
    if (!gained && !adopted) return 0
    if (gained) imageTags.value = next
    bumpTags()
    saveTags()
    return gained
  }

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

  // Answers whether the photo got the tag.
  function addTag(path, tag) {
    return addTagToPhotos([path], tag) > 0
  }

  function removeTag(path, tag) {
    const have = imageTags.value[path]
    if (!have) return false
    const next = { ...imageTags.value }
    const left = have.filter((n) => n !== tag)
    if (left.length) next[path] = left
    else delete next[path]
    imageTags.value = next
    const shownOnly = !!displayOnly[path]?.includes(tag)
    dropDisplayOnly(path, tag)
    forgetAddedPair(path, tag)
    // A pair from the stored automatic results would be shown again at the next start.
    if (shownOnly || autoNames.value.includes(tag)) forgetAuto(commands.forgetAutoTag(tag, path), 'pair')
    bumpTags()
    saveTags()
    return true
  }

  // The name off every photo, one save.
  function deleteTag(name) {
    const next = {}
    for (const [path, list] of Object.entries(imageTags.value)) {
      const left = list.filter((n) => n !== name)
      if (left.length) next[path] = left
      dropDisplayOnly(path, name)
    }
    imageTags.value = next
    forgetAddedName(name)
    // The stored automatic results would bring the name back at the next start.
    forgetAuto(commands.forgetAutoTag(name), 'name')
    bumpTags()
    saveTags()
  }

  // Photos that left the library. The back end dropped their tag and favourite rows with the
  // photos, so they only leave what is shown and the local copies; a save would send nothing new.
  // Held on, they would count in the sidebar's tag list and come back with the next save. A save
  // still on its way carries them, though, and may land after the drop: one more follows it.
  function forgetPhotos(paths) {
    const gone = new Set(paths)
    if (!gone.size) return
    if (Object.keys(imageTags.value).some((p) => gone.has(p))) {
      imageTags.value = Object.fromEntries(Object.entries(imageTags.value).filter(([p]) => !gone.has(p)))
      for (const p of gone) dropDisplayOnly(p)
      bumpTags()
      if (sendTags.busy()) saveTags()
      else writeJson(TAGS_KEY, savedTags())
    }
    if (favorites.value.some((p) => gone.has(p))) {
      favorites.value = favorites.value.filter((p) => !gone.has(p))
      favoritesVersion.value++
      if (sendFavorites.busy()) saveFavorites()
      else writeJson(FAVORITES_KEY, [...favorites.value])
    }
  }

  // Photos moved on disk (their rows moved with them): shown at once, no save; a load merges by path.
  function photosMoved(from, to) {
    const moves = moveMap(from, to)
    imageTags.value = moveKeys(imageTags.value, moves)
    displayOnly = moveKeys(displayOnly, moves)
    favorites.value = movePaths(favorites.value, moves)
    bumpTags()
    favoritesVersion.value++
    writeJson(TAGS_KEY, savedTags())
    writeJson(FAVORITES_KEY, [...favorites.value])
  }

  // A path's loaded list replaces the one held (and its display-only pairs); other paths stay.
  function mergeTags(loaded) {
    const next = { ...imageTags.value }
    for (const [path, list] of Object.entries(loaded)) {
      const clean = cleanList(list)
      if (clean.length) next[path] = clean
      else delete next[path]
      dropDisplayOnly(path)
    }
    imageTags.value = next
    bumpTags()
  }

  // A load asked while one is in flight shares it (start-up asks from more than one place).
  function shared(load) {
    let inFlight = null
    return () => (inFlight ??= load().finally(() => (inFlight = null)))
  }

  // Answers null, or the bridge's error text when the local copy had to stand in.
  const loadTags = shared(async () => {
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

  // A stored map replaces the held one; display-only pairs stay shown.
  function showStored(stored) {
    const shown = withDisplayLayer(stored, displayOnly)
    displayOnly = shown.layer
    imageTags.value = shown.tags
    bumpTags()
  }

  // After the back end changed tags itself (auto-categorising, its undo).
  async function reloadTags() {
    try {
      const res = await commands.syncGetTags()
      if (isTagMap(res?.tags)) showStored(res.tags)
    } catch (e) {
      console.warn('[Tags] reload failed:', e)
    }
  }

  const loadFavorites = shared(async () => {
    let failure = null
    let list = null
    try {
      const res = await commands.syncGetFavorites()
      if (Array.isArray(res?.favorites) && res.favorites.length) list = res.favorites
    } catch (e) {
      failure = errorText(e)
    }
    if (!list) {
      const local = readJson(FAVORITES_KEY)
      list = Array.isArray(local) ? local : []
    }
    const add = list.filter((p) => typeof p === 'string' && p && !favoriteSet.value.has(p))
    if (add.length) {
      favorites.value = [...favorites.value, ...add]
      favoritesVersion.value++
    }
    return failure
  })

  // Start-up: the stored automatic results are shown (display only) and their names marked,
  // then the classification names. Failures leave things as they are.
  async function loadAutoTags() {
    try {
      const results = await commands.getAutoTags()
      if (isTagMap(results) && Object.keys(results).length) {
        const { tags, added } = addResultTags(imageTags.value, results)
        for (const [path, names] of Object.entries(added)) displayOnly[path] = [...(displayOnly[path] || []), ...names]
        imageTags.value = tags
        autoNames.value = resultNames(results)
        bumpTags()
      }
    } catch {
      /* no stored results */
    }
    try {
      const names = await commands.syncGetClassificationTags()
      if (Array.isArray(names) && names.length) {
        classificationNames.value = names.filter((n) => typeof n === 'string')
      }
    } catch {
      /* none */
    }
  }

  // One automatic run: the start-up layer and the last run's own pairs go, the tagger's names
  // are added where missing. Answers { photos } or throws the command's error; { noModel: true }
  // and nothing changed when `modelReady` (asked while the run shows as loading) says no.
  async function runAutoTags({ topK = 5, threshold = 0.27, modelReady = null } = {}) {
    if (autoTagLoading.value) return null
    autoTagLoading.value = true
    try {
      if (modelReady && !(await modelReady())) return { noModel: true }
      imageTags.value = savedTags()
      displayOnly = {}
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

  return {
    imageTags,
    tagsVersion,
    favorites,
    favoritesVersion,
    aiTagNames,
    autoTagLoading,
    isFavorite,
    toggleFavorite,
    setFavorites,
    addTag,
    addTagToPhotos,
    removeTag,
    deleteTag,
    forgetPhotos,
    photosMoved,
    loadTags,
    reloadTags,
    loadFavorites,
    loadAutoTags,
    runAutoTags,
    tagsWriteThrough,
    favoritesWriteThrough,
    tagsSaved: () => tagSave,
    favoritesSaved: () => favoriteSave,
  }
})
