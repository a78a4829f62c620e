// The tag dialog of the window: open for one photo's tags, or for one name onto the selection's
// photos, and closed. The tags themselves are the tags store's.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useTagDialogStore = defineStore('tagDialog', () => {
  const dialogOpen = ref(false)
  const dialogPath = ref('')
  const batchPaths = ref([])
  function openTagDialog(path) {
    if (!path) return
    batchPaths.value = []
    dialogPath.value = path
    dialogOpen.value = true
  }
  function openBatchTagDialog(paths) {
    if (!paths?.length) return
    dialogPath.value = ''
    batchPaths.value = [...paths]
    dialogOpen.value = true
  }
  function closeTagDialog() {
    dialogOpen.value = false
    batchPaths.value = []
  }
  return { dialogOpen, dialogPath, batchPaths, openTagDialog, openBatchTagDialog, closeTagDialog }
})
