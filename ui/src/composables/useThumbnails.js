// Thumbnail URLs and BlurHash codes per photo path, filled in batches from the back end,
// plus the thumbnail-generation progress the activity views show.
import { reactive, ref } from 'vue'
import { listen as defaultListen, assetUrl } from '../ipc/ipc.js'
import { commands, createCommands } from '../ipc/commands.js'
import { t } from '../i18n/index.js'

export const INITIAL_RESULT_THUMBNAIL_PREFETCH = 24
const CHUNK = 120

export function createThumbnails(opts = {}) {
  const cmd = opts.invoke ? createCommands(opts.invoke) : commands
  const listen = opts.listen || defaultListen
  const thumbnailUrls = reactive(new Map())
  const blurhashMap = reactive(new Map())
  const loadedImages = reactive(new Set())
  const loadingPaths = new Set()
  // Paths whose BlurHash question is out: a view asks for codes and thumbnails together, and
  // the thumbnail load asks for the codes again.
  const askingBlurhash = new Set()
  const thumbnailVersion = ref(0)
  const thumbProgress = ref({
    generated: 0,
    completed: 0,
    failed: 0,
    pending: 0,
    processing: 0,
    total: 0,
    percent: 0,
    speedPerSec: 0,
    status: '',
    totalPhotos: 0,
    thumbnailCount: 0,
    done: false,
  })
  const thumbGenerating = ref(false)
  const thumbMessage = ref('')
  const thumbReady = ref(false)

  let lastBump = 0
  let bumpTimer = null
  function bumpThumbnailVersion() {
    const now = Date.now()
    if (bumpTimer) return
    const wait = lastBump + 120 - now
    if (wait <= 0) {
      lastBump = now
      thumbnailVersion.value++
      return
    }
    bumpTimer = setTimeout(() => {
      bumpTimer = null
      lastBump = Date.now()
      thumbnailVersion.value++
    }, wait)
  }

  let blurUnlisten = null
  let blurListening = false
  async function loadBlurhashes(paths) {
    const want = [...new Set(paths)].filter((p) => !blurhashMap.has(p) && !askingBlurhash.has(p))
    if (want.length === 0) return
    if (!blurListening) {
      blurListening = true
      listen('blurhash-ready', (ev) => {
        for (const it of ev.payload?.items || []) if (it?.path && it.hash && !blurhashMap.has(it.path)) blurhashMap.set(it.path, it.hash)
      }).then((u) => (blurUnlisten = u))
    }
    for (const p of want) askingBlurhash.add(p)
    const started = Date.now()
    try {
      const got = (await cmd.ensureBlurhashes(want)) || {}
      let n = 0
      for (const [p, h] of Object.entries(got)) {
        if (typeof h === 'string' && h) {
          blurhashMap.set(p, h)
          n++
        }
      }
      console.debug(`[BlurHash] ${n}/${want.length} codes in ${Date.now() - started} ms`)
    } catch (e) {
      console.warn('[BlurHash] loadBlurhashes error:', e)
    } finally {
      for (const p of want) askingBlurhash.delete(p)
    }
  }

  // Bumped when the cache is cleared: a batch asked before names files that are gone.
  let cacheGeneration = 0
  async function loadImagesInParallel(paths) {
    const want = [...new Set(paths)].filter((p) => !thumbnailUrls.has(p) && !loadingPaths.has(p))
    if (want.length === 0) return
    loadBlurhashes(want)
    for (const p of want) loadingPaths.add(p)
    const generation = cacheGeneration
    try {
      for (let i = 0; i < want.length; i += CHUNK) {
        const chunk = want.slice(i, i + CHUNK)
        const got = (await cmd.getImagesBatch(chunk, false)) || {}
        if (generation !== cacheGeneration) return
        for (const [p, v] of Object.entries(got)) {
          const file = v && typeof v === 'object' ? v.path : v
          if (typeof file === 'string' && file && !thumbnailUrls.has(p)) thumbnailUrls.set(p, assetUrl(file))
        }
      }
    } catch (e) {
      console.warn('[ThumbnailSystem] batch load failed', e)
    } finally {
      // After a clear the marks belong to the requests asked since.
      if (generation === cacheGeneration) for (const p of want) loadingPaths.delete(p)
      bumpThumbnailVersion()
    }
  }

  function preloadInitialResultThumbnails(results) {
    return loadImagesInParallel(results.slice(0, INITIAL_RESULT_THUMBNAIL_PREFETCH).map((r) => r.path))
  }

  function prefetchGenerate(paths) {
    const want = paths.filter((p) => !thumbnailUrls.has(p) && !loadingPaths.has(p))
    if (want.length === 0) return
    cmd.prefetchThumbnails(want).catch(() => {})
  }

  const hasImage = (p) => thumbnailUrls.has(p)
  const getImageUrl = (p) => thumbnailUrls.get(p) || ''
  const onImageLoaded = (p) => loadedImages.add(p)

  function onThumbnailReady(payload) {
    if (payload?.path && payload.thumbnail && !thumbnailUrls.has(payload.path)) {
      thumbnailUrls.set(payload.path, assetUrl(payload.thumbnail))
      bumpThumbnailVersion()
    }
  }
  function onCacheCleared() {
    cacheGeneration++
    thumbnailUrls.clear()
    blurhashMap.clear()
    loadedImages.clear()
    loadingPaths.clear()
    thumbnailVersion.value++
    console.info('[ThumbnailCache] Frontend state cleared')
  }

  function applyThumbGenProgress(s) {
    if (!s || typeof s !== 'object') return
    const prev = thumbProgress.value
    const generated = s.generated || 0
    const failed = typeof s.failed === 'number' ? s.failed : prev.failed || 0
    const completed = typeof s.completed === 'number' ? s.completed : generated + failed
    const total = s.total || 0
    const percent =
      typeof s.percent === 'number' ? Math.round(s.percent) : total > 0 ? Math.round((completed / total) * 100) : 0
    const num = (v, p) => (typeof v === 'number' ? v : p)
    thumbProgress.value = {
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
      for (const [p, f] of Object.entries(s.thumbnails)) if (p && f && !thumbnailUrls.has(p)) thumbnailUrls.set(p, assetUrl(f))
    }
  }

  function clearBlurhashUnlisten() {
    if (blurUnlisten) blurUnlisten()
    blurUnlisten = null
    blurListening = false
  }

  return {
    thumbnailUrls,
    thumbnailVersion,
    blurhashMap,
    loadedImages,
    loadingPaths,
    thumbProgress,
    thumbGenerating,
    thumbMessage,
    thumbReady,
    loadImagesInParallel,
    loadBlurhashes,
    preloadInitialResultThumbnails,
    prefetchGenerate,
    hasImage,
    getImageUrl,
    onImageLoaded,
    onThumbnailReady,
    onCacheCleared,
    applyThumbGenProgress,
    bumpThumbnailVersion,
    clearBlurhashUnlisten,
  }
}
