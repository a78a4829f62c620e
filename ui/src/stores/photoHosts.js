// The photo views' own hosts, one of each for the window: the viewer (and its slideshow, built
// by the viewer's host) and the selection toolbar's actions, which reach the roads the single
// photo takes; and where a card's right-click menu is open. The viewer mounts the first time a
// photo opens. Tags, favourites and albums are their own stores; `stop` ends the slideshow.
import { defineStore, storeToRefs } from 'pinia'
import { ref, markRaw } from 'vue'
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

export const usePhotoHostsStore = defineStore('photoHosts', () => {
  const ui = useUiStore()
  const search = useSearchStore()
  const { confirm } = useConfirmStore()
  const { viewerOpen, viewerLeftOn } = storeToRefs(ui)
  const toast = (...a) => ui.showToast(...a)
  const edits = usePhotoEditsStore()
  const onRated = () => edits.landed.ratings++

  const viewer = markRaw(createViewerHost({ search, library: useLibraryStore(), thumbs: useThumbnailStore(), viewerOpen, viewerLeftOn, toast, t, confirm, onDeleted: useCleanupStore().forgetDeleted, onRated }))
  const viewerMounted = ref(false)
  function openViewer(i) {
    viewerMounted.value = true
    viewer.open(i)
  }
  // A card's right-click menu: where it opens and for which photo.
  const menu = ref({ visible: false, x: 0, y: 0, path: '' })
  const openMenu = (at) => (menu.value = { visible: true, ...at })
  const closeMenu = () => (menu.value.visible = false)
  const selectionActions = markRaw(
    createSelectionActions({ selection: useSelectionStore(), search, tags: useTagsStore(), favorites: useFavoritesStore(), albums: useAlbumsStore(), photos: viewer.actions, toast, t, onRated }),
  )

  function stop() {
    viewer.stopSlideshow()
  }

  return { viewer, viewerMounted, openViewer, menu, openMenu, closeMenu, selectionActions, stop }
})
