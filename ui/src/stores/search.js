// The search box and the one door the views use to the list in view: the box's text and what
// typing, Enter, Escape and × do with it, the sort the user chose, the search preferences
// applied to the shown list, and the state and actions of the job stores beside it (the result
// list, the text search, the listings, the similar search and the filters), passed through so
// that a view reads one store.
import { defineStore, storeToRefs } from 'pinia'
import { ref, computed } from 'vue'
import { readObject, writeJson } from '../lib/storage.js'
import { autoSearchLongEnough } from '../lib/searchQuery.js'
import { applySearchPrefs, prefsTotal } from '../lib/searchResults.js'
import { computePageSize } from '../lib/pageSize.js'
import { useLibraryStore } from './library.js'
import { useSelectionStore } from './selection.js'
import { useResultListStore } from './resultList.js'
import { useSearchFiltersStore } from './searchFilters.js'
import { useListingsStore, FOLLOW_INTERVAL_MS } from './listings.js'
import { useTextSearchStore } from './textSearch.js'
import { useSimilarSearchStore } from './similarSearch.js'

export { applySearchPrefs, computePageSize, FOLLOW_INTERVAL_MS }

// Typing into a very large library would start a search per pause; there only Enter searches.
const AUTO_SEARCH_MAX_LIBRARY = 50000
const AUTO_SEARCH_DELAY_MS = 450

export function autoSearchEnabled() {
  const s = readObject('search_settings')
  return !(s && s.autoSearch === false)
}

// The search preferences (a minimum likeness, a cap on the rows) as stored, applied to the shown list.
function searchPrefs() {
  const stored = readObject('search_settings') || {}
  const searchMinSim = ref(typeof stored.minSimilarity === 'number' ? stored.minSimilarity : 0)
  const searchCap = ref(typeof stored.resultCap === 'number' ? stored.resultCap : 0)
  function setSearchPrefs(min, cap) {
    searchMinSim.value = min
    searchCap.value = cap
    const cur = readObject('search_settings') || {}
    writeJson('search_settings', { ...cur, minSimilarity: min, resultCap: cap })
  }
  const apply = (list) => applySearchPrefs(list, searchMinSim.value, searchCap.value)
  return { searchMinSim, searchCap, setSearchPrefs, applySearchPrefs: apply }
}

// What the views read of the list in view under the preferences.
function shownList(list, { searchMinSim, searchCap, applySearchPrefs: apply }) {
  const displayResults = computed(() => apply(list.shownResults))
  // What the summary counts: the answer's total, less what the search preferences hide.
  const shownTotal = computed(() => {
    const min = searchMinSim.value
    const passing = min > 0 ? applySearchPrefs(list.shownResults, min, 0) : list.shownResults
    const loaded = list.shownResults.length
    const below = min > 0 && list.results.some((r) => r.source !== 'text' && (typeof r.similarity === 'number' ? r.similarity : 0) < min)
    return prefsTotal({ total: list.totalResults, passing: passing.length, loaded, hasMore: list.hasMore, belowLoaded: below, minSim: min, cap: searchCap.value })
  })
  const activeQuery = computed(() => (list.hasSearched ? list.query : ''))
  // Something was searched for (words or an example image), not merely listed: a day, a tag,
  // the favourites, on this day and a smart album list photos, they find none.
  const searchedFor = computed(() => list.hasSearched && (list.resultMode === 'text' || list.listKind === 'similar'))
  // The spinner shows for a search that replaces the list, not for a typing refinement.
  // So does a filter re-query on its way (skeleton cards until the list follows).
  const listLoading = computed(() => (list.loading && !list.softLoading) || list.querying)
  return { displayResults, shownTotal, activeQuery, searchedFor, listLoading }
}

// The box: typing, Enter, Escape and ×, and the list dropped after the index was cleared.
function searchBox({ library, list, filtersStore, listings, text }) {
  let autoTimer = null
  /**
   * The box's text changed by typing: a pause searches for it; a box emptied (the text selected
   * and deleted) shows all photos again.
   */
  function autoSearch() {
    if (list.query.trim() === '') {
      clearTimeout(autoTimer)
      return clearSearch()
    }
    if (!autoSearchEnabled() || !autoSearchLongEnough(list.query)) return
    if (library.dbCount > AUTO_SEARCH_MAX_LIBRARY) return
    clearTimeout(autoTimer)
    const typed = list.query
    // A listing picked during the pause (a tag, a day, similar photos) put its own label in
    // the box: searching for that label would replace the list the user just chose.
    autoTimer = setTimeout(() => list.query === typed && text.runTextSearch({ soft: true }), AUTO_SEARCH_DELAY_MS)
  }
  function runSearch() {
    clearTimeout(autoTimer)
    list.drill = null
    return text.runTextSearch()
  }
  function searchWithQuery(q) {
    list.query = q
    return runSearch()
  }
  /**
   * The box cleared (×, Escape in an empty box, its text deleted): nothing searched, the filters
   * the query made dropped with it, and the library listed again under the filters the user set.
   * Nothing to clear leaves the listing in view as it is.
   */
  function clearSearch() {
    clearTimeout(autoTimer)
    list.query = ''
    const dropped = filtersStore.dropQueryFilters()
    if (!list.hasSearched && !dropped && listings.showingDefaultListing()) return Promise.resolve()
    list.hasSearched = false
    list.calendarMonth = null
    list.listKind = ''
    list.drill = null
    filtersStore.cancelRequery()
    list.cancel()
    if (filtersStore.conditions().length) return filtersStore.requeryFilters(true)
    return listings.loadDefaultPhotos()
  }
  function cancel() {
    clearTimeout(autoTimer)
    listings.stopFollowing()
    filtersStore.cancelRequery()
    list.cancel()
  }
  /** After the index was cleared: nothing searched, nothing listed, nothing selected. */
  function reset() {
    filtersStore.cancelRequery()
    list.cancel()
    list.query = ''
    list.hasSearched = false
    list.setListing([])
    useSelectionStore().clear()
  }
  return { autoSearch, runSearch, searchWithQuery, clearSearch, cancel, reset }
}

