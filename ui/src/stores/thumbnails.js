// What the results show of each photo besides its record: the thumbnail URL, the BlurHash
// placeholder, the display rotation, which thumbnails loaded or failed, which photos lie under a
// folder that cannot be reached (shown away, never asked for), and the progress of thumbnail
// generation that the activity views show.
import { defineStore } from 'pinia'
import { reactive, watch } from 'vue'
import { createThumbnails } from '../composables/useThumbnails.js'
import { createRotations } from '../composables/rotations.js'
import { lowBattery } from '../ipc/liveState.js'
import { underFolders } from '../lib/awayPhotos.js'
import { useLibraryStore } from './library.js'

export const useThumbnailStore = defineStore('thumbnails', () => {
  const t = createThumbnails()
  const rotations = createRotations()
  // A thumbnail file that failed to load shows its placeholder until the cache is cleared;
  // asking again for the same file would fail the same way.
  const failedImages = reactive(new Set())
  const library = useLibraryStore()
  /** Whether the photo lies under a source folder that cannot be reached now: shown away, never asked for. */
  const isAway = (path) => underFolders(path, library.awayFolders)

  // The photos shown last: those of a folder that came back are asked for then, not at the next scroll.
  let visible = []
  /** The photos a view shows now: their placeholders and thumbnails. */
  function loadVisible(paths) {
    visible = paths
    t.loadBlurhashes(paths)
    t.loadImagesInParallel(paths)
  }
  watch(
    () => library.awayFolders,
    (now, before) => {
      if ((before || []).some((d) => !now.includes(d))) loadVisible(visible)
    },
  )
  /** Photos ahead of the scroll: generated in advance, fewer on a low battery. */
  function prefetch(paths) {
    t.prefetchGenerate(lowBattery.value ? paths.slice(0, 6) : paths)
  }
  function urlOf(path) {
    void t.thumbnailVersion.value
    return failedImages.has(path) || isAway(path) ? '' : t.thumbnailUrls.get(path) || ''
  }
  const imageFailed = (path) => failedImages.add(path)
  const hasFailed = (path) => failedImages.has(path)
  function onCacheCleared() {
    failedImages.clear()
    t.onCacheCleared()
  }

  return {
    thumbnailUrls: t.thumbnailUrls,
    thumbnailVersion: t.thumbnailVersion,
    blurhashMap: t.blurhashMap,
    loadedImages: t.loadedImages,
    thumbProgress: t.thumbProgress,
    thumbGenerating: t.thumbGenerating,
    thumbMessage: t.thumbMessage,
    thumbReady: t.thumbReady,
    loadVisible,
    prefetch,
    urlOf,
    isAway,
    imageFailed,
    hasFailed,
    preloadInitialResultThumbnails: t.preloadInitialResultThumbnails,
    hasImage: t.hasImage,
    getImageUrl: t.getImageUrl,
    onImageLoaded: t.onImageLoaded,
    onThumbnailReady: t.onThumbnailReady,
    onCacheCleared,
    applyThumbGenProgress: t.applyThumbGenProgress,
    clearBlurhashUnlisten: t.clearBlurhashUnlisten,
    loadRotations: rotations.load,
    getImageRotation: rotations.getImageRotation,
    rotatePhoto: rotations.rotate,
    rotationsWriteThrough: rotations.writeThrough,
  }
})
