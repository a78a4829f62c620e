// The process-wide application store: the UI's copy of the general settings, AI readiness,
// the update check's finding and the search mode.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { latestOnly } from '../lib/latestOnly.js'
import { toastSaveFailure } from './ui.js'

export function defaultSettings() {
  return {
    theme: 'auto',
    language: 'zh',
    photosPerPage: 24,
    enableCache: true,
    cacheSize: 50,
    autoRefresh: false,
    refreshInterval: 5000,
    performanceMode: 'high',
    enableOnlineBasemap: true,
  }
}

export const useAppStore = defineStore('app', () => {
  const settings = ref(defaultSettings())
  const aiReady = ref(false)
  const updateAvailable = ref(false)
  const latestUpdateInfo = ref(null)
  const searchMode = ref('auto')

  // Saves the whole settings as they are when the save starts, one save at a time (the newest
  // settings are the last ones sent); answers true when the back end kept them. A refused save
  // is toasted.
  const saveSettingsToBridge = latestOnly(() => commands.syncSetSettings({ ...settings.value }), { report: toastSaveFailure('[Bridge] Failed to save settings:') })
  // A write from outside the store (a backup restore) in the save line. The settings held are the
  // UI's own, under other names than the back end's: nothing here takes the written values.
  const writeThrough = (write) => saveSettingsToBridge.exclusive(write)
  // A reset the back end refused leaves the settings the user had, not defaults it never kept.
  async function resetSettings() {
    const before = settings.value
    settings.value = defaultSettings()
    if (await saveSettingsToBridge()) return true
    settings.value = before
    return false
  }
  return { settings, aiReady, updateAvailable, latestUpdateInfo, searchMode, saveSettingsToBridge, writeThrough, resetSettings }
})
