// The scan of the source folders as the window runs it: the one scan flow (phases, progress,
// the folders' statuses) over the library's folders and the thumbnails' progress, and the run
// the activity centre shows.
import { defineStore, storeToRefs } from 'pinia'
import { computed, markRaw } from 'vue'
import { createScanFlow } from '../composables/scanFlow.js'
import { useUiStore } from './ui.js'
import { useLibraryStore } from './library.js'
import { useThumbnailStore } from './thumbnails.js'
import { useConfirmStore } from './confirm.js'

export const useScanStore = defineStore('scan', () => {
  const ui = useUiStore()
  const confirm = useConfirmStore()
  const { folders, sourceStatuses, embedRunning } = storeToRefs(useLibraryStore())
  const { thumbProgress, thumbGenerating, thumbMessage, thumbReady } = storeToRefs(useThumbnailStore())
  // The flow's refs stay refs: the overlay and the settings read them as the flow gives them.
  const flow = markRaw(
    createScanFlow({ folders, sourceStatuses, thumbProgress, thumbGenerating, thumbMessage, thumbReady, embedRunning, confirm: confirm.confirm, showToast: (...a) => ui.showToast(...a) }),
  )
  // The activity centre shows the full run while it has a total and is not finished.
  const scanTask = computed(() => {
    const p = flow.embedProgress.value
    return p.total > 0 && p.current < p.total ? { done: p.current, total: p.total, phase: p.phase } : null
  })
  return { flow, scanTask }
})
