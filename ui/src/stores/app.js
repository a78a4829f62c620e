// The process-wide application store: the UI's copy of the general settings, AI readiness,
// the update check's finding and the search mode.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'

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

  /** True when the back end kept the settings. */
  async function saveSettingsToBridge() {
    try {
      await commands.syncSetSettings({ ...settings.value })
      return true
    } catch (e) {
      console.error('[Bridge] Failed to save settings:', e)
      return false
    }
  }
  // A reset the back end refused leaves the settings the user had, not defaults it never kept.
  async function resetSettings() {
    const before = settings.value
    settings.value = defaultSettings()
    if (await saveSettingsToBridge()) return true
    settings.value = before
    return false
  }
  return { settings, aiReady, updateAvailable, latestUpdateInfo, searchMode, saveSettingsToBridge, resetSettings }
})
