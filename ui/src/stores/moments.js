// The moments of the memories and moments panel: photos taken close together that look alike,
// grouped by the back end and stored until they are generated again (nothing regroups them by
// itself, so the list can lag behind the library until the user asks). Each moment's place is
// its cover photo's. A generation runs once at a time and may take long on a large library:
// the panel shows it as busy, and its failure in words. A moment opened lists its photos in the
// results under a chip that leads back to the panel.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { backendText } from '../lib/backendText.js'
import { momentWords } from '../lib/memoryCards.js'
import { t } from '../i18n/index.js'
import { useSidebarStore } from './sidebar.js'
import { useThumbnailStore } from './thumbnails.js'
import { useUiStore } from './ui.js'
import { newestLoad } from './newestLoad.js'

const PREVIEWED = 3

export const useMomentsStore = defineStore('moments', () => {
  const moments = ref([])
  // A load and a generation overlap (the panel opened during one): the latest to start wins.
  const loads = newestLoad()
  const loaded = ref(false)
  const error = ref('')
  const generating = ref(false)
  // The last generation's failure in the UI's words; '' after one succeeds.
  const generateError = ref('')
  // A generation answered in this session: an empty list then means none were found.
  const generated = ref(false)
  // Cover path → the cover photo's place ('' for none).
  const places = ref({})
  let listed = 0

  function take(list) {
    moments.value = Array.isArray(list) ? list.filter((m) => Array.isArray(m?.photos)) : []
    error.value = ''
    loaded.value = true
    useThumbnailStore().loadVisible(moments.value.flatMap((m) => [m.cover, ...m.photos.slice(0, PREVIEWED)]).filter(Boolean))
    loadPlaces(++listed)
  }
  async function loadPlaces(mine) {
    const covers = [...new Set(moments.value.map((m) => m.cover).filter(Boolean))]
    if (!covers.length) return
    try {
      const rows = (await commands.getPhotosByPaths(covers)) || []
      if (mine !== listed) return
      const next = {}
      for (const r of rows) if (r?.path) next[r.path] = String(r.location || '')
      places.value = next
    } catch (e) {
      // The cards only lose their place line.
      console.warn('Failed to read the places of moments:', e)
    }
  }

  function load() {
    if (generating.value) return Promise.resolve()
    return loads.run(commands.getMoments, {
      take,
      fail(e) {
        console.warn('Failed to load moments:', e)
        error.value = t('memories.momentsLoadFailed', { msg: backendText(errorText(e)) })
      },
    })
  }

  /** Groups the whole library into moments again (the back end's default parameters). */
  async function generate() {
    if (generating.value) return
    generating.value = true
    generateError.value = ''
    await loads.run(() => commands.generateMoments(), {
      take(answer) {
        generated.value = true
        take(answer)
        useUiStore().showToast(t('memories.generatedToast', { n: moments.value.length }, moments.value.length), 'success')
      },
      fail(e) {
        console.warn('Failed to generate moments:', e)
        generateError.value = t('memories.generateFailed', { msg: backendText(errorText(e)) })
      },
    })
    generating.value = false
  }

  /** A moment's photos in the results, in capture order, under the moment's day. */
  async function open(moment) {
    if (moment?.photos?.length) await useSidebarStore().showFromMemories(moment.photos, momentWords(moment), 'moment')
  }

  return { moments, loading: loads.loading, loaded, error, generating, generateError, generated, places, load, generate, open }
})
