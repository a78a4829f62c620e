// The sidebar's tab and the calendar it can put in the results' place: "calendar" shows the
// photo calendar instead of the results; a day picked there lists its photos under a chip
// that leads back to it, and any other search, listing or filter change leaves it. Only the
// timeline tab is restored at start.
import { defineStore } from 'pinia'
import { ref, computed, watch } from 'vue'
import { t } from '../i18n/index.js'
import { readText, writeText } from './storage.js'
import { useSearchStore } from './search.js'

export const useSidebarStore = defineStore('sidebar', () => {
  const search = useSearchStore()
  const tab = ref('timeline')
  let tabBeforeCalendar = 'timeline'
  let returningToCalendar = false
  const calendarOpen = computed(() => tab.value === 'calendar')
  watch(tab, (v) => writeText('sidebarTab', v))

  function restoreTab() {
    if (readText('sidebarTab') === 'timeline') tab.value = 'timeline'
  }
  function toggleCalendar() {
    if (tab.value === 'calendar') tab.value = tabBeforeCalendar || 'timeline'
    else {
      tabBeforeCalendar = tab.value
      tab.value = 'calendar'
    }
  }
  /** A list of its own takes the calendar's place: the timeline tab comes back. */
  function leaveCalendar() {
    if (tab.value === 'calendar') tab.value = 'timeline'
  }
  function searchByDate(year, month, day) {
    const fromCalendar = tab.value === 'calendar'
    if (fromCalendar) tab.value = 'timeline'
    search.searchByDate(year, month, day)
    if (fromCalendar && day) search.drill = { kind: 'calendar', label: t('app.dayQuery', { year, month: Number(month), day: Number(day) }) }
  }
  function backToCalendar() {
    returningToCalendar = true
    search.drill = null
    tabBeforeCalendar = tab.value
    tab.value = 'calendar'
  }
  watch(
    () => search.drill,
    (d, before) => {
      if (before && !d && !returningToCalendar && tab.value === 'calendar') tab.value = 'timeline'
      returningToCalendar = false
    },
  )
  function showAllPhotos() {
    leaveCalendar()
    return search.showAllPhotos()
  }

  return { tab, calendarOpen, restoreTab, toggleCalendar, leaveCalendar, searchByDate, backToCalendar, showAllPhotos }
})
