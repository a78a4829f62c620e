// The sidebar's filters over the list in view: their values, the chips that show them, and the
// re-query that follows a change: one request 350 ms after the last change, skipped when the
// list was already computed for the same conditions and search (the applied key). Dates and a
// place may come from a parsed query; those are the query's, and leave with it. Colours are
// computed on demand while a colour filter is set.
import { defineStore } from 'pinia'
import { ref, computed } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { keyedText, serverText } from '../lib/pageText.js'
import { normalizeResult } from '../lib/searchResults.js'
import { buildFilterConditions, CLIENT_ONLY, filterKeyOf, appliedKeyOf, filterChipsOf } from '../lib/filterConditions.js'
import { queryDateRange } from '../lib/searchQuery.js'
import { emptyFilters, CLEARED_DIMENSION } from '../composables/filterValues.js'
import { useUiStore } from './ui.js'
import { useLibraryStore } from './library.js'
import { useResultListStore } from './resultList.js'
import { useListingsStore } from './listings.js'
import { useTextSearchStore } from './textSearch.js'

export const REQUERY_DELAY_MS = 350
// Colours are computed in batches of this many photos, at most this many rounds a pass.
const COLOUR_BATCH = 2000
const COLOUR_ROUNDS = 5000

export const useSearchFiltersStore = defineStore('searchFilters', () => {
  const filters = ref(emptyFilters())
  const list = () => useResultListStore()
  // What the last parsed query put on the filters: {dateFrom, dateTo, location}.
  let fromQuery = { dateFrom: '', dateTo: '', location: '' }
  // The applied key: what the shown list was last computed for ('' = nothing yet).
  let appliedKey = ''
  let requeryTimer = null

  const filterKey = computed(() => filterKeyOf(filters.value))
  /** The filters in force as chips: {kind, value}. */
  const filterChips = computed(() => filterChipsOf(filters.value || {}))
  const conditions = () => buildFilterConditions(filters.value)
  const appliedKeyNow = () => appliedKeyOf(filters.value, list().hasSearched, list().query)
  function markApplied(key = appliedKeyNow()) {
    appliedKey = key
  }

  /**
   * The filter values a search of `parsed` runs with, from `base`: its dates and place replace
   * the last query's; a place the user chose stays unless the query names another.
   */
  function withQuery(base, parsed) {
    const f = { ...base, dateFrom: '', dateTo: '' }
    const range = queryDateRange(parsed)
    if (range) Object.assign(f, range)
    if (parsed.location) f.location = parsed.location
    else if (fromQuery.location && f.location === fromQuery.location) f.location = ''
    fromQuery = { dateFrom: range?.dateFrom || '', dateTo: range?.dateTo || '', location: parsed.location || '' }
    return f
  }
  /** The values a query put on the filters, dropped with the query; answers whether any was in force. */
  function dropQueryFilters() {
    const f = { ...filters.value }
    let dropped = false
    if (fromQuery.dateFrom && f.dateFrom === fromQuery.dateFrom && f.dateTo === fromQuery.dateTo) {
      f.dateFrom = ''
      f.dateTo = ''
      dropped = true
    }
    if (fromQuery.location && f.location === fromQuery.location) {
      f.location = ''
      dropped = true
    }
    fromQuery = { dateFrom: '', dateTo: '', location: '' }
    filters.value = f
    return dropped
  }
  const forgetQueryPlace = () => (fromQuery = { ...fromQuery, location: '' })

  /**
   * The user's filter changes (the sidebar, the chips): another date range ends a calendar
   * selection at once; a change of the conditions shows skeleton cards (unless the list is
   * the client's own) and re-queries once after the pause, each further change restarting it.
   * Tags and the minimum similarity only narrow on the client.
   */
  function updateFilters(patch) {
    const l = list()
    const before = filters.value
    const next = { ...before, ...patch }
    filters.value = next
    if (l.calendarMonth && ((next.dateFrom && next.dateFrom !== before.dateFrom) || (next.dateTo && next.dateTo !== before.dateTo))) {
      l.calendarMonth = null
      l.query = ''
      l.hasSearched = false
      appliedKey = ''
    }
    if (filterKeyOf(next) === filterKeyOf(before)) return
    if (l.resultMode !== 'client') l.querying = true
    l.drill = null
    // The skeleton cards of a re-query are a grid.
    useUiStore().viewMode = 'grid'
    clearTimeout(requeryTimer)
    requeryTimer = setTimeout(() => requeryFilters(), REQUERY_DELAY_MS)
  }
  /** Drops filter values without the pause: `patch` applies at once and the list follows. */
  function setFiltersNow(patch) {
    filters.value = { ...filters.value, ...patch }
    return requeryFilters()
  }
  /** Drops one filter and shows the list again at once with the others kept. */
  function removeFilter(kind) {
    if (!CLEARED_DIMENSION[kind]) return
    return setFiltersNow(structuredClone(CLEARED_DIMENSION[kind]))
  }
  /** Every filter back to empty (and the place a parsed query set is forgotten). */
  function resetFilters() {
    forgetQueryPlace()
    list().sourceFilter = 'all'
    updateFilters(emptyFilters())
  }
  /** No filter, and nothing the last query set is remembered (all photos). */
  function clearAll() {
    fromQuery = { dateFrom: '', dateTo: '', location: '' }
    filters.value = emptyFilters()
  }

  /** Lists the client holds whole cannot be narrowed by place, rating or colour: those are dropped. */
  function restrictClientList() {
    const f = filters.value
    if (CLIENT_ONLY.some((k) => (k === 'location' ? String(f.location || '').trim() : f[k]))) {
      filters.value = { ...f, location: '', minRating: 0, color: '' }
      forgetQueryPlace()
      list().toast(keyedText('app.similarFilterUnsupported'), 'info')
    }
    list().querying = false
    markApplied()
  }
  /** The filters a similar-image list cannot take, dropped with no re-query. */
  function dropForSimilar() {
    forgetQueryPlace()
    filters.value = { ...filters.value, minSimilarity: 0, dateFrom: '', dateTo: '', camera: '', location: '', minRating: 0, color: '' }
    list().querying = false
    markApplied()
  }

  /** The conditions within the calendar day or month in view. */
  function calendarConditions({ year, month, day }, rest) {
    const range = day
      ? { type: 'date_range', start: `${year}-${month}-${day}`, end: `${year}-${month}-${day}` }
      : { type: 'date_range', start: `${year}-${month}-01`, end: `${year}-${month}-31` }
    return [range, ...rest.filter((c) => c.type !== 'date_range')]
  }

  /** The list again for the current filters, unless it was computed for them already. */
  async function requeryFilters(force = false) {
    clearTimeout(requeryTimer)
    requeryTimer = null
    const l = list()
    const key = appliedKeyNow()
    if (key === appliedKey && !force) {
      l.querying = false
      return
    }
    const previous = appliedKey
    appliedKey = key
    const conds = conditions()
    const textShown = l.resultMode === 'text' && l.hasSearched && l.query.trim() !== ''
    try {
      // A colour is asked for once its first round of colours is in: in a fresh library the
      // photos have none before it, and a library of up to one batch has them all after it.
      if (filters.value.color && l.resultMode !== 'client') {
        runColorBackfill()
        await firstRound
      }
      if (l.calendarMonth) {
        if (!conds.length) return await useListingsStore().searchByDate(l.calendarMonth.year, l.calendarMonth.month, l.calendarMonth.day)
        if (!(await compositeBrowse(calendarConditions(l.calendarMonth, conds)))) appliedKey = previous
      } else if (l.resultMode === 'client') {
        if (conds.length) restrictClientList()
        else l.querying = false
      } else if (textShown) await useTextSearchStore().runTextSearch({ soft: true, keepFilters: true })
      else if (!conds.length) {
        l.hasSearched = false
        await useListingsStore().loadDefaultPhotos()
      } else if (!(await compositeBrowse(conds))) appliedKey = previous
    } catch (e) {
      appliedKey = previous
      console.warn('[CompositeRequery] 复查失败，键已回滚:', e)
    }
  }

  /** A composite search without text: the library narrowed by the conditions. */
  async function compositeBrowse(conds = conditions()) {
    const l = list()
    if (!(useLibraryStore().listedCount > 0)) {
      l.querying = false
      return false
    }
    const my = l.claim()
    const startedKey = filterKey.value
    l.resultMode = 'browse'
    l.listKind = ''
    l.loading = true
    l.totalResults = 0
    try {
      const page = await commands.compositeSearch({ query: { semantic: null, filters: conds }, topK: 10000, offset: 0, pageSize: l.pageSize() })
      if (!l.isLive(my)) return false
      const rows = (page?.results || []).map(normalizeResult)
      l.takeList(rows, { total: page?.totalMatches ?? rows.length, more: !!page?.hasMore, id: page?.searchId || 0, mode: 'browse' })
      l.hasSearched = false
      if (filterKey.value === startedKey) l.querying = false
      l.listed()
      return true
    } catch (e) {
      if (!l.isLive(my)) return false
      console.warn('[CompositeBrowse] 组合查询失败:', errorText(e), conds)
      l.toast(serverText(errorText(e)), 'error')
      if (filterKey.value === startedKey) l.querying = false
      return false
    } finally {
      if (l.isLive(my)) {
        l.loading = false
        l.softLoading = false
      }
    }
  }

  // While a colour filter is in use, batches run until none remain (a batch that makes no
  // progress answers 0 remaining, so the loop ends; the round cap is a second guard). When more
  // than one batch was needed, the filter is asked again at the end so that the photos coloured
  // after its first answer join the list.
  let colourBackfill = null
  let firstRound = Promise.resolve()
  function runColorBackfill() {
    if (colourBackfill) return colourBackfill
    let roundDone
    firstRound = new Promise((r) => (roundDone = r))
    const pass = colourRounds(roundDone).finally(() => {
      roundDone()
      if (colourBackfill === pass) colourBackfill = null
    })
    colourBackfill = pass
    return pass
  }
  async function colourRounds(roundDone) {
    let announced = false
    let last = null
    try {
      for (let round = 0; round < COLOUR_ROUNDS; round++) {
        last = await commands.backfillColors(COLOUR_BATCH)
        roundDone()
        if (!(last?.remaining > 0)) break
        if (!announced) {
          announced = true
          list().toast(keyedText('app.colorBackfillStart', { n: last.remaining }), 'info')
        }
        await new Promise((r) => setTimeout(r, 0))
      }
    } catch (e) {
      console.warn('[App] color backfill failed:', e)
      return null
    }
    if (announced) list().toast(keyedText('app.colorBackfillDone'), 'success')
    if (announced && filters.value.color) {
      colourBackfill = null
      requeryFilters(true)
    }
    return last
  }

  /** The pending re-query is dropped. */
  function cancelRequery() {
    clearTimeout(requeryTimer)
    requeryTimer = null
  }

  return {
    filters,
    filterKey,
    filterChips,
    conditions,
    appliedKeyNow,
    markApplied,
    withQuery,
    dropQueryFilters,
    forgetQueryPlace,
    updateFilters,
    setFiltersNow,
    removeFilter,
    resetFilters,
    clearAll,
    restrictClientList,
    dropForSimilar,
    requeryFilters,
    compositeBrowse,
    runColorBackfill,
    cancelRequery,
  }
})
