// The one list of photos the main view shows, whichever road filled it (a search, a listing, a
// similar-image answer, a smart album): its rows, count and paging, the source that filled it
// (lib/listSource), what kind of list it is and the words the search box shows for it, the
// loading marks, and the photos that leave it. The sources (listings, text search, similar
// search) fill it and the filters ask its source again; it imports none of them, and a list
// paged by its owner hands its paging in with its source. The views read it through the
// search store.
//
// Every list that replaces the one in view takes a new token (`claim`); an answer that lands
// under an older token is dropped, so the last thing the user picked always wins.
import { defineStore } from 'pinia'
import { ref, shallowRef, watch } from 'vue'
import { commands } from '../ipc/commands.js'
import { i18n, t } from '../i18n/index.js'
import { pageText } from '../lib/pageText.js'
import { computePageSize } from '../lib/pageSize.js'
import { normalizeResult, withoutListed } from '../lib/searchResults.js'
import { LIBRARY } from '../lib/listSource.js'
import { removeRows } from '../lib/resultRows.js'
import { useUiStore } from './ui.js'
import { useThumbnailStore } from './thumbnails.js'

// The list's state: its rows and paging, its kind, the box's words and the view's marks.
function listState() {
  return {
    // The rows (up to 10,000): every change replaces the array, and a row that changes is
    // replaced by a new object, so the rows are held as they are, not made deeply reactive.
    results: shallowRef([]),
    totalResults: ref(0),
    hasMore: ref(false),
    searchId: ref(0),
    nextPage: ref(0),
    // 'browse' (a listing the back end orders), 'text' (a search), 'client' (a list the UI holds whole).
    resultMode: ref('browse'),
    // What kind of list is shown: '' (a search or the default listing), 'similar', 'tag',
    // 'favorites', 'onThisDay', 'memories'.
    listKind: ref(''),
    hasSearched: ref(false),
    // The rows are ranked by likeness of meaning (a search of meaning, an example image): only
    // such a list finds "related" photos.
    ranked: ref(false),
    query: ref(''),
    loading: ref(false),
    softLoading: ref(false),
    errorMsg: ref(''),
    // Why a search of a place or time and words found nothing (lib/placeQuery emptyScope), or
    // null; every new list starts without one.
    emptyReason: ref(null),
    // A filter re-query is on its way: the results view shows skeleton cards.
    querying: ref(false),
    // What filled the list (lib/listSource): a filter change asks it again.
    listSource: shallowRef(LIBRARY),
    sourceFilter: ref('all'),
    sortField: ref('similarity'),
    sortAsc: ref(false),
    // The calendar or memories drill-down: {kind, label} while a day or a memory picked in its
    // panel is listed; any other listing, search or filter change leaves it.
    drill: ref(null),
    // A list that starts over (a finished search or a new listing): the views go back to its top.
    // `query` is the finished search's text, '' for a listing.
    freshList: ref({ seq: 0, query: '' }),
    // The last listing to go into the search box's history (a date, a similar search): {seq, label, type}.
    historyEntry: ref({ seq: 0, label: '', type: '' }),
    // The words of a search run while the user was typing, in view and not yet in the history:
    // they go in once the user takes them (a photo of its list opened), never as typed.
    typedWords: ref(''),
    // Grows with every list that replaces the one in view, never with edits of its rows (a rating,
    // a removal), so a list set from outside the stores can tell when it was replaced.
    listSeq: ref(0),
  }
}

// The search box's words for lists that are no search, and while a panel covers the list.
function boxWords({ query }) {
  // The box's text when a store put its own words there (favourites, a tag, a day, a smart
  // album): a pageText line, worded again at a language switch while the box still reads so,
  // so that the box and the views comparing it with the catalogue follow the switch.
  let worded = null
  // The box's words while a panel covers the list (see coverQuery).
  let covered = null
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
  return { nameList, coverQuery, uncover: () => (covered = null) }
}

// The tokens of the list in view: a new one for every list that replaces it, a count of the
// times it was asked again in place.
function listTokens({ emptyReason, listSeq }, { uncover }) {
  let token = 0
  function claim() {
    uncover()
    emptyReason.value = null
    listSeq.value = ++token
    return token
  }
  // Grows each time the list in view is asked again in place (a tag's photos after a tag
  // change): a page of the list as it was answered before may still be on its way, and landing
  // after the fresh answer it would bring back rows that left and page from the wrong place.
  let askedAgain = 0
  return {
    claim,
    isLive: (my) => my === token,
    currentToken: () => token,
    askAgain: () => ++askedAgain,
    isAsk: (asked) => asked === askedAgain,
    listAsked: () => `${token}:${askedAgain}`,
  }
}

const ui = () => useUiStore()
const pageSize = () => computePageSize({ width: globalThis.innerWidth ?? 1280, height: globalThis.innerHeight ?? 800, sidebarHidden: !ui().showSidebar })
const toast = (message, type) => ui().showToast(message, type)

