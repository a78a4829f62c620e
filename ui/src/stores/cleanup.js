// The clean-up views (duplicates and blurry photos) of the window, and what follows photos
// that leave the library from anywhere in it: they leave the current results, the library
// counts, the tag list, the favourites and the albums. The views open on the window events
// "quillmere:open-duplicates" and "quillmere:open-blurry", which the sidebar's tools dispatch,
// bound by `start` and let go by `stop`.
import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { createDupDetect } from '../composables/dupDetect.js'
import { createBlurCleanup } from '../composables/blurCleanup.js'
import { useUiStore } from './ui.js'
import { useLibraryStore } from './library.js'
import { useSearchStore } from './search.js'
import { useThumbnailStore } from './thumbnails.js'
import { useTagsStore } from './tags.js'
import { useFavoritesStore } from './favorites.js'
import { useAlbumsStore } from './albums.js'
import { useConfirmStore } from './confirm.js'

export const useCleanupStore = defineStore('cleanup', () => {
  const ui = useUiStore()
  const library = useLibraryStore()
  const thumbs = useThumbnailStore()
  const tags = useTagsStore()
  const favorites = useFavoritesStore()
  const albums = useAlbumsStore()
  const confirm = useConfirmStore()
  const search = useSearchStore()

  // Deleted photos leave the tag list, the favourites and the albums too, wherever they were
  // deleted (the timeline follows the counts).
  function forgetDeleted(paths) {
    tags.forgetPhotos(paths)
    favorites.forgetPhotos(paths)
    albums.forgetPhotos(paths)
  }
  /** Photos gone from the library: out of the results and the counts, then forgotten. */
  function dropRemoved(paths) {
    search.photosLeft(paths)
    forgetDeleted(paths)
    library.photosDeleted(paths.length)
  }

  const hooks = { confirm: confirm.confirm, showToast: (...a) => ui.showToast(...a), onDeleted: dropRemoved, loadThumbnails: (paths) => thumbs.loadVisible(paths) }
  // The views' own refs stay refs: their dialogs read them as the composables give them.
  const dupDetect = markRaw(createDupDetect(hooks))
  const blurCleanup = markRaw(createBlurCleanup(hooks))

  const openDuplicates = () => dupDetect.findDuplicates('all')
  const openBlurry = () => blurCleanup.open()
  function start() {
    window.addEventListener('quillmere:open-duplicates', openDuplicates)
    window.addEventListener('quillmere:open-blurry', openBlurry)
  }
  function stop() {
    window.removeEventListener('quillmere:open-duplicates', openDuplicates)
    window.removeEventListener('quillmere:open-blurry', openBlurry)
    dupDetect.clearDupThresholdTimer()
    blurCleanup.clearBlurThresholdTimer()
  }

  return { dupDetect, blurCleanup, forgetDeleted, dropRemoved, start, stop }
})
