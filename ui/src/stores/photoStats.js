// The library statistics panel's numbers: counts, the busiest cameras, lenses, places, years,
// months, weekdays, hours and ratings, and the resolution buckets, counted by the back end at
// each load (nothing is stored; a large library takes a moment). Loads overlap (the panel
// opened again while one runs): only the newest answer counts. A failure keeps the last numbers.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { backendText } from '../lib/backendText.js'
import { t } from '../i18n/index.js'
import { newestLoad } from './newestLoad.js'

export const usePhotoStatsStore = defineStore('photoStats', () => {
  const stats = ref(null)
  const loads = newestLoad()
  // The last load's failure in the UI's words ('' once one answers).
  const error = ref('')

  const load = () =>
    loads.run(commands.getPhotoStats, {
      take(answer) {
        stats.value = answer && typeof answer === 'object' ? answer : null
        error.value = ''
      },
      fail(e) {
        console.warn('Failed to load the library statistics:', e)
        error.value = t('stats.loadFailed', { msg: backendText(errorText(e)) })
      },
    })

  return { stats, loading: loads.loading, error, load }
})
