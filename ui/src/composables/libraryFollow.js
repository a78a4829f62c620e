// A view that shows what the library holds (the sidebar's timeline, the calendar's days, the
// statistics, the memories) reads it again when photos arrive or leave, whichever screen or run
// made the change: at most once a FOLLOW_MS, the last change always followed by a load.
import { watch, onUnmounted } from 'vue'
import { useLibraryStore } from '../stores/library.js'

export const FOLLOW_MS = 1000

/** Calls `load()` after each change of the library's photo count; in a component's setup. */
export function followLibrary(load, { every = FOLLOW_MS } = {}) {
  const library = useLibraryStore()
  let timer = null
  const stop = watch(
    () => library.listedCount,
    () => {
      if (!timer) timer = setTimeout(() => ((timer = null), load()), every)
    },
  )
  onUnmounted(() => {
    stop()
    clearTimeout(timer)
    timer = null
  })
}
