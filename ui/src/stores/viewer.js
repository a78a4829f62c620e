// The viewer of the window: which photo is open, the slideshow, and the photo actions it
// answers (rotate, rate, hide, delete, show in folder, copy the path, similar search, vanished
// files) over the list in view and the library's counts. The viewer component is its view.
import { defineStore, storeToRefs } from 'pinia'
import { ref, nextTick, watch } from 'vue'
import { t } from '../i18n/index.js'
import { createSlideshow, dialogOverViewer } from '../composables/viewer/navigation.js'
import { createPhotoActions, removeRows } from '../composables/viewer/photoActions.js'
import { recordBehavior, recordPhotoOpened } from '../composables/viewer/behavior.js'
import { keyedText } from '../lib/pageText.js'
import { useUiStore } from './ui.js'
import { useLibraryStore } from './library.js'
import { useSearchStore } from './search.js'
import { useThumbnailStore } from './thumbnails.js'
import { useConfirmStore } from './confirm.js'
import { usePhotoEditsStore } from './photoEdits.js'
import { usePhotoRemovalsStore } from './photoRemovals.js'

// The viewer's navigation as the photo actions see it, and the photo shown last (`shown.path`).
function navigation({ viewerOpen, index, viewer, list, shown }) {
  return {
    open: () => viewerOpen.value,
    length: () => list().length,
    index: () => index.value,
    shownPath: () => shown.path,
    close: () => (viewerOpen.value = false),
    showIndex(i) {
      index.value = i
      nextTick(() => viewer.value?.loadViewerImage(list()[i]?.path))
    },
  }
}

// The photo actions over the list in view and the library's counts.
function photoActions(h, nav) {
  const { search, library, thumbs, toast, t, confirm, onDeleted, onRated, record } = h
  const rows = {
    get results() { return { get value() { return search.results }, set value(v) { search.results = v } } },
    get totalResults() { return { get value() { return search.totalResults }, set value(v) { search.totalResults = v } } },
  }
  const counts = {
    lower: (n) => library.photosDeleted(n),
  }
  const actions = createPhotoActions({ list: rows, counts, rotations: { rotate: thumbs.rotatePhoto }, viewer: nav, toast, t, confirm, onDeleted, onRated, record })
  return { rows, actions }
}

// The listing follows a run while the viewer is open, so a photo may move in the list under
// it: the viewer follows its photo instead of showing whichever took its place. A photo that
// left the list, by any road (a delete, a smart album or a tag asked again that no longer
// matches it, a removal from the album listed), gives way to the one that took its place, which
// is drawn: left on the index, the toolbar and its stars would be the neighbour's under the old
// picture. None left closes the viewer. Watched in step with the change.
function followList({ viewerOpen, index, list }, nav, trackShown) {
  watch(
    list,
    (now, before) => {
      if (!viewerOpen.value || now === before) return
      const path = before?.[index.value]?.path
      if (!path || now[index.value]?.path === path) return
      const at = now.findIndex((r) => r.path === path)
      if (at >= 0) index.value = at
      else if (!now.length) nav.close()
      else {
        nav.showIndex(Math.min(index.value, now.length - 1))
        // A delete's own step after the removal finds the photo shown already moved on.
        trackShown()
      }
    },
    { flush: 'sync' },
  )
}

// Opening the viewer, its slideshow, and what its closing leaves behind.
function openingAndSlideshow({ search, viewerOpen, viewerLeftOn, record, index, viewer, list, slideshowActive, slideshowInterval }) {
  const show = createSlideshow({
    index: () => index.value,
    length: () => list().length,
    next: () => viewer.value?.nextImage(),
    onStop: () => (slideshowActive.value = false),
    // The tag dialog is for the photo it opened on.
    held: dialogOverViewer,
  })
  function startSlideshow() {
    if (!list().length) return
    if (!viewerOpen.value) open(0)
    show.setInterval(slideshowInterval.value)
    show.start()
    slideshowActive.value = true
  }
  function stopSlideshow() {
    show.stop()
    slideshowActive.value = false
  }
  function open(i) {
    index.value = i
    viewerOpen.value = true
    recordPhotoOpened(record, list()[i]?.path, search.activeQuery)
  }
  // Whatever closes the viewer ends its slideshow: left running, it would move the hidden viewer
  // on, and the viewer opened next would hold back its original upgrade as if one were on.
  // The grid under it takes its focus and dock on the photo shown last.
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
  return {
    open,
    stopSlideshow,
    toggleSlideshow: () => (slideshowActive.value ? stopSlideshow() : startSlideshow()),
    scheduleSlide: () => {
      show.setInterval(slideshowInterval.value)
      if (slideshowActive.value) show.schedule()
    },
    setInterval: (s) => {
      slideshowInterval.value = s
      show.setInterval(s)
    },
  }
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

// What the viewer reads and changes beyond its own state.
function viewerDeps() {
  const ui = useUiStore()
  const { viewerOpen, viewerLeftOn } = storeToRefs(ui)
  const confirmStore = useConfirmStore()
  const removals = usePhotoRemovalsStore()
  const edits = usePhotoEditsStore()
  return {
    search: useSearchStore(),
    library: useLibraryStore(),
    thumbs: useThumbnailStore(),
    viewerOpen,
    viewerLeftOn,
    toast: (...a) => ui.showToast(...a),
    t,
    confirm: (o) => confirmStore.confirm(o),
    onDeleted: (paths) => removals.forgetDeleted(paths),
    onRated: () => edits.landed.ratings++,
    record: recordBehavior,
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
  const h = { ...viewerDeps(), ...state }
  const { search, viewerOpen, toast } = h
  h.list = () => search.displayResults
  h.shown = { path: '' }
  const trackShown = () => (h.shown.path = h.list()[state.index.value]?.path || '')
  const nav = navigation(h)
  const { rows, actions } = photoActions(h, nav)
  followList(h, nav, trackShown)
  const opening = openingAndSlideshow(h)

  async function deletePhoto(path) {
    trackShown()
    await actions.deletePhotos([path])
  }
  function purgedMissing(path) {
    removeRows(rows, [path])
    toast(keyedText('app.missingOriginalPurged'), 'info')
  }
  return {
    ...state,
    ...actions,
    ...opening,
    close: () => (viewerOpen.value = false),
    deletePhoto,
    purgedMissing,
    searchSimilar: similarSearch(h),
    loadMore: () => search.loadNextPage(),
  }
})
