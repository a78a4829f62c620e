// Search preferences (minimum similarity, result cap) and their application to a list.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { readObject, writeJson } from './storage.js'

export function applySearchPrefs(list, minSim, cap) {
  let out = list
  if (minSim > 0) {
    out = out.filter((it) => {
      if (it.source === 'text') return true
      // The back end sends every result's similarity, already clamped to [0, 1].
      return (typeof it.similarity === 'number' ? it.similarity : 0) >= minSim
    })
  }
  if (cap > 0) out = out.slice(0, cap)
  return out
}

export const useSearchStore = defineStore('search', () => {
  const stored = readObject('search_settings') || {}
  const searchMinSim = ref(typeof stored.minSimilarity === 'number' ? stored.minSimilarity : 0)
  const searchCap = ref(typeof stored.resultCap === 'number' ? stored.resultCap : 0)
  function setSearchPrefs(min, cap) {
    searchMinSim.value = min
    searchCap.value = cap
    const cur = readObject('search_settings') || {}
    writeJson('search_settings', { ...cur, minSimilarity: min, resultCap: cap })
  }
  function apply(list) {
    return applySearchPrefs(list, searchMinSim.value, searchCap.value)
  }
  return { searchMinSim, searchCap, setSearchPrefs, applySearchPrefs: apply }
})

export function autoSearchEnabled() {
  const s = readObject('search_settings')
  return !(s && s.autoSearch === false)
}
