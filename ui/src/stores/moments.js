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
import { useSearchStore } from './search.js'
import { useSidebarStore } from './sidebar.js'
import { useThumbnailStore } from './thumbnails.js'
import { useUiStore } from './ui.js'

const PREVIEWED = 3

export const useMomentsStore = defineStore('moments', () => {
  const moments = ref([])
  const loading = ref(false)
  const loaded = ref(false)
  const error = ref('')
  const generating = ref(false)
  // The last generation's failure in the UI's words; '' after one succeeds.
  const generateError = ref('')
  // A generation answered in this session: an empty list then means none were found.
  const generated = ref(false)
  // Cover path → the cover photo's place ('' for none).
  const places = ref({})
  // A load and a generation overlap (the panel opened during one): the latest to start wins.
  let seq = 0

  function take(list) {
    moments.value = Array.isArray(list) ? list.filter((m) => Array.isArray(m?.photos)) : []
    useThumbnailStore().loadVisible(moments.value.flatMap((m) => [m.cover, ...m.photos.slice(0, PREVIEWED)]).filter(Boolean))
    loadPlaces(seq)
  }
  async function loadPlaces(my) {
    const covers = [...new Set(moments.value.map((m) => m.cover).filter(Boolean))]
    if (!covers.length) return
    try {
      const rows = (await commands.getPhotosByPaths(covers)) || []
      if (my !== seq) return
      const next = {}
      for (const r of rows) if (r?.path) next[r.path] = String(r.location || '')
      places.value = next
    } catch (e) {
      // The cards only lose their place line.
      console.warn('Failed to read the places of moments:', e)
    }
  }

  async function load() {
    if (generating.value) return
    const my = ++seq
    loading.value = true
    try {
      const answer = await commands.getMoments()
      if (my !== seq) return
      error.value = ''
      loaded.value = true
      take(answer)
    } catch (e) {
      if (my !== seq) return
      console.warn('Failed to load moments:', e)
      error.value = t('memories.momentsLoadFailed', { msg: backendText(errorText(e)) })
    } finally {
      if (my === seq) loading.value = false
    }
  }

  /** Groups the whole library into moments again (the back end's default parameters). */
  async function generate() {
    if (generating.value) return
    const my = ++seq
    generating.value = true
    loading.value = false
    generateError.value = ''
    try {
      const answer = await commands.generateMoments()
      if (my !== seq) return
      error.value = ''
      loaded.value = true
      generated.value = true
      take(answer)
      useUiStore().showToast(t('memories.generatedToast', { n: moments.value.length }, moments.value.length), 'success')
    } catch (e) {
      if (my !== seq) return
      console.warn('Failed to generate moments:', e)
      generateError.value = t('memories.generateFailed', { msg: backendText(errorText(e)) })
    } finally {
      generating.value = false
    }
  }

  /** A moment's photos in the results, in capture order, under the moment's day. */
  async function open(moment) {
    if (!moment?.photos?.length) return
    const search = useSearchStore()
    useSidebarStore().leaveCalendar()
    const words = momentWords(moment)
    if (await search.showPathList(moment.photos, { ...words, kind: 'moment' })) search.drill = { kind: 'memories', label: t(words.key, words.values) }
  }

  return { moments, loading, loaded, error, generating, generateError, generated, places, load, generate, open }
})
