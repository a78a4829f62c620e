// The folder list's suggestion panel: the common photo folders the back end suggests, each
// with its pre-scanned photo count, those not yet in the list ticked. `sources` is the sources
// store; `listed()` the folders in the list now.
import { ref } from 'vue'

export function createFolderSuggestions({ sources, listed }) {
  const suggestOpen = ref(false)
  const suggestions = ref(null) // null until loaded
  const suggestSelected = ref(new Set())
  const suggestCounts = ref({})
  // Set while the suggestions are asked: the panel closed and opened again meanwhile asks nothing
  // more (a second answer would also pre-scan every suggestion twice).
  let suggesting = false

  async function toggleSuggestions() {
    suggestOpen.value = !suggestOpen.value
    if (!suggestOpen.value || suggestions.value !== null || suggesting) return
    suggesting = true
    let list = []
    try {
      list = await sources.suggestedFolders()
    } catch (e) {
      console.warn('suggest_image_dirs failed:', e)
    } finally {
      suggesting = false
    }
    suggestions.value = list
    suggestSelected.value = new Set(list.filter((d) => !listed().includes(d)))
    // Four pre-scans at a time: the common folders may sit on slow disks.
    for (let i = 0; i < list.length; i += 4) {
      const group = list.slice(i, i + 4)
      const scans = await Promise.all(group.map(sources.prescan))
      const next = { ...suggestCounts.value }
      group.forEach((d, j) => (next[d] = scans[j].total))
      suggestCounts.value = next
    }
  }

  function toggleSuggestion(dir) {
    const next = new Set(suggestSelected.value)
    if (next.has(dir)) next.delete(dir)
    else next.add(dir)
    suggestSelected.value = next
  }

  /** The ticked suggestions not yet listed; the panel closes. */
  function takeSelected() {
    const fresh = (suggestions.value || []).filter((d) => suggestSelected.value.has(d) && !listed().includes(d))
    suggestOpen.value = false
    return fresh
  }

  return { suggestOpen, suggestions, suggestSelected, suggestCounts, toggleSuggestions, toggleSuggestion, takeSelected }
}
