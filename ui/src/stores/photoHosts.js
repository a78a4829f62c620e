// The photo views' own hosts, one of each for the window: the viewer (and its slideshow, built
// by the viewer's host) and the selection toolbar's actions, which reach the roads the single
// photo takes; and where a card's right-click menu is open. The viewer mounts the first time a
// photo opens. Tags, favourites and albums are their own stores; `stop` ends the slideshow.
import { defineStore, storeToRefs } from 'pinia'
import { markRaw } from 'vue'
import { t } from '../i18n/index.js'
import { createViewerHost } from '../composables/viewer/viewerHost.js'
import { createSelectionActions } from '../components/results/selectionActions.js'
import { useUiStore } from './ui.js'
import { useLibraryStore } from './library.js'
import { useSearchStore } from './search.js'
import { useThumbnailStore } from './thumbnails.js'
import { useTagsStore } from './tags.js'
import { useFavoritesStore } from './favorites.js'
import { useAlbumsStore } from './albums.js'
import { useSelectionStore } from './selection.js'
import { useConfirmStore } from './confirm.js'
import { useCleanupStore } from './cleanup.js'
import { usePhotoEditsStore } from './photoEdits.js'

const toast = (...a) => useUiStore().showToast(...a)
const onRated = () => usePhotoEditsStore().landed.ratings++

// The viewer's host over the stores it shows and changes.
function viewerHost() {
  const { viewerOpen, viewerLeftOn } = storeToRefs(useUiStore())
  const deps = { search: useSearchStore(), library: useLibraryStore(), thumbs: useThumbnailStore(), viewerOpen, viewerLeftOn }
  return createViewerHost({ ...deps, toast, t, confirm: useConfirmStore().confirm, onDeleted: useCleanupStore().forgetDeleted, onRated })
}

// The selection toolbar's actions, taking the viewer's photo actions for what one photo does.
function selectionToolbar(viewer) {
  const stores = { selection: useSelectionStore(), search: useSearchStore(), tags: useTagsStore(), favorites: useFavoritesStore(), albums: useAlbumsStore() }
  return createSelectionActions({ ...stores, photos: viewer.actions, toast, t, onRated })
}

export const usePhotoHostsStore = defineStore('photoHosts', {
  state: () => {
    // The hosts keep their own refs: raw, so the store hands them out as they are.
    const viewer = markRaw(viewerHost())
    return {
      viewer,
      viewerMounted: false,
      // A card's right-click menu: where it opens and for which photo.
      menu: { visible: false, x: 0, y: 0, path: '' },
      selectionActions: markRaw(selectionToolbar(viewer)),
    }
  },
  actions: {
    openViewer(i) {
      this.viewerMounted = true
      this.viewer.open(i)
    },
    openMenu(at) {
      this.menu = { visible: true, ...at }
    },
    closeMenu() {
      this.menu.visible = false
    },
    stop() {
      this.viewer.stopSlideshow()
    },
  },
})
