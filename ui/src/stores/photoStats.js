// The library statistics panel's numbers: counts, the busiest cameras, lenses, places, years,
// months, weekdays, hours and ratings, and the resolution buckets, counted by the back end at
// each load (nothing is stored; a large library takes a moment). Loads overlap (the panel
// opened again while one runs): only the newest answer counts.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { backendText } from '../lib/backendText.js'
import { t } from '../i18n/index.js'

export const usePhotoStatsStore = defineStore('photoStats', () => {
  const stats = ref(null)
  const loading = ref(false)
  // The last load's failure in the UI's words ('' once one answers).
  const error = ref('')
  let seq = 0

  async function load() {
    const my = ++seq
    loading.value = true
    try {
      const answer = await commands.getPhotoStats()
      if (my !== seq) return
      stats.value = answer && typeof answer === 'object' ? answer : null
      error.value = ''
    } catch (e) {
      if (my !== seq) return
      console.warn('Failed to load the library statistics:', e)
      error.value = t('stats.loadFailed', { msg: backendText(errorText(e)) })
    } finally {
      if (my === seq) loading.value = false
    }
  }

  return { stats, loading, error, load }
})
