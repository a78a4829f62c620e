// What the results show of each photo besides its record: the thumbnail URL and the BlurHash
// placeholder (asked from the back end in batches, and taken from its ready events), which
// thumbnails loaded or failed, which photos lie under a folder that cannot be reached (shown
// away, never asked for), and the progress of thumbnail generation that the activity
// views show. A cache clear forgets all of it; a batch asked before the clear is dropped.
import { defineStore } from 'pinia'
import { reactive, ref, watch } from 'vue'
import { listen, assetUrl } from '../ipc/ipc.js'
import { commands } from '../ipc/commands.js'
import { lowBattery } from '../ipc/liveState.js'
import { t } from '../i18n/index.js'
import { NO_THUMB_PROGRESS, thumbProgressOf } from '../lib/thumbProgress.js'
import { underFolders } from '../lib/awayPhotos.js'
import { useLibraryStore } from './library.js'

export const INITIAL_RESULT_THUMBNAIL_PREFETCH = 24
const CHUNK = 120
// The views redraw their cards on `thumbnailVersion`: at most this often while batches arrive.
const VERSION_EVERY_MS = 120

function thumbState() {
  return {
    thumbnailUrls: reactive(new Map()),
    blurhashMap: reactive(new Map()),
    loadedImages: reactive(new Set()),
    // A thumbnail file that failed to load shows its placeholder until the cache is cleared;
    // asking again for the same file would fail the same way.
    failedImages: reactive(new Set()),
    thumbnailVersion: ref(0),
    thumbProgress: ref({ ...NO_THUMB_PROGRESS }),
    thumbGenerating: ref(false),
    thumbMessage: ref(''),
    thumbReady: ref(false),
  }
}

// What is out and when the version grew last; `generation` grows with each cache clear.
function questions() {
  return {
    loadingPaths: new Set(),
    // Paths whose BlurHash question is out: a view asks for codes and thumbnails together, and
    // the thumbnail load asks for the codes again.
    askingBlurhash: new Set(),
    generation: 0,
    lastBump: 0,
    bumpTimer: null,
    blurUnlisten: null,
    blurListening: false,
  }
}

function bumpVersion(s, q) {
  if (q.bumpTimer) return
  const wait = q.lastBump + VERSION_EVERY_MS - Date.now()
  if (wait <= 0) {
    q.lastBump = Date.now()
    s.thumbnailVersion.value++
    return
  }
  q.bumpTimer = setTimeout(() => {
    q.bumpTimer = null
    q.lastBump = Date.now()
    s.thumbnailVersion.value++
  }, wait)
}

// "blurhash-ready" events are listened to from the first question until `clearBlurhashUnlisten`.
function listenForBlurhashes(s, q) {
  if (q.blurListening) return
  q.blurListening = true
  listen('blurhash-ready', (ev) => {
    for (const it of ev.payload?.items || []) if (it?.path && it.hash && !s.blurhashMap.has(it.path)) s.blurhashMap.set(it.path, it.hash)
  }).then((u) => (q.blurUnlisten = u))
}

async function loadBlurhashes(s, q, paths) {
  const want = [...new Set(paths)].filter((p) => !s.blurhashMap.has(p) && !q.askingBlurhash.has(p))
  if (want.length === 0) return
  listenForBlurhashes(s, q)
  for (const p of want) q.askingBlurhash.add(p)
  const started = Date.now()
  try {
    const got = (await commands.ensureBlurhashes(want)) || {}
    let n = 0
    for (const [p, h] of Object.entries(got)) {
      if (typeof h === 'string' && h) {
        s.blurhashMap.set(p, h)
        n++
      }
    }
    console.debug(`[BlurHash] ${n}/${want.length} codes in ${Date.now() - started} ms`)
  } catch (e) {
    console.warn('[BlurHash] loadBlurhashes error:', e)
  } finally {
    for (const p of want) q.askingBlurhash.delete(p)
  }
}

// Thumbnail URLs of the paths without one, in batches of CHUNK one after the other (and their
// codes beside them); a failing batch ends the load.
async function loadThumbnails(s, q, paths) {
  const want = [...new Set(paths)].filter((p) => !s.thumbnailUrls.has(p) && !q.loadingPaths.has(p))
  if (want.length === 0) return
  loadBlurhashes(s, q, want)
  for (const p of want) q.loadingPaths.add(p)
  const generation = q.generation
  try {
    for (let i = 0; i < want.length; i += CHUNK) {
      const got = (await commands.getImagesBatch(want.slice(i, i + CHUNK), false)) || {}
      if (generation !== q.generation) return
      for (const [p, v] of Object.entries(got)) {
        const file = v && typeof v === 'object' ? v.path : v
        if (typeof file === 'string' && file && !s.thumbnailUrls.has(p)) s.thumbnailUrls.set(p, assetUrl(file))
      }
    }
  } catch (e) {
    console.warn('[ThumbnailSystem] batch load failed', e)
  } finally {
    // After a clear the marks belong to the requests asked since.
    if (generation === q.generation) for (const p of want) q.loadingPaths.delete(p)
    bumpVersion(s, q)
  }
}

