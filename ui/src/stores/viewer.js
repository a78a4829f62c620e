// The viewer of the window: which photo is open, the slideshow, the similar search from the photo
// shown and the vanished files it finds, over the list in view. What the user does to the photo
// (rate, rotate, delete, show in folder) is the photo actions'; the viewer follows its photo as
// the list changes. The viewer component is its view.
import { defineStore, storeToRefs } from 'pinia'
import { ref, nextTick, watch } from 'vue'
import { dialogOverViewer } from '../composables/viewer/navigation.js'
import { recordBehavior, recordPhotoOpened } from '../composables/viewer/behavior.js'
import { keyedText } from '../lib/pageText.js'
import { useUiStore } from './ui.js'
import { useSearchStore } from './search.js'
import { usePhotoActionsStore } from './photoActions.js'

// The listing follows a run while the viewer is open, so a photo may move in the list under
// it: the viewer follows its photo instead of showing whichever took its place. A photo that
// left the list, by any road (a delete, a smart album or a tag asked again that no longer
// matches it, a removal from the album listed), gives way to the one that took its place, which
// is drawn: left on the index, the toolbar and its stars would be the neighbour's under the old
// picture. None left closes the viewer. Watched in step with the change.
function followList({ viewerOpen, index, viewer, list }) {
  watch(
    list,
    (now, before) => {
      if (!viewerOpen.value || now === before) return
      const path = before?.[index.value]?.path
      if (!path || now[index.value]?.path === path) return
      const at = now.findIndex((r) => r.path === path)
      if (at >= 0) index.value = at
      else if (!now.length) viewerOpen.value = false
      else {
        const i = Math.min(index.value, now.length - 1)
        index.value = i
        nextTick(() => viewer.value?.loadViewerImage(list()[i]?.path))
      }
    },
    { flush: 'sync' },
  )
}

// The slideshow moves on each interval and stops at the last loaded photo. While a dialog is
// over the viewer (the tag dialog is for the photo it opened on) the photo stays; the first
// interval after it moves on.
function slideshow({ viewerOpen, index, viewer, list, slideshowActive, slideshowInterval }, open) {
  let timer = null
  const seconds = () => (Number(slideshowInterval.value) > 0 ? Number(slideshowInterval.value) : 3)
  function schedule() {
    clearInterval(timer)
    timer = setInterval(() => {
      if (dialogOverViewer()) return
      if (index.value < list().length - 1) viewer.value?.nextImage()
      else stopSlideshow()
    }, seconds() * 1000)
  }
  function startSlideshow() {
    if (!list().length) return
    if (!viewerOpen.value) open(0)
    slideshowActive.value = true
    schedule()
  }
  function stopSlideshow() {
    clearInterval(timer)
    timer = null
    slideshowActive.value = false
  }
  return {
    stopSlideshow,
    toggleSlideshow: () => (slideshowActive.value ? stopSlideshow() : startSlideshow()),
    scheduleSlide: () => slideshowActive.value && schedule(),
    setInterval(s) {
      slideshowInterval.value = s
      if (slideshowActive.value) schedule()
    },
  }
}

// Whatever closes the viewer ends its slideshow: left running, it would move the hidden viewer
// on, and the viewer opened next would hold back its original upgrade as if one were on.
// The grid under it takes its focus and dock on the photo shown last.
function followClose({ viewerOpen, viewerLeftOn, index, list }, stopSlideshow) {
  watch(
    viewerOpen,
    (open) => {
      if (open) return
      stopSlideshow()
      const path = list()[index.value]?.path
      if (path && viewerLeftOn) viewerLeftOn.value = { path, seq: viewerLeftOn.value.seq + 1 }
    },
    { flush: 'sync' },
  )
}

// The similar search from the photo shown: the same road as the grid's "find similar".
function similarSearch({ search, viewerOpen, index, list, similarRunning }) {
  return async function searchSimilar() {
    const path = list()[index.value]?.path
    if (!path || similarRunning.value) return
    similarRunning.value = true
    try {
      // The results carry the similar-search label, mode and filters; failures are toasted there.
      viewerOpen.value = false
      await search.searchSimilarPath(path, { topK: 100 })
    } finally {
      similarRunning.value = false
    }
  }
}

export const useViewerStore = defineStore('viewer', () => {
  const state = {
    index: ref(0),
    viewer: ref(null), // the ImageViewer instance
    slideshowActive: ref(false),
    slideshowInterval: ref(3),
    similarRunning: ref(false),
  }
  const ui = useUiStore()
  const search = useSearchStore()
  const photos = usePhotoActionsStore()
  const { viewerOpen, viewerLeftOn } = storeToRefs(ui)
  const h = { ...state, search, viewerOpen, viewerLeftOn, list: () => search.displayResults }

  function open(i) {
    state.index.value = i
    viewerOpen.value = true
    recordPhotoOpened(recordBehavior, h.list()[i]?.path, search.activeQuery)
  }
  const show = slideshow(h, open)
  followList(h)
  followClose(h, show.stopSlideshow)

  function purgedMissing(path) {
    photos.removeRows([path])
    ui.showToast(keyedText('app.missingOriginalPurged'), 'info')
  }
  return {
    ...state,
    ...show,
    open,
    close: () => (viewerOpen.value = false),
    purgedMissing,
    searchSimilar: similarSearch(h),
    loadMore: () => search.loadNextPage(),
  }
})
