// The back end as the window follows it: its live states (the model, the index, memory
// pressure, power, thumbnail generation, the embedding backfill, the close prompt) and its
// events (embed-progress, photos-removed, photos-moved, thumbnail-ready, ocr-backfill-done,
// backup-imported, thumbnail-cache-cleared, the source folders' status changes). Every
// listener of the window's back-end channels is here, bound by `start` and `listenEvents` and
// let go by `stop`; what each one changes belongs to the store it names.
import { defineStore, storeToRefs } from 'pinia'
import { computed, watch } from 'vue'
import { listen, ensureEvents, errorText } from '../ipc/ipc.js'
import { commands } from '../ipc/commands.js'
import { watchState } from '../ipc/useWatch.js'
import { setMemoryLevel, setPowerState } from '../ipc/liveState.js'
import { completionNotice } from '../composables/shell.js'
import { useAppStore } from './app.js'
import { useUiStore } from './ui.js'
import { useLibraryStore } from './library.js'
import { useSearchStore } from './search.js'
import { useThumbnailStore } from './thumbnails.js'
import { useRotationsStore } from './rotations.js'
import { useAlbumsStore } from './albums.js'
import { useSmartAlbumsStore } from './smartAlbums.js'
import { useFilterCandidatesStore } from './filterCandidates.js'
import { useSelectionStore } from './selection.js'
import { useTagsStore } from './tags.js'
import { useFavoritesStore } from './favorites.js'
import { useScanStore } from './scan.js'
import { moveRows } from '../lib/resultRows.js'
import { keyedText } from '../lib/pageText.js'

// The live states, each a ref its channel keeps; the channels open with `starts` and close
// with `stops`, run by the store's `start` and `stop`.
function liveStates(autoIndexNews) {
  const starts = []
  const stops = []
  const lifecycle = { onMounted: (fn) => starts.push(fn), onUnmounted: (fn) => stops.push(fn) }
  const live = (name, initial, hydrate) => watchState(name, initial, hydrate, lifecycle)
  return {
    starts,
    stops,
    modelState: live('bridge:watch:ModelState', { exists: false, clip_ready: false, model_dir: '', inference_backend: '', loading: false, init_hint: '' }, commands.getModelState),
    indexState: live('bridge:watch:IndexState', { db_count: 0, cleared: false, auto_index_seq: 0, auto_index_status: null, auto_index_new_count: 0, auto_index_current: 0, auto_index_total: 0, auto_index_last_error: null }, () => commands.getIndexState().then(autoIndexNews.found)),
    memState: live('bridge:watch:MemoryPressureState', { level: 'normal' }, commands.getMemoryPressure),
    powerState: live('bridge:watch:PowerState', { on_battery: false, battery_percent: -1, thermal_throttled: false }, commands.getPowerState),
    thumbGenState: live('bridge:watch:ThumbnailGenState', null, commands.getThumbnailGenState),
    backfillState: live('bridge:watch:BackfillState', { running: false, done: 0, total: 0, status: null }, commands.getBackfillState),
    closePrompt: live('bridge:watch:ClosePromptState', { request_id: 0 }, null),
  }
}

// Which automatic batches are news to this page: the one it finds on opening (its end was
// announced by the page open then, or by none) is not; every later one is, once.
function autoIndexNews() {
  let lastSeq = 0
  let followed = false
  return {
    /** The state as the page found it; answered back unchanged. */
    found(s) {
      if (!followed && s) lastSeq = s.auto_index_seq ?? 0
      return s
    },
    /** Whether `s` tells of a batch not told of before here. */
    isNew(s) {
      followed = true
      if (!s.auto_index_seq || s.auto_index_seq === lastSeq) return false
      lastSeq = s.auto_index_seq
      return true
    },
  }
}

