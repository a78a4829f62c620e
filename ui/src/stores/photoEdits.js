// What the back end holds about photos changed by the window's own hand: a rating, a tag or a
// favourite, counted once the back end has it (a save that landed, a command that answered).
// Lists the back end selects by those facts (a smart album, a tag's photos) ask again on these
// counts; asked at the click instead, they would read the state before the change.
import { defineStore } from 'pinia'
import { reactive } from 'vue'

export const usePhotoEditsStore = defineStore('photoEdits', () => {
  const landed = reactive({ ratings: 0, tags: 0, favorites: 0 })
  /** Counts `kind` once `stored` settles, unless it answers false (a refused save) or fails; answers `stored`. */
  function after(kind, stored) {
    Promise.resolve(stored).then(
      (ok) => ok !== false && landed[kind]++,
      () => {},
    )
    return stored
  }
  return { landed, after }
})
