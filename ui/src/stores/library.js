// The library as the UI knows it: the source folders and their scan statuses, the indexed
// and total photo counts, whether an embed run is adding photos, and the automatic indexer's
// progress.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'

export const useLibraryStore = defineStore('library', () => {
  const folders = ref([])
  const sourceStatuses = ref({})
  const dbCount = ref(0)
  const photoTotal = ref(0)
  const embedRunning = ref(false)
  // The automatic indexer while it works: {status, current, total}.
  const autoIndex = ref(null)

  async function refreshCounts() {
    try {
      dbCount.value = Number(await commands.getDbCount()) || 0
    } catch (e) {
      console.warn('[App] get_db_count failed:', e)
    }
    // The total counts photos not yet indexed too, so it is never below the indexed count.
    commands
      .getPhotoTotal()
      .then((n) => (photoTotal.value = Math.max(Number(n) || 0, dbCount.value)))
      .catch(() => {})
  }
  async function loadFolders() {
    try {
      const s = await commands.syncGetSettings()
      folders.value = Array.isArray(s?.image_dirs) ? s.image_dirs : []
    } catch (e) {
      console.warn('Failed to load config:', e)
    }
  }
  function indexCleared() {
    dbCount.value = 0
    photoTotal.value = 0
  }
  function indexGrew(n) {
    dbCount.value = n
    photoTotal.value = Math.max(photoTotal.value, n)
  }

  return { folders, sourceStatuses, dbCount, photoTotal, embedRunning, autoIndex, refreshCounts, loadFolders, indexCleared, indexGrew }
})
