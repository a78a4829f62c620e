// The sidebar's tab and the browse panels it can put in the results' place: "calendar" shows
// the photo calendar, "memories" the memories and moments and "stats" the library statistics
// instead of the results. What is
// picked there (a day, a memory, a moment) lists its photos under a chip that leads back to
// the panel, and any other search, listing or filter change leaves it. Only the timeline tab
// is restored at start.
import { defineStore } from 'pinia'
import { ref, computed, watch } from 'vue'
import { t } from '../i18n/index.js'
import { readText, writeText } from '../lib/storage.js'
import { useSearchStore } from './search.js'

const PANELS = new Set(['calendar', 'memories', 'stats'])

export const useSidebarStore = defineStore('sidebar', () => {
  const search = useSearchStore()
  const tab = ref('timeline')
  let tabBeforePanel = 'timeline'
  let returningToPanel = false
  const calendarOpen = computed(() => tab.value === 'calendar')
  const memoriesOpen = computed(() => tab.value === 'memories')
  const statsOpen = computed(() => tab.value === 'stats')
  const panelOpen = computed(() => PANELS.has(tab.value))
  // The year the calendar opens at: the picked day's, on the way back from its photos.
  const calendarYear = ref(null)
  watch(tab, (v) => writeText('sidebarTab', v))
  // A panel in the results' place is no search: the box shows nothing over it.
  watch(panelOpen, (open) => search.coverQuery(open))

  function restoreTab() {
    if (readText('sidebarTab') === 'timeline') tab.value = 'timeline'
  }
  function togglePanel(name) {
    calendarYear.value = null
    if (tab.value === name) tab.value = tabBeforePanel || 'timeline'
    else {
      if (!PANELS.has(tab.value)) tabBeforePanel = tab.value
      tab.value = name
    }
  }
  const toggleCalendar = () => togglePanel('calendar')
  const toggleMemories = () => togglePanel('memories')
  const toggleStats = () => togglePanel('stats')
  /** A list of its own takes the panel's place: the timeline tab comes back. */
  function leaveCalendar() {
    if (PANELS.has(tab.value)) tab.value = 'timeline'
  }
  function searchByDate(year, month, day) {
    const fromCalendar = tab.value === 'calendar'
    if (fromCalendar) tab.value = 'timeline'
    search.searchByDate(year, month, day)
    if (fromCalendar && day) search.drill = { kind: 'calendar', label: t('app.dayQuery', { year, month: Number(month), day: Number(day) }), year: Number(year) }
  }
  /** Photos picked in the memories panel (a memory, a moment), listed under a chip back to it. */
  async function showFromMemories(paths, words, kind) {
    leaveCalendar()
    if (await search.showPathList(paths, { ...words, kind })) search.drill = { kind: 'memories', label: t(words.key, words.values) }
  }
  /** The drill-down's chip leads back to the panel it came from. */
  function backToCalendar() {
    const panel = search.drill?.kind === 'memories' ? 'memories' : 'calendar'
    calendarYear.value = Number(search.drill?.year) || null
    returningToPanel = true
    search.drill = null
    if (!PANELS.has(tab.value)) tabBeforePanel = tab.value
    tab.value = panel
  }
  watch(
    () => search.drill,
    (d, before) => {
      if (before && !d && !returningToPanel && PANELS.has(tab.value)) tab.value = 'timeline'
      returningToPanel = false
    },
  )
  function showAllPhotos() {
    leaveCalendar()
    return search.showAllPhotos()
  }

  return { tab, calendarYear, calendarOpen, memoriesOpen, statsOpen, panelOpen, restoreTab, toggleCalendar, toggleMemories, toggleStats, leaveCalendar, searchByDate, showFromMemories, backToCalendar, showAllPhotos }
})