// The index state's changes: the automatic run's progress, a cleared index, a library that
// grew, and the automatic run's end with its toast.
function followIndex(indexState, news, { library, search, albums, tags }, toast) {
  watch(indexState, (s) => {
    if (!s) return
    library.autoIndex = { status: s.auto_index_status, current: s.auto_index_current, total: s.auto_index_total }
    if (s.cleared) {
      library.indexCleared()
      search.reset()
      albums.loadAlbums()
      tags.loadTagsAndFavorites()
      console.info('[App] Index cleared via Bridge Watch, all states refreshed')
    } else if (s.db_count > 0) {
      // Listed once the counts are in (a listing of an empty library is not asked). A refresh,
      // not a fresh list: a listing already on its way may land first and be in use (scrolled,
      // selected) by the time this one comes.
      library.indexGrew().then(() => search.idle() && search.loadDefaultPhotos({ keepPlace: true }))
    }
    if (news.isNew(s)) {
      if (s.auto_index_status === 'done' && s.auto_index_new_count > 0) {
        toast(keyedText('app.autoIndexDone', { n: s.auto_index_new_count }), 'success')
        // The new photos join the list in view, which stays where the user is (and what is selected).
        if (search.listingRefreshable()) search.loadDefaultPhotos({ keepPlace: true })
      } else if (s.auto_index_status === 'error')
        toast(s.auto_index_last_error ? keyedText('app.autoIndexErrorWith', { msg: s.auto_index_last_error }) : keyedText('app.unknownError'), 'error')
    }
  })
}

// The other states' changes: memory and power to the live-state module, thumbnail progress,
// the models becoming ready and the backfill's end notice.
function followStates(states, { app, library, thumbs }, toast, runBackfillOnce) {
  watch(states.memState, (s) => setMemoryLevel(s?.level), { immediate: true })
  watch(states.powerState, (s) => setPowerState(s), { immediate: true })
  watch(states.thumbGenState, (s) => s && thumbs.applyThumbGenProgress(s))
  watch(
    () => states.modelState.value?.clip_ready,
    (ready, before) => {
      if (ready === undefined) return
      app.aiReady = !!ready
      if (ready && before !== true) {
        library.refreshCounts()
        runBackfillOnce()
      }
    },
  )
  const onBackfillDone = completionNotice((s) => toast(keyedText('app.backfillDone', { n: s.done }), 'success'))
  // Synchronous: two states arriving in one tick must both be seen, or "running" would be missed.
  watch(states.backfillState, onBackfillDone, { immediate: true, flush: 'sync' })
}

// The back end asks whether closing the window quits or hides it.
function followClosePrompt(closePrompt, ui) {
  watch(closePrompt, (s) => {
    if (!s || !(s.request_id > 0)) return
    ui.taskDescription = s.task_description ?? null
    ui.closePromptOpen = true
  })
}

function embedProgress({ scan, library, filterCandidates, search }, p) {
  scan.handleProgress(p)
  if (p.db_count > 0) library.indexGrew()
  if (p.is_running === true) library.embedRunning = true
  if (p.is_running === false) {
    library.embedRunning = false
    filterCandidates.reload()
    // The last photos of the run join the list in view, which stays where the user is.
    library.refreshCounts().then(() => search.listingRefreshable() && search.loadDefaultPhotos({ keepPlace: true }))
  }
}

// Photos that left the library by any road (a folder removed or excluded, a delete, files gone
// from disk) leave the grid, the selection, the covers, the tags and the favourites (the back
// end dropped their rows), and the counts follow, without a reload.
function photosRemoved({ search, selection, tags, albums, smartAlbums, library }, { paths, total } = {}) {
  if (!Array.isArray(paths) || !paths.length) return
  search.photosLeft(paths)
  selection.drop(paths)
  tags.forgetPhotos(paths)
  useFavoritesStore().forgetPhotos(paths)
  albums.coversLeave(paths)
  smartAlbums.coversLeave(paths)
  library.photosLeft(total)
}

// What a backup import or a move may have changed, read again.
function reloadPhotoData({ tags, filterCandidates, albums, rotations }) {
  tags.loadTagsAndFavorites()
  filterCandidates.reload()
  albums.loadAlbums()
  rotations.load()
}

// Photos moved on disk keep their rows under their new paths; the tags, favourites, rotations
// and albums the back end moved with them are read again.
function photosMoved(stores, rows, { from, to } = {}) {
  if (!Array.isArray(from) || !Array.isArray(to) || !from.length) return
  moveRows(rows, from, to)
  stores.selection.drop(from)
  stores.tags.photosMoved(from, to)
  useFavoritesStore().photosMoved(from, to)
  reloadPhotoData(stores)
}

