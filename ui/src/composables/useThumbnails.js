// Thumbnail URLs and BlurHash codes per photo path, filled in batches from the back end,
// plus the thumbnail-generation progress the activity views show.
import { reactive, ref } from 'vue'
import { listen as defaultListen, assetUrl } from '../ipc/ipc.js'
import { commands, createCommands } from '../ipc/commands.js'
import { t } from '../i18n/index.js'

export const INITIAL_RESULT_THUMBNAIL_PREFETCH = 24
const CHUNK = 120

// What is known of each path: its thumbnail URL and BlurHash code, the images drawn, the paths
// whose batch is out; `version` grows (at most every 120 ms, see bumpVersion) as URLs arrive;
// `generation` grows with each cache clear, so a batch asked before it is dropped.
function thumbCache() {
  return {
    thumbnailUrls: reactive(new Map()),
    blurhashMap: reactive(new Map()),
    loadedImages: reactive(new Set()),
    loadingPaths: new Set(),
    // Paths whose BlurHash question is out: a view asks for codes and thumbnails together, and
    // the thumbnail load asks for the codes again.
    askingBlurhash: new Set(),
    thumbnailVersion: ref(0),
    generation: 0,
  }
}

function versionBumps(c) {
  let lastBump = 0
  let bumpTimer = null
  return function bumpThumbnailVersion() {
    const now = Date.now()
    if (bumpTimer) return
    const wait = lastBump + 120 - now
    if (wait <= 0) {
      lastBump = now
      c.thumbnailVersion.value++
      return
    }
    bumpTimer = setTimeout(() => {
      bumpTimer = null
      lastBump = Date.now()
      c.thumbnailVersion.value++
    }, wait)
  }
}

// BlurHash codes: asked for the paths without one, and taken from "blurhash-ready" events
// (listened to from the first question until `clearBlurhashUnlisten`).
function blurhashLoader(c, cmd, listen) {
  let blurUnlisten = null
  let blurListening = false
  async function loadBlurhashes(paths) {
    const want = [...new Set(paths)].filter((p) => !c.blurhashMap.has(p) && !c.askingBlurhash.has(p))
    if (want.length === 0) return
    if (!blurListening) {
      blurListening = true
      listen('blurhash-ready', (ev) => {
        for (const it of ev.payload?.items || []) if (it?.path && it.hash && !c.blurhashMap.has(it.path)) c.blurhashMap.set(it.path, it.hash)
      }).then((u) => (blurUnlisten = u))
    }
    for (const p of want) c.askingBlurhash.add(p)
    const started = Date.now()
    try {
      const got = (await cmd.ensureBlurhashes(want)) || {}
      let n = 0
      for (const [p, h] of Object.entries(got)) {
        if (typeof h === 'string' && h) {
          c.blurhashMap.set(p, h)
          n++
        }
      }
      console.debug(`[BlurHash] ${n}/${want.length} codes in ${Date.now() - started} ms`)
    } catch (e) {
      console.warn('[BlurHash] loadBlurhashes error:', e)
    } finally {
      for (const p of want) c.askingBlurhash.delete(p)
    }
  }
  function clearBlurhashUnlisten() {
    if (blurUnlisten) blurUnlisten()
    blurUnlisten = null
    blurListening = false
  }
  return { loadBlurhashes, clearBlurhashUnlisten }
}

// Thumbnail URLs of the paths without one, in batches of CHUNK (and their codes beside them).
function thumbnailLoader(c, cmd, loadBlurhashes, bumpThumbnailVersion) {
  return async function loadImagesInParallel(paths) {
    const want = [...new Set(paths)].filter((p) => !c.thumbnailUrls.has(p) && !c.loadingPaths.has(p))
    if (want.length === 0) return
    loadBlurhashes(want)
    for (const p of want) c.loadingPaths.add(p)
    const generation = c.generation
    try {
      for (let i = 0; i < want.length; i += CHUNK) {
        const chunk = want.slice(i, i + CHUNK)
        const got = (await cmd.getImagesBatch(chunk, false)) || {}
        if (generation !== c.generation) return
        for (const [p, v] of Object.entries(got)) {
          const file = v && typeof v === 'object' ? v.path : v
          if (typeof file === 'string' && file && !c.thumbnailUrls.has(p)) c.thumbnailUrls.set(p, assetUrl(file))
        }
      }
    } catch (e) {
      console.warn('[ThumbnailSystem] batch load failed', e)
    } finally {
      // After a clear the marks belong to the requests asked since.
      if (generation === c.generation) for (const p of want) c.loadingPaths.delete(p)
      bumpThumbnailVersion()
    }
  }
}

const NO_THUMB_PROGRESS = { generated: 0, completed: 0, failed: 0, pending: 0, processing: 0, total: 0, percent: 0, speedPerSec: 0, status: '', totalPhotos: 0, thumbnailCount: 0, done: false }