// The thumbnail run's progress, whether it runs, and its closing message.
function applyThumbGenProgress(s, state) {
  if (!state || typeof state !== 'object') return
  const p = (s.thumbProgress.value = thumbProgressOf(state, s.thumbProgress.value))
  const { generated, failed } = p
  const status = state.status || ''
  if (state.done === true || status === 'done') {
    s.thumbGenerating.value = false
    s.thumbReady.value = true
    s.thumbMessage.value = failed > 0 ? t('app.thumbDonePartial', { generated, failed }) : t('app.thumbDone', { n: generated })
  } else if (status === 'cancelled') {
    s.thumbGenerating.value = false
    s.thumbMessage.value = generated > 0 ? t('app.thumbCancelledPartial', { n: generated }) : t('app.thumbCancelled')
  } else if (status) {
    s.thumbGenerating.value = true
    s.thumbMessage.value = ''
  } else s.thumbGenerating.value = false
  if (state.thumbnails && typeof state.thumbnails === 'object') {
    for (const [path, f] of Object.entries(state.thumbnails)) if (path && f && !s.thumbnailUrls.has(path)) s.thumbnailUrls.set(path, assetUrl(f))
  }
}

function cacheCleared(s, q) {
  q.generation++
  s.thumbnailUrls.clear()
  s.blurhashMap.clear()
  s.loadedImages.clear()
  s.failedImages.clear()
  q.loadingPaths.clear()
  s.thumbnailVersion.value++
  console.info('[ThumbnailCache] Frontend state cleared')
}

export const useThumbnailStore = defineStore('thumbnails', () => {
  const s = thumbState()
  const q = questions()
  const library = useLibraryStore()
  /** Whether the photo lies under a source folder that cannot be reached now: shown away, never asked for. */
  const isAway = (path) => underFolders(path, library.awayFolders)

  // The photos shown last: those of a folder that came back are asked for then, not at the next scroll.
  let visible = []
  /** The photos a view shows now: their placeholders and thumbnails; settles once both are in. */
  function loadVisible(paths) {
    visible = paths
    return Promise.all([loadBlurhashes(s, q, paths), loadThumbnails(s, q, paths)])
  }
  watch(
    () => library.awayFolders,
    (now, before) => {
      if ((before || []).some((d) => !now.includes(d))) loadVisible(visible)
    },
  )
  /** Photos ahead of the scroll: generated in advance, fewer on a low battery. */
  function prefetch(paths) {
    const want = (lowBattery.value ? paths.slice(0, 6) : paths).filter((p) => !s.thumbnailUrls.has(p) && !q.loadingPaths.has(p))
    if (want.length) commands.prefetchThumbnails(want).catch(() => {})
  }
  function urlOf(path) {
    void s.thumbnailVersion.value
    return s.failedImages.has(path) || isAway(path) ? '' : s.thumbnailUrls.get(path) || ''
  }
  function onThumbnailReady(payload) {
    if (payload?.path && payload.thumbnail && !s.thumbnailUrls.has(payload.path)) {
      s.thumbnailUrls.set(payload.path, assetUrl(payload.thumbnail))
      bumpVersion(s, q)
    }
  }
  function clearBlurhashUnlisten() {
    if (q.blurUnlisten) q.blurUnlisten()
    q.blurUnlisten = null
    q.blurListening = false
  }

  return {
    ...s,
    loadVisible,
    prefetch,
    urlOf,
    isAway,
    imageFailed: (path) => s.failedImages.add(path),
    hasFailed: (path) => s.failedImages.has(path),
    preloadInitialResultThumbnails: (results) => loadThumbnails(s, q, results.slice(0, INITIAL_RESULT_THUMBNAIL_PREFETCH).map((r) => r.path)),
    onImageLoaded: (path) => s.loadedImages.add(path),
    onThumbnailReady,
    onCacheCleared: () => cacheCleared(s, q),
    applyThumbGenProgress: (state) => applyThumbGenProgress(s, state),
    clearBlurhashUnlisten,
  }
})
