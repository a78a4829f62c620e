// The search of the main view as the UI shows it: the query, the list (a search's results or
// the default listing), paging, loading, the active search id and the result count, the
// narrowing and sort the user chose, and the search preferences applied to the shown list.
// The flow itself (commands, merging, paging) is createSearchFlow's, beside it in
// searchFlow.js; this store wires it to the rest of the UI.
import { defineStore } from 'pinia'
import { ref, computed, watch } from 'vue'
import { readObject, writeJson } from '../lib/storage.js'
import { useAppStore } from './app.js'
import { useUiStore } from './ui.js'
import { useLibraryStore } from './library.js'
import { useThumbnailStore } from './thumbnails.js'
import { useSelectionStore } from './selection.js'
import { useTagsStore } from './tags.js'
import { usePhotoEditsStore } from './photoEdits.js'
import { latestOnly } from '../lib/latestOnly.js'
import { removeRows } from '../composables/viewer/photoActions.js'
import { createSearchFlow, computePageSize } from './searchFlow.js'
import { autoSearchLongEnough } from '../lib/searchQuery.js'
import { filterChipsOf } from '../lib/filterConditions.js'
import { CLEARED_DIMENSION } from '../composables/filterValues.js'

export function applySearchPrefs(list, minSim, cap) {
  let out = list
  if (minSim > 0) {
    out = out.filter((it) => {
      if (it.source === 'text') return true
      // The back end sends every result's similarity, already clamped to [0, 1].
      return (typeof it.similarity === 'number' ? it.similarity : 0) >= minSim
    })
  }
  if (cap > 0) out = out.slice(0, cap)
  return out
}

// Typing into a very large library would start a search per pause; there only Enter searches.
const AUTO_SEARCH_MAX_LIBRARY = 50000
const AUTO_SEARCH_DELAY_MS = 450
// While a run adds photos, the default listing is taken again at most this often.
export const FOLLOW_INTERVAL_MS = 1000

