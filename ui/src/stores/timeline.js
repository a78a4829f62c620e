// The library's timeline (year → month → photo count) behind the sidebar's date dimension.
// A failed load retries with a growing pause, ten times in all; loading shows only while
// nothing is known. Loads overlap (photos arriving, the sidebar opened, a deletion): only the
// newest one's answer or failure counts, whatever order they come back in.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { timelineRetryDelay } from '../composables/calendarGrid.js'

export const useTimelineStore = defineStore('timeline', () => {
  const timeline = ref(null)
  const loading = ref(false)
  let retries = 0
  let retryTimer = null
  let loadSeq = 0

  async function load() {
    clearTimeout(retryTimer)
    retryTimer = null
    const my = ++loadSeq
    if (!timeline.value) loading.value = true
    try {
      const answer = await commands.getTimeline()
      if (my !== loadSeq) return
      timeline.value = answer || {}
      retries = 0
      loading.value = false
    } catch (e) {
      if (my !== loadSeq) return
      const pause = timelineRetryDelay(retries)
      if (pause === null) {
        console.warn('Failed to load timeline:', e)
        loading.value = false
        return
      }
      retries += 1
      retryTimer = setTimeout(load, pause)
    }
  }
  /** No retry is left waiting. */
  function stop() {
    clearTimeout(retryTimer)
    retryTimer = null
  }

  return { timeline, loading, load, stop }
})
