// The memories of the memories and moments panel: the photos of this day and of this week in
// earlier years, one card per year, computed by the back end at each load (nothing is stored).
// Loads overlap (the panel opened again): only the newest answer counts. A card opened lists
// its photos in the results under a chip that leads back to the panel.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { backendText } from '../lib/backendText.js'
import { memoryWords } from '../lib/memoryCards.js'
import { t } from '../i18n/index.js'
import { newestLoad } from './newestLoad.js'
import { useSidebarStore } from './sidebar.js'
import { useThumbnailStore } from './thumbnails.js'

// The photos each card shows: their thumbnails are asked for with the list.
const PREVIEWED = 3

export const useMemoriesStore = defineStore('memories', () => {
  const memories = ref([])
  const loads = newestLoad()
  // The last load's failure in the UI's words ('' once one answers): an error is no "no memories".
  const error = ref('')
  const loaded = ref(false)

  const load = () =>
    loads.run(commands.getMemories, {
      take(answer) {
        memories.value = Array.isArray(answer) ? answer.filter((m) => Array.isArray(m?.paths) && m.paths.length) : []
        error.value = ''
        loaded.value = true
        useThumbnailStore().loadVisible(memories.value.flatMap((m) => [m.coverPath, ...m.paths.slice(0, PREVIEWED)]).filter(Boolean))
      },
      fail(e) {
        console.warn('Failed to load memories:', e)
        error.value = t('memories.loadFailed', { msg: backendText(errorText(e)) })
      },
    })

  /** A card's photos in the results, newest first, under the card's title. */
  async function open(memory) {
    if (memory?.paths?.length) await useSidebarStore().showFromMemories(memory.paths, memoryWords(memory), 'memory')
  }

  return { memories, loading: loads.loading, error, loaded, load, open }
})
