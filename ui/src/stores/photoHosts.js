// Where the photo views open in the window: the viewer, which mounts the first time a photo
// opens (from the results, a quick match or an album's view), and a card's right-click menu.
// The viewer's own state and actions are the viewer store's; `stop` ends its slideshow.
import { defineStore } from 'pinia'
import { useViewerStore } from './viewer.js'
import { useAlbumsStore } from './albums.js'
import { useSearchStore } from './search.js'

export const usePhotoHostsStore = defineStore('photoHosts', {
  state: () => ({
    viewerMounted: false,
    // A card's right-click menu: where it opens and for which photo.
    menu: { visible: false, x: 0, y: 0, path: '' },
  }),
  actions: {
    openViewer(i) {
      // A photo opened from a search run while typing: the user took that search.
      useSearchStore().takeTyped()
      this.viewerMounted = true
      useViewerStore().open(i)
    },
    /** A photo of the album view: the album becomes the result list, the viewer opens on it. */
    openAlbumPhoto(path) {
      const i = useAlbumsStore().listViewedAlbum(path)
      if (i >= 0) this.openViewer(i)
    },
    openMenu(at) {
      this.menu = { visible: true, ...at }
    },
    closeMenu() {
      this.menu.visible = false
    },
    stop() {
      useViewerStore().stopSlideshow()
    },
  },
})
