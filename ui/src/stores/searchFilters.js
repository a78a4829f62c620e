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

const list = () => useResultListStore()
const noQueryFilters = () => ({ dateFrom: '', dateTo: '', location: '' })

// The values a parsed query put on the filters: they are the query's, and leave with it.
function queryFilters(filters) {
  // What the last parsed query put on the filters: {dateFrom, dateTo, location}.
  let fromQuery = noQueryFilters()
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
    fromQuery = noQueryFilters()
    filters.value = f
    return dropped
  }
  const forgetQueryPlace = () => (fromQuery = { ...fromQuery, location: '' })
  /** No filter, and nothing the last query set is remembered (all photos). */
  function clearAll() {
    fromQuery = noQueryFilters()
    filters.value = emptyFilters()
  }
  return { withQuery, dropQueryFilters, forgetQueryPlace, clearAll }
}

// The user's changes to the filters, and the lists that cannot take some of them.
function filterEdits(filters, applied, { forgetQueryPlace }, { requeryFilters, markApplied }) {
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
      applied.key = ''
    }
    if (filterKeyOf(next) === filterKeyOf(before)) return
    if (l.resultMode !== 'client') l.querying = true
    l.drill = null
    // The skeleton cards of a re-query are a grid.
    useUiStore().viewMode = 'grid'
    clearTimeout(applied.timer)
    applied.timer = setTimeout(() => requeryFilters(), REQUERY_DELAY_MS)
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
  return { updateFilters, setFiltersNow, removeFilter, resetFilters, restrictClientList, dropForSimilar }
}

/** The conditions within the calendar day or month in view. */
function calendarConditions({ year, month, day }, rest) {
  const range = day
    ? { type: 'date_range', start: `${year}-${month}-${day}`, end: `${year}-${month}-${day}` }
    : { type: 'date_range', start: `${year}-${month}-01`, end: `${year}-${month}-31` }
  return [range, ...rest.filter((c) => c.type !== 'date_range')]
}

// The re-query of the list in view, skipped when it was computed for the same conditions and
// search already (`applied.key`); the list it asks for depends on what is in view.
function requery(filters, applied, conditions, colours, lists) {
  const appliedKeyNow = () => appliedKeyOf(filters.value, list().hasSearched, list().query)
  function markApplied(key = appliedKeyNow()) {
    applied.key = key
  }
  // The request the current list and conditions call for; false when it failed.
  async function ask(l, conds) {
    const textShown = l.resultMode === 'text' && l.hasSearched && l.query.trim() !== ''
    if (l.calendarMonth) return await lists.compositeBrowse(calendarConditions(l.calendarMonth, conds))
    if (l.resultMode === 'client') {
      if (conds.length) lists.restrictClientList()
      else l.querying = false
    } else if (textShown) await useTextSearchStore().runTextSearch({ soft: true, keepFilters: true })
    else if (!conds.length) {
      l.hasSearched = false
      await useListingsStore().loadDefaultPhotos()
    } else return await lists.compositeBrowse(conds)
    return true
  }
  /** The list again for the current filters, unless it was computed for them already. */
  async function requeryFilters(force = false) {
    cancelRequery()
    const l = list()
    const key = appliedKeyNow()
    if (key === applied.key && !force) {
      l.querying = false
      return
    }
    const previous = applied.key
    applied.key = key
    const conds = conditions()
    try {
      // A colour is asked for once its first round of colours is in: in a fresh library the
      // photos have none before it, and a library of up to one batch has them all after it.
      if (filters.value.color && l.resultMode !== 'client') {
        colours.runColorBackfill()
        await colours.firstRound()
      }
      if (l.calendarMonth && !conds.length) return await useListingsStore().searchByDate(l.calendarMonth.year, l.calendarMonth.month, l.calendarMonth.day)
      if (!(await ask(l, conds))) applied.key = previous
    } catch (e) {
      applied.key = previous
      console.warn('[CompositeRequery] 复查失败，键已回滚:', e)
    }
  }
  /** The pending re-query is dropped. */
  function cancelRequery() {
    clearTimeout(applied.timer)
    applied.timer = null
  }
  return { appliedKeyNow, markApplied, requeryFilters, cancelRequery }
}

// A composite search without text: the library narrowed by the conditions.
function compositeBrowser(filterKey, conditions) {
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
  return compositeBrowse
}

// While a colour filter is in use, batches run until none remain (a batch that makes no
// progress answers 0 remaining, so the loop ends; the round cap is a second guard). When more
// than one batch was needed, the filter is asked again at the end so that the photos coloured
// after its first answer join the list.
function colourBackfill(filters, requeryFilters) {
  let pending = null
  let firstRound = Promise.resolve()
  function runColorBackfill() {
    if (pending) return pending
    let roundDone
    firstRound = new Promise((r) => (roundDone = r))
    const pass = colourRounds(roundDone).finally(() => {
      roundDone()
      if (pending === pass) pending = null
    })
    pending = pass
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
      pending = null
      requeryFilters(true)
    }
    return last
  }
  return { runColorBackfill, firstRound: () => firstRound }
}

export const useSearchFiltersStore = defineStore('searchFilters', () => {
  const filters = ref(emptyFilters())
  // The applied key: what the shown list was last computed for ('' = nothing yet); the timer
  // of the pending re-query.
  const applied = { key: '', timer: null }
  const filterKey = computed(() => filterKeyOf(filters.value))
  /** The filters in force as chips: {kind, value}. */
  const filterChips = computed(() => filterChipsOf(filters.value || {}))
  const conditions = () => buildFilterConditions(filters.value)
  const fromQuery = queryFilters(filters)
  const colours = colourBackfill(filters, (force) => requeries.requeryFilters(force))
  const lists = { compositeBrowse: compositeBrowser(filterKey, conditions), restrictClientList: () => edits.restrictClientList() }
  const requeries = requery(filters, applied, conditions, colours, lists)
  const edits = filterEdits(filters, applied, fromQuery, requeries)
  return {
    filters,
    filterKey,
    filterChips,
    conditions,
    ...requeries,
    ...fromQuery,
    ...edits,
    compositeBrowse: lists.compositeBrowse,
    runColorBackfill: colours.runColorBackfill,
  }
})
