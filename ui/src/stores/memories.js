// The memories of the memories and moments panel: the photos of this day and of this week in
// earlier years, one card per year, computed by the back end at each load (nothing is stored).
// Loads overlap (the panel opened again, a language switch): only the newest answer counts. A
// card opened lists its photos in the results under a chip that leads back to the panel.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { backendText } from '../lib/backendText.js'
import { memoryWords } from '../lib/memoryCards.js'
import { t } from '../i18n/index.js'
import { useSearchStore } from './search.js'
import { useSidebarStore } from './sidebar.js'
import { useThumbnailStore } from './thumbnails.js'

// The photos each card shows: its thumbnails are asked for with the list.
const PREVIEWED = 3

export const useMemoriesStore = defineStore('memories', () => {
  const memories = ref([])
  const loading = ref(false)
  // The last load's failure in the UI's words ('' once one answers): an error is no "no memories".
  const error = ref('')
  const loaded = ref(false)
  let seq = 0

  async function load() {
    const my = ++seq
    loading.value = true
    try {
      const answer = await commands.getMemories()
      if (my !== seq) return
      memories.value = Array.isArray(answer) ? answer.filter((m) => Array.isArray(m?.paths) && m.paths.length) : []
      error.value = ''
      loaded.value = true
      useThumbnailStore().loadVisible(memories.value.flatMap((m) => [m.coverPath, ...m.paths.slice(0, PREVIEWED)]).filter(Boolean))
    } catch (e) {
      if (my !== seq) return
      console.warn('Failed to load memories:', e)
      error.value = t('memories.loadFailed', { msg: backendText(errorText(e)) })
    } finally {
      if (my === seq) loading.value = false
    }
  }

  /** A card's photos in the results, newest first, under the card's title. */
  async function open(memory) {
    if (!memory?.paths?.length) return
    const search = useSearchStore()
    useSidebarStore().leaveCalendar()
    const words = memoryWords(memory)
    if (await search.showPathList(memory.paths, { ...words, kind: 'memory' })) search.drill = { kind: 'memories', label: t(words.key, words.values) }
  }

  return { memories, loading, error, loaded, load, open }
})
