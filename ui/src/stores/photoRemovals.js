// What follows photos that leave the library from anywhere in the window: they leave the
// current results, the library counts, the tag list, the favourites and the albums. The views
// that delete (the viewer, the selection, the clean-up views) call it; it calls none of them.
import { defineStore } from 'pinia'
import { useLibraryStore } from './library.js'
import { useSearchStore } from './search.js'
import { useTagsStore } from './tags.js'
import { useFavoritesStore } from './favorites.js'
import { useAlbumsStore } from './albums.js'

export const usePhotoRemovalsStore = defineStore('photoRemovals', () => {
  const library = useLibraryStore()
  const search = useSearchStore()
  const tags = useTagsStore()
  const favorites = useFavoritesStore()
  const albums = useAlbumsStore()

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

  return { forgetDeleted, dropRemoved }
})
