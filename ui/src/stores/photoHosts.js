// The hosts behind the photo views' menus and dialogs, one of each for the window: the viewer
// (and its slideshow), the tags host (favourites, the tag dialog), the albums host (album and
// smart-album operations and dialogs) and the selection toolbar's actions, which reach the
// roads the single photo takes; and where a card's right-click menu is open. The viewer mounts
// the first time a photo opens. The hosts keep their own refs (their dialogs read them as the
// hosts give them); `start` and `stop` bind and let go what they listen to.
import { defineStore, storeToRefs } from 'pinia'
import { ref, markRaw } from 'vue'
import { t } from '../i18n/index.js'
import { createViewerHost } from '../composables/viewer/viewerHost.js'
import { createAlbumsHost } from '../composables/albumsHost.js'
import { createTagsHost } from '../composables/tagsHost.js'
import { createSelectionActions } from '../components/results/selectionActions.js'
import { useUiStore } from './ui.js'
import { useLibraryStore } from './library.js'
import { useSearchStore } from './search.js'
import { useThumbnailStore } from './thumbnails.js'
import { useTagsStore } from './tags.js'
import { useAlbumsStore } from './albums.js'
import { useSelectionStore } from './selection.js'
import { useConfirmStore } from './confirm.js'
import { useCleanupStore } from './cleanup.js'
import { useBackendStore } from './backend.js'
import { usePhotoEditsStore } from './photoEdits.js'
import { whenIdle } from './startup.js'

export const usePhotoHostsStore = defineStore('photoHosts', () => {
  const ui = useUiStore()
  const search = useSearchStore()
  const thumbs = useThumbnailStore()
  const tags = useTagsStore()
  const selection = useSelectionStore()
  const { confirm } = useConfirmStore()
  const { viewerOpen, viewerLeftOn } = storeToRefs(ui)
  const { indexState } = storeToRefs(useBackendStore())
  const toast = (...a) => ui.showToast(...a)
  const edits = usePhotoEditsStore()
  const onRated = () => edits.landed.ratings++

  const viewer = markRaw(createViewerHost({ search, library: useLibraryStore(), thumbs, viewerOpen, viewerLeftOn, toast, t, confirm, onDeleted: useCleanupStore().forgetDeleted, onRated }))
  const viewerMounted = ref(false)
  function openViewer(i) {
    viewerMounted.value = true
    viewer.open(i)
  }
  const albums = markRaw(createAlbumsHost({ store: useAlbumsStore(), search, selection, thumbs, edits, toast, t, confirm, openViewer }))
  const tagging = markRaw(createTagsHost({ tags, t, showToast: toast, indexState, whenIdle }))
  // A card's right-click menu: where it opens and for which photo.
  const menu = ref({ visible: false, x: 0, y: 0, path: '' })
  const openMenu = (at) => (menu.value = { visible: true, ...at })
  const closeMenu = () => (menu.value.visible = false)
  const selectionActions = markRaw(createSelectionActions({ selection, search, tags, photos: viewer.actions, tagsHost: tagging, albumsHost: albums, toast, t, onRated }))

  function start() {
    tagging.start()
  }
  function stop() {
    viewer.stopSlideshow()
    albums.dispose()
    tagging.stop()
  }

  return { viewer, viewerMounted, openViewer, albums, tagging, menu, openMenu, closeMenu, selectionActions, start, stop }
})
