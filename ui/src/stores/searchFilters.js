// The sidebar's filters over the list in view: their values, the chips that show them, and the
// list asked again from the source it records (lib/listSource) when they change. A click asks
// at once (the latest answer wins); only typed input waits for a pause. Nothing is asked when
// the list was already computed for the same conditions and search (the applied key). Dates
// and a place may come from a parsed query; those are the query's, and leave with it. Colours
// are computed beside a colour filter's answer, and the list is asked again once they were
// added. The lists that change the filters as they start (a search of the box's words, a
// calendar day, all photos, the default listing, an example image) are started here.
import { defineStore } from 'pinia'
import { ref, shallowRef, computed } from 'vue'
import { commands } from '../ipc/commands.js'
import { keyedText } from '../lib/pageText.js'
import { buildFilterConditions, CLIENT_ONLY, filterKeyOf, appliedKeyOf, filterChipsOf } from '../lib/filterConditions.js'
import { LIBRARY, againRoad, dayOf } from '../lib/listSource.js'
import { queryDateRange } from '../lib/searchQuery.js'
import { emptyFilters, CLEARED_DIMENSION } from '../composables/filterValues.js'
import { useUiStore } from './ui.js'
import { useResultListStore } from './resultList.js'
import { useListingsStore } from './listings.js'
import { useTextSearchStore } from './textSearch.js'
import { useSimilarSearchStore } from './similarSearch.js'

