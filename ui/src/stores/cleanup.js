// The clean-up views (duplicates and blurry photos) of the window: they open on the window
// events "quillmere:open-duplicates" and "quillmere:open-blurry", which the sidebar's tools
// dispatch, bound by `start` and let go by `stop`. Each view is a store of its own.
import { defineStore } from 'pinia'
import { useDupCleanupStore } from './dupCleanup.js'
import { useBlurCleanupStore } from './blurCleanup.js'

export const useCleanupStore = defineStore('cleanup', () => {
  const dupCleanup = useDupCleanupStore()
  const blurCleanup = useBlurCleanupStore()

  const openDuplicates = () => dupCleanup.findDuplicates('all')
  const openBlurry = () => blurCleanup.open()
  function start() {
    window.addEventListener('quillmere:open-duplicates', openDuplicates)
    window.addEventListener('quillmere:open-blurry', openBlurry)
  }
  function stop() {
    window.removeEventListener('quillmere:open-duplicates', openDuplicates)
    window.removeEventListener('quillmere:open-blurry', openBlurry)
    dupCleanup.clearDupThresholdTimer()
    blurCleanup.clearBlurThresholdTimer()
  }

  return { start, stop }
})
