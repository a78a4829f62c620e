// The search box and the one door the views use to the list in view: the box's text and what
// typing, Enter, Escape and × do with it, the sort the user chose, the list narrowed and sorted
// on the client under the filters and the search preferences, and of the stores below it (the
// filters, the sources: listings, text and similar search, and the result list at the bottom)
// the state and actions the views and the other stores use, so that a view reads one store.
import { defineStore, storeToRefs } from 'pinia'
import { ref, computed } from 'vue'
import { readObject, writeJson } from '../lib/storage.js'
import { autoSearchLongEnough } from '../lib/searchQuery.js'
import { applySearchPrefs, prefsTotal } from '../lib/searchResults.js'
import { narrowAndSort } from '../lib/filterConditions.js'
import { LIBRARY, wordsSource } from '../lib/listSource.js'
import { computePageSize } from '../lib/pageSize.js'
import { useLibraryStore } from './library.js'
import { useSelectionStore } from './selection.js'
import { useResultListStore } from './resultList.js'
import { useSearchFiltersStore } from './searchFilters.js'
import { useListingsStore, FOLLOW_INTERVAL_MS } from './listings.js'
import { useTextSearchStore } from './textSearch.js'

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

// The list as the views show it: narrowed and sorted on the client, split by where a row came from.
function narrowedList(list, filtersStore) {
  const sortedResults = computed(() =>
    narrowAndSort(list.results, { ...filtersStore.filters, hasSearched: list.hasSearched, sortField: list.sortField, ascending: list.sortAsc }),
  )
  const sourceCounts = computed(() => {
    const c = { all: sortedResults.value.length, semantic: 0, text: 0 }
    for (const r of sortedResults.value) if (r.source === 'semantic') c.semantic++
    else if (r.source === 'text') c.text++
    return c
  })
  const shownResults = computed(() => (list.sourceFilter === 'all' ? sortedResults.value : sortedResults.value.filter((r) => r.source === list.sourceFilter)))
  return { sourceCounts, shownResults }
}

// What the views read of the list in view under the preferences.
function shownList(list, shownResults, { searchMinSim, searchCap, applySearchPrefs: apply }) {
  const displayResults = computed(() => apply(shownResults.value))
  // What the summary counts: the answer's total, less what the search preferences hide.
  const shownTotal = computed(() => {
    const min = searchMinSim.value
    const passing = min > 0 ? applySearchPrefs(shownResults.value, min, 0) : shownResults.value
    const loaded = shownResults.value.length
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
function searchBox({ library, list, filtersStore, listings }) {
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
    autoTimer = setTimeout(() => list.query === typed && filtersStore.searchWords({ soft: true }), AUTO_SEARCH_DELAY_MS)
  }
  function runSearch() {
    clearTimeout(autoTimer)
    list.drill = null
    return filtersStore.searchWords()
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
    if (!list.hasSearched && !dropped && showingDefaultListing({ list, filtersStore, listings })) return Promise.resolve()
    list.hasSearched = false
    list.listSource = LIBRARY
    list.listKind = ''
    list.drill = null
    filtersStore.cancelRequery()
    list.cancel()
    if (filtersStore.conditions().length) return filtersStore.requeryFilters(true)
    return filtersStore.listLibrary()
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

/** True while the list is the default listing (nothing searched, listed or filtered). */
const showingDefaultListing = ({ list, filtersStore, listings }) => listings.libraryListed() && filtersStore.conditions().length === 0

// The sort and the source the user chose, a quick match's paths, and when the default listing may be taken again.
function listChoices(stores) {
  const { list, filtersStore } = stores
  // Choosing the current field again flips the direction; another field starts where people
  // read it from: names A to Z, everything else highest, newest or largest first.
  // Without a search the order comes from the back end, so the listing reloads.
  function chooseSort(field) {
    if (list.sortField === field) list.sortAsc = !list.sortAsc
    else {
      list.sortField = field
      list.sortAsc = field === 'name'
    }
    if (!list.hasSearched) filtersStore.listLibrary()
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
      { mode: 'text', source: wordsSource(list.query, 'text') },
    )
    Object.assign(list, { listKind: '', hasSearched: true, sourceFilter: 'all', loading: false })
    filtersStore.filters = { ...filtersStore.filters, dateFrom: '', dateTo: '' }
    list.listed()
    return true
  }

  /** Nothing searched and nothing listed yet: the default listing may fill the view. */
  const idle = () => !list.hasSearched && list.results.length === 0
  /** The default listing is showing and no request is out: it may be taken again. */
  const listingRefreshable = () => showingDefaultListing(stores) && !list.loading

  return { chooseSort, setSourceFilter, showPathMatches, idle, listingRefreshable }
}

// The list in view's state as the views and the other stores read it (writable: an album's or
// a smart album's listing sets it from outside these stores).
const LIST_STATE = [
  ...['query', 'results', 'totalResults', 'hasMore', 'hasSearched', 'ranked', 'loading', 'emptyReason', 'listKind', 'listSeq'],
  ...['sourceFilter', 'sortField', 'sortAsc', 'drill', 'freshList', 'historyEntry'],
]
function listRefs({ list, text, filtersStore }) {
  const listState = storeToRefs(list)
  return {
    ...Object.fromEntries(LIST_STATE.map((k) => [k, listState[k]])),
    lastSearchTime: storeToRefs(text).lastSearchTime,
    filters: storeToRefs(filtersStore).filters,
    filterChips: storeToRefs(filtersStore).filterChips,
    // {done, total} while the library's colours are being measured for a colour filter, or null.
    colourProgress: storeToRefs(filtersStore).colourProgress,
  }
}

// The actions of the stores below, as their callers use them.
function jobActions(stores) {
  const { list, filtersStore, listings } = stores
  return {
    loadNextPage: () => list.loadNextPage(),
    allResultPaths: () => list.allResultPaths(),
    setListing: (items, o) => list.setListing(items, o),
    claimList: () => list.claimList(),
    takeTyped: () => list.takeTyped(),
    nameList: (line) => list.nameList(line),
    coverQuery: (panelOpen) => list.coverQuery(panelOpen),
    photosLeft: (paths) => list.photosLeft(paths),
    folderLeft: (dir) => list.folderLeft(dir),
    loadDefaultPhotos: (o) => filtersStore.listLibrary(o),
    showingDefaultListing: () => showingDefaultListing(stores),
    searchByDate: (y, m, d) => filtersStore.listDay(y, m, d),
    showTagResults: (tag) => listings.showTagResults(tag),
    showFavoritesResults: (f) => listings.showFavoritesResults(f),
    showOnThisDayResults: () => listings.showOnThisDayResults(),
    showPathList: (paths, words) => listings.showPathList(paths, words),
    showAllPhotos: () => filtersStore.showAllPhotos(),
    searchSimilarPath: (path, o) => filtersStore.searchSimilar('path', path, o),
    searchSimilarExternal: (path) => filtersStore.searchSimilar('external', path),
    searchSimilarPasted: (data) => filtersStore.searchSimilar('base64', data),
    updateFilters: (patch, o) => filtersStore.updateFilters(patch, o),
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
  }
  const { sourceCounts, shownResults } = narrowedList(stores.list, stores.filtersStore)
  const { searchMinSim, searchCap, setSearchPrefs } = prefs
  return {
    searchMinSim,
    searchCap,
    setSearchPrefs,
    ...listRefs(stores),
    sourceCounts,
    ...shownList(stores.list, shownResults, prefs),
    ...searchBox(stores),
    ...listChoices(stores),
    ...jobActions(stores),
  }
})
