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

  async function saveSettingsToBridge() {
    try {
      await commands.syncSetSettings({ ...settings.value })
    } catch (e) {
      console.error('[Bridge] Failed to save settings:', e)
    }
  }
  async function resetSettings() {
    settings.value = defaultSettings()
    await saveSettingsToBridge()
  }
  return { settings, aiReady, updateAvailable, latestUpdateInfo, searchMode, saveSettingsToBridge, resetSettings }
})
