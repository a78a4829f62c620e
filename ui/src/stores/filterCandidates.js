// The camera and place choices the sidebar's filters offer (get_filter_candidates), one set for
// the window, loaded when the sidebar shows. A failed load retries after min(500 × 2^n, 8000)
// ms, eight times; then the status is "error" until the user retries. `reload` starts over:
// what changes the library (a finished run, a folder scan, a backup import) changes the lists;
// a reload during a request asks again once it answers.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { timelineRetryDelay } from '../composables/calendarGrid.js'

export const CANDIDATE_RETRIES = 8
// The timeline's pause steps; candidates stop after eight tries, before its own limit of ten.
export const candidateRetryDelay = timelineRetryDelay

export const useFilterCandidatesStore = defineStore('filterCandidates', () => {
  const cameras = ref([])
  const locations = ref([])
  const locationTree = ref([])
  const status = ref('idle') // idle | loading | ready | error
  const error = ref('')
  let retries = 0
  let timer = null
  let inFlight = false
  // A reload while a request is out: that answer holds the lists from before the change.
  let again = false

  async function request() {
    timer = null
    inFlight = true
    status.value = 'loading'
    try {
      const r = (await commands.getFilterCandidates()) || {}
      cameras.value = Array.isArray(r.cameras) ? r.cameras : []
      locations.value = Array.isArray(r.locations) ? r.locations : []
      locationTree.value = Array.isArray(r.locationTree) ? r.locationTree : []
      status.value = 'ready'
      error.value = ''
      retries = 0
    } catch (e) {
      error.value = errorText(e)
      console.warn('get_filter_candidates 失败', e)
      if (retries < CANDIDATE_RETRIES) {
        timer = setTimeout(request, candidateRetryDelay(retries))
        retries += 1
      } else status.value = 'error'
    } finally {
      inFlight = false
      if (again) {
        again = false
        clearTimeout(timer)
        timer = null
        retries = 0
        request()
      }
    }
  }

  /** Loads unless the lists are ready or a request (or its retry) is already out. */
  function ensure() {
    if (status.value === 'ready' || inFlight || timer) return
    request()
  }
  /** The retry button: drops a pending retry, starts the count over and asks at once. */
  function retry() {
    clearTimeout(timer)
    timer = null
    retries = 0
    if (!inFlight) request()
  }
  function reload() {
    clearTimeout(timer)
    timer = null
    retries = 0
    status.value = 'idle'
    if (inFlight) again = true
    else request()
  }
  function dispose() {
    clearTimeout(timer)
    timer = null
    again = false
  }

  return { cameras, locations, locationTree, status, error, ensure, retry, reload, dispose }
})