// The back end's events: `listenEvents` binds them (and reads the folders' statuses and the
// thumbnail run's progress); `stopListening` lets them go.
function backendEvents(stores, rows, toast) {
  const { library, thumbs } = stores
  const unlisteners = []
  // A stop that comes while the listeners are being bound: each one still to come is let go
  // as it arrives, or it would outlive the window.
  let stopped = false
  async function on(name, handler) {
    const unlisten = await listen(name, handler)
    if (stopped) unlisten()
    else unlisteners.push(unlisten)
  }
  async function listenEvents() {
    stopped = false
    // The folders' statuses as stored after any change: the start-up resume, the automatic
    // indexer and runs started by a command end there as much as the window's own runs. Bound
    // first and read once the stream is open: a change made while the read is out still
    // reaches the window, and wins over the read's older answer.
    await on('bridge:sync-changed:sources', (ev) => library.sourcesChanged(ev.payload))
    ensureEvents().then(() => !stopped && library.readSources())
    await on('embed-progress', (ev) => embedProgress(stores, ev.payload || {}))
    await on('photos-removed', (ev) => photosRemoved(stores, ev.payload || {}))
    await on('photos-moved', (ev) => photosMoved(stores, rows, ev.payload || {}))
    await on('thumbnail-ready', (ev) => thumbs.onThumbnailReady(ev.payload))
    // A text pass's end notice: the back end sends it once, when the pass found text or the user asked.
    await on('ocr-backfill-done', (ev) => toast(keyedText('app.ocrBackfillDone', { n: Number(ev.payload?.photos_with_text) || 0 }), 'success'))
    // A backup import changed what the window shows: read it again.
    await on('backup-imported', () => reloadPhotoData(stores))
    await on('thumbnail-cache-cleared', () => thumbs.onCacheCleared())
    // A thumbnail run under way before the window opened shows its progress at once.
    commands
      .thumbnailGenStatus()
      .then((s) => thumbs.applyThumbGenProgress(s))
      .catch(() => {})
  }
  function stopListening() {
    stopped = true
    for (const u of unlisteners.splice(0)) {
      try {
        u()
      } catch {
        /* ignored */
      }
    }
  }
  return { listenEvents, stopListening }
}

export const useBackendStore = defineStore('backend', () => {
  const stores = {
    app: useAppStore(),
    ui: useUiStore(),
    library: useLibraryStore(),
    search: useSearchStore(),
    thumbs: useThumbnailStore(),
    rotations: useRotationsStore(),
    albums: useAlbumsStore(),
    smartAlbums: useSmartAlbumsStore(),
    filterCandidates: useFilterCandidatesStore(),
    selection: useSelectionStore(),
    tags: useTagsStore(),
    scan: useScanStore(),
  }
  const { app, ui } = stores
  // The grid's rows, as the photo actions change them.
  const rows = storeToRefs(stores.search)
  const toast = (...a) => ui.showToast(...a)

  const news = autoIndexNews()
  const states = liveStates(news)
  const { modelState, indexState, closePrompt } = states
  const aiLoading = computed(() => !app.aiReady && !!modelState.value?.loading)

  let backfillInvoked = false
  function runBackfillOnce() {
    if (backfillInvoked) return
    backfillInvoked = true
    commands.backfillEmbeddings().catch((e) => console.warn('[App] backfill_embeddings failed:', e))
  }
  followStates(states, stores, toast, runBackfillOnce)
  followIndex(indexState, news, stores, toast)
  followClosePrompt(closePrompt, ui)

  function resolveClose(choice) {
    ui.closePromptOpen = false
    commands.resolveCloseBehavior(!!choice.minimize, !!choice.remember).catch((e) => {
      console.warn('[App] resolve_close_behavior failed:', e)
      toast(errorText(e), 'error')
    })
  }

  const { listenEvents, stopListening } = backendEvents(stores, rows, toast)
  /** Opens the live states' channels (their first values follow). */
  function start() {
    for (const fn of states.starts) fn()
  }
  function stop() {
    for (const fn of states.stops) fn()
    stopListening()
  }

  return { modelState, indexState, closePrompt, aiLoading, resolveClose, runBackfillOnce, start, listenEvents, stop }
})