// The sort and the source the user chose, a quick match's paths, and when the default listing may be taken again.
function listChoices({ list, filtersStore, listings }) {
  // Choosing the current field again flips the direction; another field starts where people
  // read it from: names A to Z, everything else highest, newest or largest first.
  // Without a search the order comes from the back end, so the listing reloads.
  function chooseSort(field) {
    if (list.sortField === field) list.sortAsc = !list.sortAsc
    else {
      list.sortField = field
      list.sortAsc = field === 'name'
    }
    if (!list.hasSearched) listings.loadDefaultPhotos()
  }
  const setSourceFilter = (v) => (list.sourceFilter = v)

  /**
   * A quick file-name match picked: the paths holding its query become a finished text search
   * in list order. Answers false for none (the caller opens the photo's folder instead).
   */
  function showPathMatches(matched) {
    if (!matched.length) return false
    list.drill = null
    list.claim()
    list.takeList(
      matched.map((path) => ({ path, similarity: 1 })),
      { mode: 'text' },
    )
    Object.assign(list, { listKind: '', hasSearched: true, sourceFilter: 'all', loading: false })
    filtersStore.filters = { ...filtersStore.filters, dateFrom: '', dateTo: '' }
    list.listed()
    return true
  }

  /** Nothing searched and nothing listed yet: the default listing may fill the view. */
  const idle = () => !list.hasSearched && list.results.length === 0
  /** The default listing is showing and no request is out: it may be taken again. */
  const listingRefreshable = () => listings.showingDefaultListing() && !list.loading

  return { chooseSort, setSourceFilter, showPathMatches, idle, listingRefreshable }
}

// The list in view's state as the views read it (writable: a smart album's listing sets it from
// outside these stores).
const LIST_STATE = [
  ...['query', 'results', 'totalResults', 'hasSearched', 'ranked', 'resultMode', 'loading', 'softLoading', 'errorMsg', 'emptyReason'],
  ...['searchId', 'nextPage', 'hasMore', 'sourceFilter', 'sortField', 'sortAsc', 'querying', 'drill', 'listKind', 'listSeq'],
  ...['calendarMonth', 'freshList', 'historyEntry', 'sourceCounts', 'sortedResults'],
]
function listRefs({ list, text, filtersStore }) {
  const listState = storeToRefs(list)
  return {
    ...Object.fromEntries(LIST_STATE.map((k) => [k, listState[k]])),
    lastSearchTime: storeToRefs(text).lastSearchTime,
    filters: storeToRefs(filtersStore).filters,
    filterChips: storeToRefs(filtersStore).filterChips,
  }
}

// The job stores' actions, passed through.
function jobActions({ list, filtersStore, listings, text, similar }) {
  return {
    runTextSearch: (o) => text.runTextSearch(o),
    loadNextPage: () => list.loadNextPage(),
    setListing: (items, o) => list.setListing(items, o),
    claimList: () => list.claimList(),
    nameList: (line) => list.nameList(line),
    coverQuery: (panelOpen) => list.coverQuery(panelOpen),
    photosLeft: (paths) => list.photosLeft(paths),
    folderLeft: (dir) => list.folderLeft(dir),
    loadDefaultPhotos: (o) => listings.loadDefaultPhotos(o),
    followLibrary: () => listings.followLibrary(),
    showingDefaultListing: () => listings.showingDefaultListing(),
    searchByDate: (y, m, d) => listings.searchByDate(y, m, d),
    showTagResults: (tag) => listings.showTagResults(tag),
    refreshTagResults: () => listings.refreshTagResults(),
    showFavoritesResults: (f) => listings.showFavoritesResults(f),
    showOnThisDayResults: () => listings.showOnThisDayResults(),
    showPathList: (paths, words) => listings.showPathList(paths, words),
    showAllPhotos: () => listings.showAllPhotos(),
    searchByImage: (data) => similar.searchSimilarPasted(data),
    searchSimilarPath: (path, o) => similar.searchSimilarPath(path, o),
    searchSimilarExternal: (path) => similar.searchSimilarExternal(path),
    searchSimilarPasted: (data) => similar.searchSimilarPasted(data),
    applySimilarResults: (page, label) => similar.applySimilarResults(page, label),
    runColorBackfill: () => filtersStore.runColorBackfill(),
    requeryFilters: (force) => filtersStore.requeryFilters(force),
    updateFilters: (patch) => filtersStore.updateFilters(patch),
    setFiltersNow: (patch) => filtersStore.setFiltersNow(patch),
    removeFilter: (kind) => filtersStore.removeFilter(kind),
    resetFilters: () => filtersStore.resetFilters(),
  }
}

export const useSearchStore = defineStore('search', () => {
  const prefs = searchPrefs()
  const stores = {
    library: useLibraryStore(),
    list: useResultListStore(),
    filtersStore: useSearchFiltersStore(),
    listings: useListingsStore(),
    text: useTextSearchStore(),
    similar: useSimilarSearchStore(),
  }
  return {
    ...prefs,
    ...listRefs(stores),
    ...shownList(stores.list, prefs),
    ...searchBox(stores),
    ...listChoices(stores),
    ...jobActions(stores),
  }
})