// A generation state as the activity views read it; a field the state leaves out keeps `prev`'s.
function thumbProgressOf(s, prev) {
  const generated = s.generated || 0
  const failed = typeof s.failed === 'number' ? s.failed : prev.failed || 0
  const completed = typeof s.completed === 'number' ? s.completed : generated + failed
  const total = s.total || 0
  const percent = typeof s.percent === 'number' ? Math.round(s.percent) : total > 0 ? Math.round((completed / total) * 100) : 0
  const num = (v, p) => (typeof v === 'number' ? v : p)
  return {
    generated,
    completed,
    failed,
    total,
    percent,
    speedPerSec: num(s.speed_per_sec, prev.speedPerSec),
    totalPhotos: num(s.total_photos, prev.totalPhotos),
    thumbnailCount: num(s.thumbnail_count, prev.thumbnailCount),
    pending: typeof s.pending === 'number' ? s.pending : Math.max(0, total - completed),
    processing: s.processing || 0,
    status: s.status || '',
    done: s.done === true,
  }
}

// The thumbnail run's progress, whether it runs, and its closing message.
function thumbGeneration(c) {
  const thumbProgress = ref({ ...NO_THUMB_PROGRESS })
  const thumbGenerating = ref(false)
  const thumbMessage = ref('')
  const thumbReady = ref(false)
  function applyThumbGenProgress(s) {
    if (!s || typeof s !== 'object') return
    const p = (thumbProgress.value = thumbProgressOf(s, thumbProgress.value))
    const { generated, failed } = p
    const status = s.status || ''
    if (s.done === true || status === 'done') {
      thumbGenerating.value = false
      thumbReady.value = true
      thumbMessage.value = failed > 0 ? t('app.thumbDonePartial', { generated, failed }) : t('app.thumbDone', { n: generated })
    } else if (status === 'cancelled') {
      thumbGenerating.value = false
      thumbMessage.value = generated > 0 ? t('app.thumbCancelledPartial', { n: generated }) : t('app.thumbCancelled')
    } else if (status) {
      thumbGenerating.value = true
      thumbMessage.value = ''
    } else thumbGenerating.value = false
    if (s.thumbnails && typeof s.thumbnails === 'object') {
      for (const [path, f] of Object.entries(s.thumbnails)) if (path && f && !c.thumbnailUrls.has(path)) c.thumbnailUrls.set(path, assetUrl(f))
    }
  }
  return { thumbProgress, thumbGenerating, thumbMessage, thumbReady, applyThumbGenProgress }
}

export function createThumbnails(opts = {}) {
  const cmd = opts.invoke ? createCommands(opts.invoke) : commands
  const c = thumbCache()
  const { thumbnailUrls, blurhashMap, loadedImages, loadingPaths, thumbnailVersion } = c
  const bumpThumbnailVersion = versionBumps(c)
  const { loadBlurhashes, clearBlurhashUnlisten } = blurhashLoader(c, cmd, opts.listen || defaultListen)
  const loadImagesInParallel = thumbnailLoader(c, cmd, loadBlurhashes, bumpThumbnailVersion)

  function prefetchGenerate(paths) {
    const want = paths.filter((p) => !thumbnailUrls.has(p) && !loadingPaths.has(p))
    if (want.length === 0) return
    cmd.prefetchThumbnails(want).catch(() => {})
  }
  function onThumbnailReady(payload) {
    if (payload?.path && payload.thumbnail && !thumbnailUrls.has(payload.path)) {
      thumbnailUrls.set(payload.path, assetUrl(payload.thumbnail))
      bumpThumbnailVersion()
    }
  }
  function onCacheCleared() {
    c.generation++
    thumbnailUrls.clear()
    blurhashMap.clear()
    loadedImages.clear()
    loadingPaths.clear()
    thumbnailVersion.value++
    console.info('[ThumbnailCache] Frontend state cleared')
  }

  return {
    thumbnailUrls,
    thumbnailVersion,
    blurhashMap,
    loadedImages,
    loadingPaths,
    ...thumbGeneration(c),
    loadImagesInParallel,
    loadBlurhashes,
    preloadInitialResultThumbnails: (results) => loadImagesInParallel(results.slice(0, INITIAL_RESULT_THUMBNAIL_PREFETCH).map((r) => r.path)),
    prefetchGenerate,
    hasImage: (p) => thumbnailUrls.has(p),
    getImageUrl: (p) => thumbnailUrls.get(p) || '',
    onImageLoaded: (p) => loadedImages.add(p),
    onThumbnailReady,
    onCacheCleared,
    bumpThumbnailVersion,
    clearBlurhashUnlisten,
  }
}