export const useSearchStore = defineStore('search', () => {
  const stored = readObject('search_settings') || {}
  const searchMinSim = ref(typeof stored.minSimilarity === 'number' ? stored.minSimilarity : 0)
  const searchCap = ref(typeof stored.resultCap === 'number' ? stored.resultCap : 0)
  function setSearchPrefs(min, cap) {
    searchMinSim.value = min
    searchCap.value = cap
    const cur = readObject('search_settings') || {}
    writeJson('search_settings', { ...cur, minSimilarity: min, resultCap: cap })
  }
  function apply(list) {
    return applySearchPrefs(list, searchMinSim.value, searchCap.value)
  }

  const app = useAppStore()
  const ui = useUiStore()
  const library = useLibraryStore()
  const thumbs = useThumbnailStore()

  // A list that starts over (a finished search or a new listing): the views go back to its
  // top. `query` is the finished search's text, '' for a listing.
  const freshList = ref({ seq: 0, query: '' })
  // The last listing to go into the search box's history (a date listing): {seq, label, type}.
  const historyEntry = ref({ seq: 0, label: '', type: '' })
  // The calendar drill-down: {kind: 'calendar', label} while a day picked in the calendar is
  // listed; any other listing, search or filter change leaves it.
  const drill = ref(null)
  const flow = createSearchFlow({
    showToast: ui.showToast,
    closeToast: ui.closeToast,
    searchMode: computed(() => app.searchMode),
    pageSize: () => computePageSize({ width: window.innerWidth, height: window.innerHeight, sidebarHidden: !ui.showSidebar }),
    libraryCount: () => library.listedCount,
    // A refresh of the list in view (`keepPlace`) leaves the views where they are.
    onListed: (items, { keepPlace = false } = {}) => {
      thumbs.preloadInitialResultThumbnails(items)
      if (!keepPlace) freshList.value = { seq: freshList.value.seq + 1, query: '' }
    },
    onHistory: (label, type) => (historyEntry.value = { seq: historyEntry.value.seq + 1, label, type }),
    onLeaveDrill: () => (drill.value = null),
    onFiltersChanged: () => (ui.viewMode = 'grid'),
    // A further page (no query) only adds thumbnails.
    onLoaded: (items, query) => {
      thumbs.preloadInitialResultThumbnails(items)
      if (query) freshList.value = { seq: freshList.value.seq + 1, query }
    },
  })

  const displayResults = computed(() => apply(flow.displayResults.value))
  const activeQuery = computed(() => (flow.hasSearched.value ? flow.query.value : ''))
  // Something was searched for (words or an example image), not merely listed: a day, a tag,
  // the favourites, on this day and a smart album list photos, they find none.
  const searchedFor = computed(() => flow.hasSearched.value && (flow.resultMode.value === 'text' || flow.listKind.value === 'similar'))
  // The spinner shows for a search that replaces the list, not for a typing refinement.
  // So does a filter re-query on its way (skeleton cards until the list follows).
  const listLoading = computed(() => (flow.loading.value && !flow.softLoading.value) || flow.querying.value)

  let autoTimer = null
  let followTimer = null
  function autoSearch() {
    if (!autoSearchEnabled() || !autoSearchLongEnough(flow.query.value)) return
    if (library.dbCount > AUTO_SEARCH_MAX_LIBRARY) return
    clearTimeout(autoTimer)
    const typed = flow.query.value
    // A listing picked during the pause (a tag, a day, similar photos) put its own label in
    // the box: searching for that label would replace the list the user just chose.
    autoTimer = setTimeout(() => flow.query.value === typed && flow.runTextSearch({ soft: true }), AUTO_SEARCH_DELAY_MS)
  }
  function runSearch() {
    clearTimeout(autoTimer)
    drill.value = null
    return flow.runTextSearch()
  }
  function searchWithQuery(q) {
    flow.query.value = q
    return runSearch()
  }
  function clearSearch() {
    flow.query.value = ''
    flow.hasSearched.value = false
    flow.cancel()
    return flow.loadDefaultPhotos()
  }
  function cancel() {
    clearTimeout(autoTimer)
    clearTimeout(followTimer)
    followTimer = null
    flow.cancel()
  }
  /** After the index was cleared: nothing searched, nothing listed, nothing selected. */
  function reset() {
    flow.cancel()
    flow.query.value = ''
    flow.hasSearched.value = false
    flow.setListing([])
    useSelectionStore().clear()
  }
  // Choosing the current field again flips the direction; another field starts where people
  // read it from: names A to Z, everything else highest, newest or largest first.
  // Without a search the order comes from the back end, so the listing reloads.
  function chooseSort(field) {
    if (flow.sortField.value === field) flow.sortAsc.value = !flow.sortAsc.value
    else {
      flow.sortField.value = field
      flow.sortAsc.value = field === 'name'
    }
    if (!flow.hasSearched.value) flow.loadDefaultPhotos()
  }
  /** The filters in force as chips: {kind, value}. */
  const filterChips = computed(() => filterChipsOf(flow.filters.value || {}))
  /** Drops one filter and shows the list again at once with the others kept. */
  function removeFilter(kind) {
    if (!CLEARED_DIMENSION[kind]) return
    return flow.setFiltersNow(structuredClone(CLEARED_DIMENSION[kind]))
  }
  function setSourceFilter(v) {
    flow.sourceFilter.value = v
  }
  // The default listing follows a run live: each rise of the library's count (embed-progress,
  // the IndexState watch) takes the listing again, at most once a FOLLOW_INTERVAL_MS with one
  // trailing refresh, keeping the user's place. Only the first page in view is followed: a
  // user who paged further down keeps what was loaded until the run ends.
  let lastFollowAt = -Infinity
  let followedCount = -1
  function mayFollow() {
    return flow.showingDefaultListing() && !flow.loading.value && flow.results.value.length > 0 && flow.nextPage.value <= 1 && library.listedCount !== followedCount
  }
  function followLibrary() {
    if (followTimer || !mayFollow()) return
    const wait = Math.max(0, lastFollowAt + FOLLOW_INTERVAL_MS - Date.now())
    followTimer = setTimeout(() => {
      followTimer = null
      if (!mayFollow()) return
      followedCount = library.listedCount
      lastFollowAt = Date.now()
      // Photos that arrived during the request are fetched in the next window.
      flow.loadDefaultPhotos({ keepPlace: true }).finally(followLibrary)
    }, wait)
  }
  watch(
    () => library.listedCount,
    (n, before) => n > before && followLibrary(),
  )

  /** Photos gone from the library (any road): out of the list in view and its count, and out of the answers still on their way. */
  function photosLeft(paths) {
    flow.photosLeft(paths)
    removeRows({ results: flow.results, totalResults: flow.totalResults }, paths)
  }

  // The favourites list in view follows the favourites: a photo taken out of them (from the
  // list's own toolbar, the viewer, a card's menu) leaves the list and its count at once.
  const tags = useTagsStore()
  watch(
    () => tags.favoritesVersion,
    () => {
      if (flow.listKind.value !== 'favorites') return
      const gone = flow.results.value.filter((r) => !tags.isFavorite(r.path)).map((r) => r.path)
      if (!gone.length) return
      removeRows({ results: flow.results, totalResults: flow.totalResults }, gone)
      useSelectionStore().drop(gone)
    },
  )

  // A tag's photos in view follow the tags: once the back end holds a change (a save, an
  // automatic pair forgotten) the list is asked again, as it holds automatic pairs the window
  // may not. Changes meanwhile share one more ask.
  const edits = usePhotoEditsStore()
  const followTag = latestOnly(async () => {
    try {
      const gone = await flow.refreshTagResults()
      if (gone.length) useSelectionStore().drop(gone)
    } catch (e) {
      console.warn('[Tags] asking the tag list again failed:', e)
    }
  })
  watch(
    () => edits.landed.tags,
    () => flow.listKind.value === 'tag' && followTag(),
  )

  /** Nothing searched and nothing listed yet: the default listing may fill the view. */
  const idle = () => !flow.hasSearched.value && flow.results.value.length === 0
  /** The default listing is showing and no request is out: it may be taken again. */
  const listingRefreshable = () => flow.showingDefaultListing() && !flow.loading.value

  return {
    photosLeft,
    searchMinSim,
    searchCap,
    setSearchPrefs,
    applySearchPrefs: apply,
    query: flow.query,
    results: flow.results,
    totalResults: flow.totalResults,
    hasSearched: flow.hasSearched,
    resultMode: flow.resultMode,
    loading: flow.loading,
    softLoading: flow.softLoading,
    errorMsg: flow.errorMsg,
    searchId: flow.searchId,
    nextPage: flow.nextPage,
    hasMore: flow.hasMore,
    lastSearchTime: flow.lastSearchTime,
    sourceFilter: flow.sourceFilter,
    sortField: flow.sortField,
    sortAsc: flow.sortAsc,
    filters: flow.filters,
    sourceCounts: flow.sourceCounts,
    displayResults,
    activeQuery,
    searchedFor,
    listLoading,
    freshList,
    runTextSearch: flow.runTextSearch,
    loadNextPage: flow.loadNextPage,
    setListing: flow.setListing,
    searchByDate: flow.searchByDate,
    searchByImage: flow.searchByImage,
    searchSimilarPath: flow.searchSimilarPath,
    searchSimilarExternal: flow.searchSimilarExternal,
    searchSimilarPasted: flow.searchSimilarPasted,
    applySimilarResults: flow.applySimilarResults,
    showPathMatches: flow.showPathMatches,
    runColorBackfill: flow.runColorBackfill,
    loadDefaultPhotos: flow.loadDefaultPhotos,
    followLibrary,
    showingDefaultListing: flow.showingDefaultListing,
    querying: flow.querying,
    drill,
    listKind: flow.listKind,
    listSeq: flow.listSeq,
    requeryFilters: flow.requeryFilters,
    updateFilters: flow.updateFilters,
    calendarMonth: flow.calendarMonth,
    historyEntry,
    claimList: flow.claimList,
    showTagResults: flow.showTagResults,
    showFavoritesResults: flow.showFavoritesResults,
    showOnThisDayResults: flow.showOnThisDayResults,
    showPathList: flow.showPathList,
    showAllPhotos: flow.showAllPhotos,
    resetFilters: flow.resetFilters,
    autoSearch,
    runSearch,
    searchWithQuery,
    clearSearch,
    cancel,
    reset,
    chooseSort,
    setSourceFilter,
    filterChips,
    removeFilter,
    idle,
    listingRefreshable,
  }
})

export function autoSearchEnabled() {
  const s = readObject('search_settings')
  return !(s && s.autoSearch === false)
}
