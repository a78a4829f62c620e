// What the results show of each photo besides its record: the thumbnail URL, the BlurHash
// placeholder, the display rotation, which thumbnails loaded or failed, and the progress of
// thumbnail generation that the activity views show.
import { defineStore } from 'pinia'
import { reactive, ref } from 'vue'
import { createThumbnails } from '../composables/useThumbnails.js'
import { createRotations } from '../composables/rotations.js'
import { lowBattery } from '../ipc/liveState.js'

export const useThumbnailStore = defineStore('thumbnails', () => {
  const t = createThumbnails()
  const rotations = createRotations()
  // A thumbnail file that failed to load shows its placeholder until the cache is cleared;
  // asking again for the same file would fail the same way.
  const failedImages = reactive(new Set())

  /** The photos a view shows now: their placeholders and thumbnails. */
  function loadVisible(paths) {
    t.loadBlurhashes(paths)
    t.loadImagesInParallel(paths)
  }
  /** Photos ahead of the scroll: generated in advance, fewer on a low battery. */
  function prefetch(paths) {
    t.prefetchGenerate(lowBattery.value ? paths.slice(0, 6) : paths)
  }
  function urlOf(path) {
    void t.thumbnailVersion.value
    return failedImages.has(path) ? '' : t.thumbnailUrls.get(path) || ''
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
