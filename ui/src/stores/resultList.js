// The one list of photos the main view shows, whichever road filled it (a search, a listing, a
// similar-image answer, a smart album): its rows, count and paging, what kind of list it is and
// the words the search box shows for it, the loading marks, the narrowing and sort done on the
// client, and the photos that leave it. The job stores (search, listings, similar search,
// filters) fill it; the views read it through the search store.
//
// Every list that replaces the one in view takes a new token (`claim`); an answer that lands
// under an older token is dropped, so the last thing the user picked always wins.
import { defineStore } from 'pinia'
import { ref, computed, watch } from 'vue'
import { commands } from '../ipc/commands.js'
import { i18n, t } from '../i18n/index.js'
import { pageText } from '../lib/pageText.js'
import { computePageSize } from '../lib/pageSize.js'
import { normalizeResult, withoutListed } from '../lib/searchResults.js'
import { narrowAndSort } from '../lib/filterConditions.js'
import { removeRows } from '../composables/viewer/photoActions.js'
import { useUiStore } from './ui.js'
import { useThumbnailStore } from './thumbnails.js'
import { useSearchFiltersStore } from './searchFilters.js'

export const useResultListStore = defineStore('resultList', () => {
  const results = ref([])
  const totalResults = ref(0)
  const hasMore = ref(false)
  const searchId = ref(0)
  const nextPage = ref(0)
  // 'browse' (a listing the back end orders), 'text' (a search), 'client' (a list the UI holds whole).
  const resultMode = ref('browse')
  // What kind of list is shown: '' (a search or the default listing), 'similar', 'tag',
  // 'favorites', 'onThisDay', 'memories'.
  const listKind = ref('')
  const hasSearched = ref(false)
  // The rows are ranked by likeness of meaning (a search of meaning, an example image): only
  // such a list finds "related" photos.
  const ranked = ref(false)
  const query = ref('')
  const loading = ref(false)
  const softLoading = ref(false)
  const errorMsg = ref('')
  // Why a search of a place or time and words found nothing (lib/placeQuery emptyScope), or
  // null; every new list starts without one.
  const emptyReason = ref(null)
  // A filter re-query is on its way: the results view shows skeleton cards.
  const querying = ref(false)
  // The calendar day or month whose photos are listed: {year, month, day} (texts, day '' for a
  // month), or null. Filter changes re-query within it.
  const calendarMonth = ref(null)
  const sourceFilter = ref('all')
  const sortField = ref('similarity')
  const sortAsc = ref(false)
  // The calendar or memories drill-down: {kind, label} while a day or a memory picked in its
  // panel is listed; any other listing, search or filter change leaves it.
  const drill = ref(null)
  // A list that starts over (a finished search or a new listing): the views go back to its top.
  // `query` is the finished search's text, '' for a listing.
  const freshList = ref({ seq: 0, query: '' })
  // The last listing to go into the search box's history (a date, a similar search): {seq, label, type}.
  const historyEntry = ref({ seq: 0, label: '', type: '' })
  // Grows with every list that replaces the one in view, never with edits of its rows (a rating,
  // a removal), so a list set from outside the stores can tell when it was replaced.
  const listSeq = ref(0)

  let token = 0
  // The box's words while a panel covers the list (see coverQuery).
  let covered = null
  function claim() {
    covered = null
    emptyReason.value = null
    listSeq.value = ++token
    return token
  }
  const isLive = (my) => my === token
  const currentToken = () => token
  // Grows each time the list in view is asked again in place (a tag's photos after a tag
  // change): a page of the list as it was answered before may still be on its way, and landing
  // after the fresh answer it would bring back rows that left and page from the wrong place.
  let askedAgain = 0
  const askAgain = () => ++askedAgain
  const isAsk = (asked) => asked === askedAgain
  let pageLoadingFor = ''
  const listAsked = () => `${token}:${askedAgain}`

  // The box's text when a store put its own words there (favourites, a tag, a day, a smart
  // album): a pageText line, worded again at a language switch while the box still reads so,
  // so that the box and the views comparing it with the catalogue follow the switch.
  let worded = null
  function nameList(line) {
    worded = { line, text: pageText(line, t) }
    query.value = worded.text
    return worded.text
  }
  watch(
    () => i18n.global.locale.value,
    () => {
      if (!worded || query.value !== worded.text) return
      worded.text = pageText(worded.line, t)
      query.value = worded.text
    },
  )
  // The box while a panel (the calendar, the memories, the statistics) stands in the list's
  // place: the panel is no search, so the box shows nothing over it, and the list's words come
  // back with the list unless the user typed meanwhile.
  function coverQuery(panelOpen) {
    if (panelOpen && covered === null) {
      covered = query.value
      query.value = ''
    } else if (!panelOpen && covered !== null) {
      if (query.value === '') query.value = covered
      covered = null
    }
  }

  const ui = () => useUiStore()
  const pageSize = () =>
    computePageSize({ width: globalThis.innerWidth ?? 1280, height: globalThis.innerHeight ?? 800, sidebarHidden: !ui().showSidebar })
  const toast = (message, type) => ui().showToast(message, type)

  // A list put in view: its first thumbnails come first; unless it refreshes the list in view
  // (`keepPlace`), the views go back to the top.
  function listed(items = results.value, { keepPlace = false, query: q = '' } = {}) {
    useThumbnailStore().preloadInitialResultThumbnails(items)
    if (!keepPlace) freshList.value = { seq: freshList.value.seq + 1, query: q }
  }
  function noteHistory(label, type) {
    historyEntry.value = { seq: historyEntry.value.seq + 1, label, type }
  }

  /** Puts a whole first page in view: its rows, count and paging, in the given mode. */
  function takeList(items, { total = items.length, more = false, id = 0, mode }) {
    ranked.value = false
    resultMode.value = mode
    results.value = items.map(normalizeResult)
    totalResults.value = total
    hasMore.value = more
    searchId.value = id
    nextPage.value = 1
  }
  /** Replaces the list with a browse listing (the default listing of the main view). */
  function setListing(items, { total = items.length, more = false, id = 0 } = {}) {
    claim()
    takeList(items, { total, more, id, mode: 'browse' })
    loading.value = false
  }
  /** A list the back end gave whole or the UI filters itself: tags, favourites, on this day. */
  function setClientList(items, { total = items.length, more = false, id = 0 } = {}) {
    takeList(items, { total, more, id, mode: 'client' })
    querying.value = false
    loading.value = false
    listed()
  }
  /** A listing of a kind of its own starts: the box names it; answers the check that it is still in view. */
  function startListing(line, kind) {
    drill.value = null
    const my = claim()
    listKind.value = kind
    hasSearched.value = true
    nameList(line)
    calendarMonth.value = null
    errorMsg.value = ''
    return () => isLive(my)
  }
  /**
   * A list fetched outside these stores (a smart album) claims the view at the click: answers to
   * earlier requests are dropped, and the returned check turns false once a later one starts.
   * Loading holds the background refreshes of the default listing off until it lands.
   */
  function claimList() {
    drill.value = null
    const my = claim()
    loading.value = true
    errorMsg.value = ''
    return () => isLive(my)
  }

  // Photos that left the library while an answer was on its way: the back end read that answer
  // before they left, so they are taken out of it as it lands, or they (and their count) would
  // come back until a reload.
  let leftSeq = 0
  const leftAt = new Map() // path -> leftSeq when it left
  const leftMark = () => leftSeq
  /** The rows of an answer asked at `since` that are still in the library, and how many left. */
  function stillListed(items, since) {
    if (since === leftSeq) return { items, left: 0 }
    const kept = items.filter((r) => !((leftAt.get(r?.path) ?? 0) > since))
    return { items: kept, left: items.length - kept.length }
  }
  /** Rows out of the list in view and its count (they left the list, not the library); answers those that were there. */
  const dropRows = (paths) => removeRows({ results, totalResults }, paths)
  /** Photos gone from the library (any road): out of the list in view and its count, and out of the answers still on their way. */
  function photosLeft(paths) {
    leftSeq++
    for (const p of paths) leftAt.set(p, leftSeq)
    return dropRows(paths)
  }
  /** The photos of a folder that left the library (its removal): every listed path under it. */
  function folderLeft(dir) {
    const root = String(dir || '').replace(/\/+$/, '')
    if (!root) return []
    const under = results.value.filter((r) => r.path === root || r.path.startsWith(`${root}/`)).map((r) => r.path)
    return photosLeft(under)
  }

  /** The list's next page from its search; a replaced or re-asked list's late page neither lands nor holds off the new list's paging. */
  async function loadNextPage() {
    if (pageLoadingFor === listAsked() || !hasMore.value || !searchId.value) return
    const my = listAsked()
    const since = leftSeq
    pageLoadingFor = my
    try {
      const page = await commands.searchNextPage(searchId.value, nextPage.value)
      if (my !== listAsked()) return
      const answered = stillListed(page?.results || [], since).items.map((r) => ({ ...normalizeResult(r), ...(resultMode.value === 'text' ? { source: 'semantic' } : {}) }))
      // The text hits that lead a search may come again in the meaning search's later pages:
      // they were counted in its total as well as on their own.
      const items = withoutListed(results.value, answered)
      results.value = [...results.value, ...items]
      hasMore.value = !!page?.hasMore
      // The text hits listed ahead of the meaning search were counted in its total too.
      totalResults.value = Math.max(results.value.length, totalResults.value - (answered.length - items.length))
      nextPage.value += 1
      useThumbnailStore().preloadInitialResultThumbnails(items)
    } catch (e) {
      console.warn('加载更多失败:', e)
    } finally {
      if (pageLoadingFor === my) pageLoadingFor = ''
    }
  }

  /** Requests in flight are dropped: nothing on its way lands. */
  function cancel() {
    claim()
    loading.value = false
    softLoading.value = false
  }

  const sortedResults = computed(() =>
    narrowAndSort(results.value, { ...useSearchFiltersStore().filters, hasSearched: hasSearched.value, sortField: sortField.value, ascending: sortAsc.value }),
  )
  const sourceCounts = computed(() => {
    const c = { all: sortedResults.value.length, semantic: 0, text: 0 }
    for (const r of sortedResults.value) if (r.source === 'semantic') c.semantic++
    else if (r.source === 'text') c.text++
    return c
  })
  const shownResults = computed(() => (sourceFilter.value === 'all' ? sortedResults.value : sortedResults.value.filter((r) => r.source === sourceFilter.value)))

  return {
    results,
    totalResults,
    hasMore,
    searchId,
    nextPage,
    resultMode,
    listKind,
    hasSearched,
    ranked,
    query,
    loading,
    softLoading,
    errorMsg,
    emptyReason,
    querying,
    calendarMonth,
    sourceFilter,
    sortField,
    sortAsc,
    drill,
    freshList,
    historyEntry,
    listSeq,
    sortedResults,
    sourceCounts,
    shownResults,
    claim,
    isLive,
    currentToken,
    askAgain,
    isAsk,
    nameList,
    coverQuery,
    pageSize,
    toast,
    listed,
    noteHistory,
    takeList,
    setListing,
    setClientList,
    startListing,
    claimList,
    leftMark,
    stillListed,
    dropRows,
    photosLeft,
    folderLeft,
    loadNextPage,
    cancel,
  }
})