// The lists the job stores put in view, each claiming it.
function listPuts(state, { claim, isLive }, { nameList }) {
  const { results, freshList, historyEntry, loading } = state
  // A list put in view: its first thumbnails come first; unless it refreshes the list in view
  // (`keepPlace`), the views go back to the top.
  // A search of the box's words (`query`) goes into the history when the user ran it; one run
  // while typing (`typed`) waits in `typedWords` for the user to take it.
  function listed(items = results.value, { keepPlace = false, query: q = '', typed = false } = {}) {
    useThumbnailStore().preloadInitialResultThumbnails(items)
    if (keepPlace) return
    freshList.value = { seq: freshList.value.seq + 1, query: q }
    if (!q) return
    state.typedWords.value = typed ? q : ''
    if (!typed) noteHistory(q, 'text')
  }
  function noteHistory(label, type) {
    historyEntry.value = { seq: historyEntry.value.seq + 1, label, type }
  }
  /** The user took the list in view (opened one of its photos): a search run while typing goes into the history. */
  function takeTyped() {
    const q = state.typedWords.value
    state.typedWords.value = ''
    if (q && state.listSource.value.words === q) noteHistory(q, 'text')
  }
  /** Puts a whole first page in view: its rows, count and paging, in the given mode, from `source` (kept when none is given). */
  function takeList(items, { total = items.length, more = false, id = 0, mode, source }) {
    if (source) state.listSource.value = source
    state.ranked.value = false
    state.resultMode.value = mode
    results.value = items.map(normalizeResult)
    state.totalResults.value = total
    state.hasMore.value = more
    state.searchId.value = id
    state.nextPage.value = 1
  }
  /** Replaces the list with a browse listing: the default listing of the main view unless `source` says otherwise. */
  function setListing(items, { total = items.length, more = false, id = 0, source = LIBRARY } = {}) {
    claim()
    takeList(items, { total, more, id, mode: 'browse', source })
    loading.value = false
  }
  /** A list the back end gave whole or the UI filters itself: tags, favourites, on this day. */
  function setClientList(items, { total = items.length, more = false, id = 0, source } = {}) {
    takeList(items, { total, more, id, mode: 'client', source })
    state.querying.value = false
    loading.value = false
    listed()
  }
  /** A listing of a kind of its own starts: the box names it; answers the check that it is still in view. */
  function startListing(line, kind) {
    state.drill.value = null
    state.typedWords.value = ''
    const my = claim()
    state.listKind.value = kind
    state.hasSearched.value = true
    nameList(line)
    state.errorMsg.value = ''
    return () => isLive(my)
  }
  /**
   * A list fetched outside these stores (a smart album) claims the view at the click: answers to
   * earlier requests are dropped, and the returned check turns false once a later one starts.
   * Loading holds the background refreshes of the default listing off until it lands.
   */
  function claimList() {
    state.drill.value = null
    state.typedWords.value = ''
    const my = claim()
    loading.value = true
    state.errorMsg.value = ''
    return () => isLive(my)
  }
  /** Requests in flight are dropped: nothing on its way lands. */
  function cancel() {
    claim()
    loading.value = false
    state.softLoading.value = false
  }
  return { listed, noteHistory, takeTyped, takeList, setListing, setClientList, startListing, claimList, cancel }
}

// Photos that left the library while an answer was on its way: the back end read that answer
// before they left, so they are taken out of it as it lands, or they (and their count) would
// come back until a reload.
function leavers({ results, totalResults }) {
  const left = { seq: 0 }
  const leftAt = new Map() // path -> left.seq when it left
  /** The rows of an answer asked at `since` that are still in the library, and how many left. */
  function stillListed(items, since) {
    if (since === left.seq) return { items, left: 0 }
    const kept = items.filter((r) => !((leftAt.get(r?.path) ?? 0) > since))
    return { items: kept, left: items.length - kept.length }
  }
  /** Rows out of the list in view and its count (they left the list, not the library); answers those that were there. */
  const dropRows = (paths) => removeRows({ results, totalResults }, paths)
  /** Photos gone from the library (any road): out of the list in view and its count, and out of the answers still on their way. */
  function photosLeft(paths) {
    left.seq++
    for (const p of paths) leftAt.set(p, left.seq)
    return dropRows(paths)
  }
  /** The photos of a folder that left the library (its removal): every listed path under it. */
  function folderLeft(dir) {
    const root = String(dir || '').replace(/\/+$/, '')
    if (!root) return []
    const under = results.value.filter((r) => r.path === root || r.path.startsWith(`${root}/`)).map((r) => r.path)
    return photosLeft(under)
  }
  return { leftMark: () => left.seq, stillListed, dropRows, photosLeft, folderLeft }
}

// The list's further pages from its search.
function paging(state, { listAsked }, { leftMark, stillListed }) {
  const { results, hasMore, searchId, nextPage, totalResults } = state
  let pageLoadingFor = ''
  /** The list's next page from its search; a replaced or re-asked list's late page neither lands nor holds off the new list's paging. */
  async function loadNextPage() {
    if (state.listSource.value.nextPage) return state.listSource.value.nextPage()
    if (pageLoadingFor === listAsked() || !hasMore.value || !searchId.value) return
    const my = listAsked()
    const since = leftMark()
    pageLoadingFor = my
    try {
      const page = await commands.searchNextPage(searchId.value, nextPage.value)
      if (my !== listAsked()) return
      const answered = stillListed(page?.results || [], since).items.map((r) => ({ ...normalizeResult(r), ...(state.resultMode.value === 'text' ? { source: 'semantic' } : {}) }))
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
  /**
   * Every path of the list, its further pages loaded in turn (a select-all of the whole result);
   * a page that adds nothing, or a list replaced meanwhile, ends the walk with what is there.
   */
  async function allResultPaths() {
    const my = listAsked()
    while (hasMore.value && my === listAsked()) {
      const before = results.value.length
      await loadNextPage()
      if (results.value.length === before) break
    }
    return my === listAsked() ? results.value.map((r) => r.path) : []
  }
  return { loadNextPage, allResultPaths }
}

export const useResultListStore = defineStore('resultList', () => {
  const state = listState()
  const words = boxWords(state)
  const tokens = listTokens(state, words)
  const left = leavers(state)
  const { listAsked, ...claims } = tokens
  return {
    ...state,
    ...claims,
    nameList: words.nameList,
    coverQuery: words.coverQuery,
    pageSize,
    toast,
    ...listPuts(state, tokens, words),
    ...left,
    ...paging(state, tokens, left),
  }
})