// Typed input asks once it paused this long; a click asks at once.
export const TYPED_FILTER_DELAY_MS = 350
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
function filterEdits(filters, applied, { forgetQueryPlace }, { requeryFilters, markApplied, cancelRequery }) {
  /**
   * The user's filter changes (the sidebar, the chips): another date range ends a calendar
   * selection at once; a change of the conditions shows skeleton cards (unless the list is
   * held whole) and asks the list again: at once for a click, after the pause for `typed`
   * input, each further keystroke restarting it. Tags and the minimum similarity only narrow
   * on the client.
   */
  function updateFilters(patch, { typed = false } = {}) {
    const l = list()
    const before = filters.value
    const next = { ...before, ...patch }
    filters.value = next
    if (dayOf(l.listSource) && ((next.dateFrom && next.dateFrom !== before.dateFrom) || (next.dateTo && next.dateTo !== before.dateTo))) {
      l.listSource = LIBRARY
      l.query = ''
      l.hasSearched = false
      applied.key = ''
    }
    if (filterKeyOf(next) === filterKeyOf(before)) return Promise.resolve()
    if (!l.listSource.whole) l.querying = true
    l.drill = null
    // The skeleton cards of a re-query are a grid.
    useUiStore().viewMode = 'grid'
    cancelRequery()
    if (!typed) return requeryFilters()
    applied.timer = setTimeout(() => requeryFilters(), TYPED_FILTER_DELAY_MS)
    return Promise.resolve()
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
    return updateFilters(emptyFilters())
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

// The lists that change the filters as they start: a search of the box's words (its dates and
// place go on the filters), the default listing and a calendar day (no minimum similarity, no
// date of the user's), all photos (no filter), an example image (none it cannot take).
function filteredRoads(filters, conditions, { withQuery, clearAll }, markApplied, edits) {
  const listings = () => useListingsStore()
  const text = () => useTextSearchStore()
  const similar = () => useSimilarSearchStore()
  /**
   * The box's words searched: `fresh`, a new search whose query's dates and place go on the
   * filters; else the one in view asked again under the filters in force. A search of the
   * text alone finds no likeness: the minimum similarity goes.
   */
  async function searchWords({ fresh = true, soft = false, refresh = false } = {}) {
    const under = (parsed) => {
      if (fresh) filters.value = withQuery(filters.value, parsed)
      const conds = conditions()
      if (conds.length > 0) markApplied(appliedKeyOf(filters.value, true, list().query))
      return { filters: filters.value, conditions: conds }
    }
    const landed = await text().runTextSearch({ under, soft, fresh, refresh })
    if (landed && list().listSource.kind === 'text') filters.value = { ...filters.value, minSimilarity: 0 }
    return landed
  }
  /** The default listing: it ranks nothing, so no minimum similarity holds. */
  function listLibrary(opts) {
    filters.value = { ...filters.value, minSimilarity: 0 }
    return listings().loadDefaultPhotos(opts)
  }
  /** A calendar day or month: its own dates replace the user's. */
  function listDay(year, month, day) {
    filters.value = { ...filters.value, dateFrom: '', dateTo: '' }
    return listings().searchByDate(year, month, day)
  }
  /** The sidebar's "all photos": no filter, and nothing a query set is remembered. */
  function showAllPhotos() {
    clearAll()
    const listed = listings().showAllPhotos()
    markApplied()
    return listed
  }
  /** An example image searched ('path', 'external' or 'base64'); its list drops the filters it cannot take. */
  async function searchSimilar(kind, value, opts) {
    const s = similar()
    const run = { path: s.searchSimilarPath, external: s.searchSimilarExternal, base64: s.searchSimilarPasted }[kind]
    const landed = await run(value, opts)
    if (landed) edits.dropForSimilar()
    return landed
  }
  /**
   * The list in view asked again from its source under `conds`: answers whether the answer
   * took the view. `refresh`: the same filters asked again where the user is.
   */
  async function askAgain(source, conds, { refresh = false } = {}) {
    switch (againRoad(source)) {
      case 'narrow':
        if (conds.length) edits.restrictClientList()
        else list().querying = false
        return true
      case 'words':
        return searchWords({ fresh: false, soft: true, refresh })
      case 'day': {
        const d = dayOf(source)
        if (conds.length) return listings().browseWithin(calendarConditions(d, conds), { source, refresh })
        await listDay(d.year, d.month, d.day)
        return true
      }
      default:
        if (conds.length) return listings().browseWithin(conds, { refresh })
        list().hasSearched = false
        await listLibrary()
        return true
    }
  }
  return { searchWords, listLibrary, listDay, showAllPhotos, searchSimilar, askAgain }
}

// The re-query of the list in view, skipped when it was computed for the same conditions and
// search already (`applied.key`). A colour is looked up beside its answer, not before it.
function requery(filters, applied, conditions, colours, roads) {
  const appliedKeyNow = () => appliedKeyOf(filters.value, list().hasSearched, list().query)
  function markApplied(key = appliedKeyNow()) {
    applied.key = key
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
    const asked = filterKeyOf(filters.value)
    // A failed answer leaves the key as it was, so that the same filters try again; unless a
    // later change has set its own meanwhile.
    const rollBack = () => applied.key === key && (applied.key = previous)
    try {
      const answer = roads().askAgain(l.listSource, conditions())
      if (filters.value.color && !l.listSource.whole) colours.runColorBackfill(answer)
      if (!(await answer)) rollBack()
    } catch (e) {
      rollBack()
      console.warn('[CompositeRequery] 复查失败，键已回滚:', e)
    } finally {
      // A slow answer for older filters leaves the newer request its skeleton.
      if (filterKeyOf(filters.value) === asked) l.querying = false
    }
  }
  /** The pending re-query of typed input is dropped. */
  function cancelRequery() {
    clearTimeout(applied.timer)
    applied.timer = null
  }
  return { appliedKeyNow, markApplied, requeryFilters, cancelRequery }
}

/**
 * Whether a colour round's answer says it added colours: photos remain (a round that made no
 * progress answers none), or more are coloured than last seen. With nothing seen yet this
 * page, any coloured photo may be new: the round may have coloured the last of them.
 */
export function coloursAdded(answer, seen) {
  if (answer?.remaining > 0) return true
  if (typeof answer?.processed !== 'number') return false
  return seen === null ? answer.processed > 0 : answer.processed > seen
}

// While a colour filter is in use, batches run until none remain (a batch that makes no
// progress answers 0 remaining, so the loop ends; the round cap is a second guard). The list
// is asked again, where the user is, after the first round that added colours and, when later
// rounds added more, once at the end.
// While photos remain to be measured, `progress` holds {done, total} for the page to show.
function colourBackfill(refreshColours) {
  let pending = null
  // The answer of the request the filter change sent beside the pass: a refresh waits for it,
  // so that it shows first and is not dropped for an identical request sent after it.
  let asked = null
  const refreshAfterAsked = () => Promise.resolve(asked).catch(() => {}).then(refreshColours)
  // The coloured count of the last answer this page saw, or null.
  let seen = null
  const progress = shallowRef(null)
  function runColorBackfill(answer = null) {
    asked = answer
    if (pending) return pending
    const pass = colourRounds().finally(() => {
      if (pending === pass) pending = null
    })
    pending = pass
    return pass
  }
  async function colourRounds() {
    let shown = false
    let last = null
    let refreshed = false
    let addedSince = false
    try {
      for (let round = 0; round < COLOUR_ROUNDS; round++) {
        last = await commands.backfillColors(COLOUR_BATCH)
        const added = coloursAdded(last, seen)
        if (typeof last?.processed === 'number') seen = last.processed
        if (added && refreshed) addedSince = true
        else if (added) {
          refreshed = true
          refreshAfterAsked()
        }
        if (!(last?.remaining > 0)) break
        const done = typeof last.processed === 'number' ? last.processed : 0
        // The page's progress line says the colours are being measured; a toast would say it twice.
        progress.value = { done, total: typeof last.total === 'number' ? last.total : done + last.remaining }
        shown = true
        await new Promise((r) => setTimeout(r, 0))
      }
    } catch (e) {
      console.warn('[App] color backfill failed:', e)
      return null
    } finally {
      progress.value = null
    }
    if (shown) list().toast(keyedText('app.colorBackfillDone'), 'success')
    if (addedSince) refreshAfterAsked()
    return last
  }
  return { runColorBackfill, progress }
}

export const useSearchFiltersStore = defineStore('searchFilters', () => {
  const filters = ref(emptyFilters())
  // The applied key: what the shown list was last computed for ('' = nothing yet); the timer
  // of the pending re-query of typed input.
  const applied = { key: '', timer: null }
  const filterKey = computed(() => filterKeyOf(filters.value))
  /** The filters in force as chips: {kind, value}. */
  const filterChips = computed(() => filterChipsOf(filters.value || {}))
  const conditions = () => buildFilterConditions(filters.value)
  const fromQuery = queryFilters(filters)
  // Colours added while a colour filter holds ask the list in view again, unless it is held whole.
  const colours = colourBackfill(() => {
    const source = list().listSource
    if (!filters.value.color || source.whole) return
    roads.askAgain(source, conditions(), { refresh: true }).catch((e) => console.warn('[App] colour refresh failed:', e))
  })
  const requeries = requery(filters, applied, conditions, colours, () => roads)
  const edits = filterEdits(filters, applied, fromQuery, requeries)
  const roads = filteredRoads(filters, conditions, fromQuery, requeries.markApplied, edits)
  const { askAgain, ...started } = roads
  return {
    filters,
    filterKey,
    filterChips,
    conditions,
    ...requeries,
    ...fromQuery,
    ...edits,
    ...started,
    runColorBackfill: colours.runColorBackfill,
    colourProgress: colours.progress,
  }
})
