// The search of the main view: the result list, a semantic search merged with recognised-text
// hits, the listings that need no query (all photos, a calendar day or month, a tag, the
// favourites, on this day), paging, narrowing and sorting on the client, and the re-query
// that follows the sidebar's filters: one request 350 ms after the last change, skipped when
// the list was already computed for the same conditions and search (the applied key).
// The engine of the search store (search.js), which builds the one the window uses and wires
// it to the other stores; built alone, with its hooks, it runs against any back end.
import { ref, computed, watch } from 'vue'
import { errorText } from '../ipc/ipc.js'
import { commands, createCommands } from '../ipc/commands.js'
import { i18n, t } from '../i18n/index.js'
import { getThumbMinPx } from '../lib/thumbSize.js'
import { parseSearchQuery, ensureKnownPlaces } from '../composables/queryParser.js'
import { emptyFilters } from '../composables/filterValues.js'
import { normalizeResult, textHitRow, mergeTextFirst, withoutListed } from '../lib/searchResults.js'
import { buildFilterConditions, listingSort, CLIENT_ONLY, filterKeyOf, appliedKeyOf, narrowAndSort } from '../lib/filterConditions.js'
import { queryDateRange } from '../lib/searchQuery.js'
import { keyedText } from '../lib/pageText.js'

export function computePageSize({ width = 1280, height = 800, sidebarHidden = false, cell = getThumbMinPx() } = {}) {
  const allowance = sidebarHidden || width < 900 ? 0 : 264
  const w = Math.max(360, width - allowance)
  const h = Math.max(360, height - 132)
  const cols = Math.max(2, Math.floor(w / cell))
  const rows = Math.max(2, Math.ceil(h / (cell + 12)))
  return Math.min(600, Math.max(100, cols * (rows + 2)))
}

export const REQUERY_DELAY_MS = 350

function timeout(ms) {
  let timer
  const p = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(t('app.searchTimeout'))), ms)
  })
  return { p, cancel: () => clearTimeout(timer) }
}

export function createSearchFlow(opts = {}) {
  const cmd = opts.invoke ? createCommands(opts.invoke) : commands
  const showToast = opts.showToast || (() => {})
  const closeToast = opts.closeToast || (() => {})
  // The box's text when the flow put its own words there (favourites, a tag, a day, on this day,
  // a similar-photo search): rewritten at a language switch while it still reads so, so that the
  // box and the views that compare it with the catalogue (the sidebar's marks) follow the switch.
  let worded = null
  function ownWords(key, values = {}) {
    worded = { key, values, text: t(key, values) }
    return worded.text
  }
  const searchMode = opts.searchMode || ref('auto')
  const pageSize = opts.pageSize || (() => computePageSize())
  const onLoaded = opts.onLoaded || (() => {})
  // A listing, search or filter change leaves the calendar drill-down (App keeps it).
  const onLeaveDrill = opts.onLeaveDrill || (() => {})
  // A filter change the flow will re-query for (App shows the grid layout meanwhile).
  const onFiltersChanged = opts.onFiltersChanged || (() => {})
  const requeryDelayMs = opts.requeryDelayMs ?? REQUERY_DELAY_MS
  // The default listing starts at the top and preloads its first thumbnails.
  const onListed = opts.onListed || ((items) => onLoaded(items, null))
  // A date listing goes into the search box's history: (label, type).
  const onHistory = opts.onHistory || (() => {})
  const libraryCount = opts.libraryCount || (() => 1)
  const timeoutMs = opts.timeoutMs ?? 60000

  const query = ref('')
  watch(
    () => i18n.global.locale.value,
    () => {
      if (!worded || query.value !== worded.text) return
      worded.text = t(worded.key, worded.values)
      query.value = worded.text
    },
  )
  const results = ref([])
  let merged = []
  const totalResults = ref(0)
  const hasSearched = ref(false)
  const resultMode = ref('browse')
  const loading = ref(false)
  const softLoading = ref(false)
  const errorMsg = ref('')
  const searchId = ref(0)
  const nextPage = ref(0)
  const hasMore = ref(false)
  const lastSearchTime = ref(null)
  // A filter re-query is on its way: the results view shows skeleton cards.
  const querying = ref(false)
  const sourceFilter = ref('all')
  const sortField = ref('similarity')
  const sortAsc = ref(false)
  const filters = ref(emptyFilters())
  let queryLocation = ''
  // The calendar day or month whose photos are listed: {year, month, day} (texts, day '' for
  // a month), or null. Filter changes re-query within it.
  const calendarMonth = ref(null)
  // What kind of list is shown: '' (a search or the default listing), 'similar', 'tag',
  // 'favorites', 'onThisDay'.
  const listKind = ref('')
  let token = 0
  // Grows with every list that replaces the one in view, never with edits of its rows (a rating,
  // a removal), so a list set from outside the flow can tell when it was replaced.
  const listSeq = ref(0)
  function nextToken() {
    listSeq.value = ++token
    return token
  }
  // Grows each time the list in view is asked again in place (a tag's photos after a tag
  // change): a page of the list as it was answered before may still be on its way, and landing
  // after the fresh answer it would bring back rows that left and page the new list from the
  // wrong place.
  let askedAgain = 0
  // The list (token and asks) whose next page is on its way: a replaced or re-asked list's late
  // page neither lands nor holds off the new list's paging.
  let pageLoadingFor = ''
  const listAsked = () => `${token}:${askedAgain}`

  function filterConditions() {
    return buildFilterConditions(filters.value)
  }

  async function runTextSearch({ soft = false, keepFilters = false } = {}) {
    const text = query.value.trim()
    if (!text) return
    resultMode.value = 'text'
    const my = nextToken()
    const live = () => my === token
    const isSoft = soft && results.value.length > 0
    softLoading.value = isSoft
    loading.value = true
    errorMsg.value = ''
    hasSearched.value = true
    if (!isSoft) {
      results.value = []
      totalResults.value = 0
    }
    nextPage.value = 0
    hasMore.value = true
    const f = { ...filters.value }
    if (!keepFilters) {
      sourceFilter.value = 'all'
      f.dateFrom = ''
      f.dateTo = ''
    }
    const started = Date.now()
    try {
      await ensureKnownPlaces()
      if (!live()) return
      let parsed = parseSearchQuery(text)
      // A day spelled as eight digits is a number in some photo's text as often as a date: when
      // a photo's recognised text holds it, it is searched as text, not as a day.
      if (parsed.digitDate) {
        const inText = await cmd.searchByText(parsed.digitDate).catch(() => [])
        if (!live()) return
        if (Array.isArray(inText) && inText.length > 0) parsed = { keyword: text }
      }
      if (!keepFilters) {
        const range = queryDateRange(parsed)
        if (range) Object.assign(f, range)
        if (parsed.location) {
          f.location = parsed.location
          queryLocation = parsed.location
        } else if (queryLocation && f.location === queryLocation) {
          f.location = ''
          queryLocation = ''
        }
      }
      filters.value = f
      listKind.value = ''
      const keyword = parsed.keyword
      const conditions = filterConditions()
      if (conditions.length > 0) appliedKey = appliedKeyOf(filters.value, true, query.value)
      const startedKey = filterKeyOf(filters.value)
      const size = pageSize()
      if (conditions.length > 0) {
        const to = timeout(timeoutMs)
        let page
        try {
          page = await Promise.race([
            cmd.compositeSearch({ query: { semantic: keyword, filters: conditions }, topK: 10000, offset: 0, pageSize: size }),
            to.p,
          ])
        } finally {
          to.cancel()
        }
        if (!live()) return
        merged = (page?.results || []).map((r) => ({ ...normalizeResult(r), source: 'semantic' }))
        results.value = merged
        searchId.value = page?.searchId || 0
        totalResults.value = page?.totalMatches ?? merged.length
        hasMore.value = !!page?.hasMore
        nextPage.value = 1
      } else if (searchMode.value === 'auto' || searchMode.value === 'semantic') {
        const semantic = cmd.search({ keyword: keyword || text, topK: 10000, offset: 0, pageSize: size })
        const textHits = searchMode.value === 'auto' ? cmd.searchByText(text).catch(() => []) : null
        const to = timeout(timeoutMs)
        let page = null
        let failure = null
        try {
          page = await Promise.race([semantic, to.p])
        } catch (e) {
          if (/timed out|超时/.test(errorText(e)) && e instanceof Error) throw e
          failure = e
        } finally {
          to.cancel()
        }
        if (!live()) return
        const sem = (page?.results || []).map((r) => ({ ...normalizeResult(r), source: 'semantic' }))
        merged = sem
        results.value = sem
        searchId.value = page?.searchId || 0
        hasMore.value = page?.hasMore ?? false
        totalResults.value = typeof page?.totalMatches === 'number' ? Math.max(page.totalMatches, sem.length) : sem.length
        nextPage.value = 1
        if (failure) showToast(errorText(failure) || keyedText('app.searchTimeout'), 'error')
        // Vectors of a newly installed model are still being made: say the answer misses photos.
        else if (page?.incomplete) showToast(keyedText('app.searchIncomplete'), 'info')
        if (textHits) {
          textHits.then((hits) => {
            if (!live() || !Array.isArray(hits) || hits.length === 0) return
            const { rows, added } = mergeTextFirst(results.value, hits)
            merged = rows
            results.value = rows
            totalResults.value += added
          })
        }
      } else {
        filters.value = { ...filters.value, minSimilarity: 0 }
        const hits = (await cmd.searchByText(text)) || []
        if (!live()) return
        merged = hits.map(textHitRow)
        results.value = merged
        searchId.value = 0
        totalResults.value = merged.length
        hasMore.value = false
      }
      lastSearchTime.value = Math.round(Date.now() - started)
      if (filterKeyOf(filters.value) === startedKey) querying.value = false
    } catch (e) {
      if (!live()) return
      errorMsg.value = (e && e.message) || errorText(e) || t('app.searchFailed')
      showToast(errorMsg.value, 'error')
      results.value = []
      querying.value = false
    } finally {
      if (live()) {
        loading.value = false
        softLoading.value = false
        onLoaded(results.value, text)
      }
    }
  }

  async function loadNextPage() {
    if (pageLoadingFor === listAsked() || !hasMore.value || !searchId.value) return
    const my = listAsked()
    const since = leftSeq
    pageLoadingFor = my
    try {
      const page = await cmd.searchNextPage(searchId.value, nextPage.value)
      if (my !== listAsked()) return
      // The text hits that lead the list may come again in the meaning search's later pages.
      const items = withoutListed(
        results.value,
        stillListed(page?.results || [], since).items.map((r) => ({ ...normalizeResult(r), ...(resultMode.value === 'text' ? { source: 'semantic' } : {}) })),
      )
      results.value = [...results.value, ...items]
      merged = [...merged, ...items]
      hasMore.value = !!page?.hasMore
      nextPage.value += 1
      onLoaded(items, null)
    } catch (e) {
      console.warn('加载更多失败:', e)
    } finally {
      if (pageLoadingFor === my) pageLoadingFor = ''
    }
  }

  /** Puts a whole first page in view: its rows, count and paging, in the given mode. */
  function takeList(items, { total = items.length, more = false, id = 0, mode }) {
    resultMode.value = mode
    results.value = items.map(normalizeResult)
    merged = results.value
    totalResults.value = total
    hasMore.value = more
    searchId.value = id
    nextPage.value = 1
  }

  /** Replaces the list with a browse listing (the default listing of the main view). */
  function setListing(items, { total = items.length, more = false, id = 0 } = {}) {
    nextToken()
    takeList(items, { total, more, id, mode: 'browse' })
    loading.value = false
  }

  /**
   * The default listing: the newest photos of the library (up to 2000, in the chosen order),
   * paged by `search_next_page`. A search started meanwhile keeps the list.
   */
  // One listing request at a time; a request made meanwhile runs once more afterwards, so
  // bursts of triggers (count rising, index state, run end) neither pile up nor go stale.
  // `keepPlace`: a refresh of the list in view (a run adding photos), which leaves the view
  // where the user is; any request without it starts the list over.
  let listing = null
  let again = null
  // Photos that left the library while a listing was on its way: the back end read that
  // listing before they left, so they are taken out of its answer as it lands, or they (and
  // their count) would come back until a reload.
  let leftSeq = 0
  const leftAt = new Map() // path -> leftSeq when it left
  function photosLeft(paths) {
    leftSeq++
    for (const p of paths) leftAt.set(p, leftSeq)
  }
  /** The rows of an answer asked at `since` that are still in the library, and how many left. */
  function stillListed(items, since) {
    if (since === leftSeq) return { items, left: 0 }
    const kept = items.filter((r) => !((leftAt.get(r?.path) ?? 0) > since))
    return { items: kept, left: items.length - kept.length }
  }
  function loadDefaultPhotos({ keepPlace = false } = {}) {
    if (listing) {
      again = { keepPlace: keepPlace && (again ? again.keepPlace : true) }
      return listing
    }
    listing = fetchDefaultPhotos({ keepPlace }).finally(() => {
      listing = null
      if (again) {
        const next = again
        again = null
        return loadDefaultPhotos(next)
      }
    })
    return listing
  }

  async function fetchDefaultPhotos({ keepPlace = false } = {}) {
    if (!(libraryCount() > 0)) {
      querying.value = false
      return
    }
    filters.value = { ...filters.value, minSimilarity: 0 }
    const startedKey = filterKeyOf(filters.value)
    const my = token
    const since = leftSeq
    try {
      const page = await cmd.getRecentPhotos({
        limit: 2000,
        offset: 0,
        sort: listingSort(sortField.value),
        dir: sortAsc.value ? 'asc' : 'desc',
        pageSize: pageSize(),
      })
      if (my !== token || hasSearched.value) return
      const { items, left } = stillListed(Array.isArray(page?.results) ? page.results : [], since)
      setListing(items, { total: Math.max(items.length, (page?.totalMatches ?? items.length) - left), more: !!page?.hasMore, id: page?.searchId || 0 })
      calendarMonth.value = null
      listKind.value = ''
      query.value = ''
      if (filterKeyOf(filters.value) === startedKey) querying.value = false
      if (results.value.length) onListed(results.value, { keepPlace })
    } catch (e) {
      console.warn('[App] loadDefaultPhotos failed:', e)
      if (my === token && filterKeyOf(filters.value) === startedKey) querying.value = false
    }
  }

  /**
   * The photos of a calendar month or day (texts "2024", "5" or "05", "9" or "09"), newest
   * first, paged by `search_next_page`; a later search or listing wins. A failure empties the
   * list without a message. Filter changes then re-query within that month or day.
   */
  async function searchByDate(year, month, day) {
    const mm = String(month).padStart(2, '0')
    const dd = day ? String(day).padStart(2, '0') : ''
    const my = nextToken()
    calendarMonth.value = { year: String(year), month: mm, day: dd }
    loading.value = true
    totalResults.value = 0
    errorMsg.value = ''
    hasSearched.value = true
    nextPage.value = 0
    hasMore.value = false
    sourceFilter.value = 'all'
    filters.value = { ...filters.value, dateFrom: '', dateTo: '' }
    resultMode.value = 'browse'
    listKind.value = ''
    query.value = dd ? ownWords('app.dayQuery', { year, month: Number(mm), day: Number(dd) }) : ownWords('app.monthQuery', { year, month: Number(mm) })
    try {
      const page = await cmd.searchByDate({ year: String(year), month: mm, day: dd || null, limit: 10000, offset: 0, pageSize: pageSize() })
      if (my !== token) return
      setListing(page?.results || [], { total: page?.totalMatches ?? page?.total ?? 0, more: !!page?.hasMore, id: page?.searchId ?? 0 })
      onListed(results.value)
      onHistory(query.value, 'date')
    } catch (e) {
      if (my !== token) return
      setListing([])
    } finally {
      if (my === token) {
        loading.value = false
        querying.value = false
      }
    }
  }

  /** A list the back end gave whole or the UI filters itself: tags, favourites, on this day. */
  function setClientList(items, { total = items.length, more = false, id = 0 } = {}) {
    takeList(items, { total, more, id, mode: 'client' })
    querying.value = false
    loading.value = false
    onListed(results.value)
  }
  function startListing(label, kind) {
    onLeaveDrill()
    const my = nextToken()
    listKind.value = kind
    hasSearched.value = true
    query.value = label
    calendarMonth.value = null
    errorMsg.value = ''
    return () => my === token
  }

  /**
   * A list fetched outside the flow (a smart album) claims the view at the click: answers to
   * earlier requests are dropped, and the returned check turns false once a later one starts.
   * Loading holds the background refreshes of the default listing off until it lands.
   */
  function claimList() {
    onLeaveDrill()
    const my = nextToken()
    loading.value = true
    errorMsg.value = ''
    return () => my === token
  }

  // The tag whose photos are listed while listKind is 'tag'.
  let shownTag = ''
  /** The photos carrying a tag, paged like a search. A failure goes to the console only. */
  async function showTagResults(tag) {
    const live = startListing(ownWords('app.tagQuery', { tag }), 'tag')
    shownTag = tag
    try {
      const page = await cmd.getPhotosByTag({ tag, pageSize: pageSize() })
      if (!live()) return
      setClientList(page?.results || [], { total: page?.total ?? 0, more: !!page?.hasMore, id: page?.searchId ?? 0 })
    } catch (e) {
      console.warn('[showTagResults] failed', e)
    }
  }

  /**
   * The tag's photos asked again for the list in view (a tag put on or taken off, the back end's
   * automatic pairs among them): the rows loaded so far come at once, so the view keeps its
   * place. Answers the paths that left the list; a later listing wins over the answer.
   */
  async function refreshTagResults() {
    if (listKind.value !== 'tag' || !shownTag) return []
    const my = token
    const since = leftSeq
    const asked = ++askedAgain
    const page = await cmd.getPhotosByTag({ tag: shownTag, pageSize: Math.max(pageSize(), results.value.length) })
    if (my !== token || asked !== askedAgain || listKind.value !== 'tag') return []
    const { items, left } = stillListed(Array.isArray(page?.results) ? page.results : [], since)
    const kept = new Set(items.map((r) => r.path))
    const gone = results.value.filter((r) => !kept.has(r.path)).map((r) => r.path)
    takeList(items, { total: Math.max(items.length, (page?.total ?? items.length) - left), more: !!page?.hasMore, id: page?.searchId ?? 0, mode: 'client' })
    onListed(results.value, { keepPlace: true })
    return gone
  }

  /**
   * Photos named by their paths (the favourites, a memory, a moment) as a list of the client's,
   * in the order the back end returns them, under the flow's own words (`key`, `values`).
   * Answers whether the list is still the one in view when it lands.
   */
  async function showPathList(paths, { key, values = {}, kind }) {
    const live = startListing(ownWords(key, values), kind)
    let items = []
    if (paths.length) {
      try {
        items = (await cmd.getPhotosByPaths([...paths])) || []
      } catch (e) {
        if (!live()) return false
        showToast(errorText(e), 'error')
        items = []
      }
    }
    if (!live()) return false
    setClientList(Array.isArray(items) ? items : [])
    return true
  }
  /** The favourite photos, in the order the back end returns them. */
  const showFavoritesResults = (favorites = []) => showPathList(favorites, { key: 'app.favoritesQuery', kind: 'favorites' })

  /** Photos taken on this day in earlier years, newest first; none leaves the view as it is. */
  async function showOnThisDayResults() {
    onLeaveDrill()
    const my = nextToken()
    try {
      const items = (await cmd.getOnThisDayPhotos()) || []
      if (my !== token) return
      if (!items.length) {
        showToast(keyedText('app.onThisDayEmpty'), 'info')
        return
      }
      hasSearched.value = true
      query.value = ownWords('app.onThisDayQuery')
      listKind.value = 'onThisDay'
      calendarMonth.value = null
      sortField.value = 'date'
      sortAsc.value = false
      setClientList(items)
    } catch (e) {
      if (my !== token) return
      showToast(errorText(e), 'error')
    }
  }

  /** Every filter back to empty (and the place a parsed query set is forgotten). */
  function resetFilters() {
    queryLocation = ''
    sourceFilter.value = 'all'
    updateFilters(emptyFilters())
  }

  /** The sidebar's "all photos": no drill-down, no filter, no calendar day, the default listing. */
  function showAllPhotos() {
    onLeaveDrill()
    nextToken()
    queryLocation = ''
    filters.value = emptyFilters()
    sourceFilter.value = 'all'
    calendarMonth.value = null
    hasSearched.value = false
    query.value = ''
    appliedKey = appliedKeyNow()
    return loadDefaultPhotos()
  }

  /**
   * A similar-image answer in view: its label as the query, best first, paged by its search.
   * Such a list is the client's own: the filters it cannot take are dropped with no re-query.
   */
  function applySimilarResults(page, label) {
    const items = page?.results || []
    takeList(items, { total: page?.totalMatches ?? items.length, more: !!page?.hasMore, id: page?.searchId || 0, mode: 'client' })
    hasSearched.value = true
    query.value = label
    calendarMonth.value = null
    listKind.value = 'similar'
    sourceFilter.value = 'all'
    queryLocation = ''
    filters.value = { ...filters.value, minSimilarity: 0, dateFrom: '', dateTo: '', camera: '', location: '', minRating: 0, color: '' }
    querying.value = false
    sortField.value = 'similarity'
    sortAsc.value = false
    appliedKey = appliedKeyNow()
    onListed(results.value)
    onHistory(label, 'similar')
  }

  /**
   * Search by an example image: a library photo (`path`, from a card or the menu), an image
   * file picked or dropped (`external`), or pasted data (`base64`). A failure of a library
   * photo's search shows the catalogue text, the others the back end's.
   */
  async function searchSimilar(kind, value, { topK = 10000 } = {}) {
    onLeaveDrill()
    const my = nextToken()
    const outside = kind !== 'path'
    // "Searching by image…" holds only while the search runs: its answer or failure withdraws it.
    let searching = null
    if (outside) {
      searching = showToast(keyedText('app.similarExternalSearching'), 'info')
      loading.value = true
      totalResults.value = 0
    }
    errorMsg.value = ''
    try {
      const page =
        kind === 'base64'
          ? await cmd.searchSimilarFromBase64({ data: value, topK, pageSize: pageSize() })
          : await cmd.searchSimilarImages(value, topK, pageSize())
      if (my !== token) return
      applySimilarResults(page, ownWords(kind === 'base64' ? 'app.similarPasteQuery' : 'app.searchSimilarQuery'))
    } catch (e) {
      if (my !== token) return
      console.warn('[App] similar search failed:', e)
      showToast(outside ? errorText(e) : keyedText('app.searchSimilarFailed'), 'error')
    } finally {
      if (searching != null) closeToast(searching)
      if (my === token) loading.value = false
    }
  }
  const searchSimilarPath = (path, opts) => searchSimilar('path', path, opts)
  const searchSimilarExternal = (path) => searchSimilar('external', path)
  const searchSimilarPasted = (data) => searchSimilar('base64', data)

  /**
   * A quick file-name match picked: the paths holding its query become a finished text search
   * in list order. Answers false for none (the caller opens the photo's folder instead).
   */
  function showPathMatches(matched) {
    if (!matched.length) return false
    onLeaveDrill()
    nextToken()
    takeList(matched.map((path) => ({ path, similarity: 1 })), { mode: 'text' })
    listKind.value = ''
    hasSearched.value = true
    sourceFilter.value = 'all'
    filters.value = { ...filters.value, dateFrom: '', dateTo: '' }
    loading.value = false
    onListed(results.value)
    return true
  }

  // Colours are computed on demand: while a colour filter is in use, batches of 2000 run until
  // none remain (a batch that makes no progress answers 0 remaining, so the loop always ends;
  // the round cap is a second guard). When photos got their colour, the filter is applied
  // again so that they join the list.
  const COLOUR_ROUNDS = 5000
  let colourBackfill = null
  function runColorBackfill() {
    if (colourBackfill) return colourBackfill
    colourBackfill = (async () => {
      let announced = false
      let last = null
      try {
        for (let round = 0; round < COLOUR_ROUNDS; round++) {
          last = await cmd.backfillColors(2000)
          if (!(last?.remaining > 0)) break
          if (!announced) {
            announced = true
            showToast(keyedText('app.colorBackfillStart', { n: last.remaining }), 'info')
          }
          await new Promise((r) => setTimeout(r, 0))
        }
      } catch (e) {
        console.warn('[App] color backfill failed:', e)
        return null
      } finally {
        colourBackfill = null
      }
      if (announced) showToast(keyedText('app.colorBackfillDone'), 'success')
      if (announced && filters.value.color) requeryFilters(true)
      return last
    })()
    return colourBackfill
  }

  // The applied key: what the shown list was last computed for ('' = nothing yet).
  let appliedKey = ''
  let requeryTimer = null
  const filterKey = computed(() => filterKeyOf(filters.value))
  const appliedKeyNow = () => appliedKeyOf(filters.value, hasSearched.value, query.value)

  /**
   * The user's filter changes (the sidebar, the chips): another date range ends a calendar
   * selection at once; a change of the conditions shows skeleton cards (unless the list is
   * the client's own) and re-queries once after the pause, each further change restarting it.
   * Tags and the minimum similarity only narrow on the client.
   */
  function updateFilters(patch) {
    const before = filters.value
    const next = { ...before, ...patch }
    filters.value = next
    if (calendarMonth.value && ((next.dateFrom && next.dateFrom !== before.dateFrom) || (next.dateTo && next.dateTo !== before.dateTo))) {
      calendarMonth.value = null
      query.value = ''
      hasSearched.value = false
      appliedKey = ''
    }
    if (filterKeyOf(next) === filterKeyOf(before)) return
    if (resultMode.value !== 'client') querying.value = true
    onLeaveDrill()
    onFiltersChanged()
    clearTimeout(requeryTimer)
    requeryTimer = setTimeout(() => requeryFilters(), requeryDelayMs)
  }

  /** Lists the client holds whole cannot be narrowed by place, rating or colour: those are dropped. */
  function restrictClientList() {
    const f = filters.value
    if (CLIENT_ONLY.some((k) => (k === 'location' ? String(f.location || '').trim() : f[k]))) {
      filters.value = { ...f, location: '', minRating: 0, color: '' }
      queryLocation = ''
      showToast(keyedText('app.similarFilterUnsupported'), 'info')
    }
    querying.value = false
    appliedKey = appliedKeyNow()
  }

  /** The list again for the current filters, unless it was computed for them already. */
  async function requeryFilters(force = false) {
    clearTimeout(requeryTimer)
    requeryTimer = null
    const key = appliedKeyNow()
    if (key === appliedKey && !force) {
      querying.value = false
      return
    }
    const previous = appliedKey
    appliedKey = key
    const conditions = buildFilterConditions(filters.value)
    const textShown = resultMode.value === 'text' && hasSearched.value && query.value.trim() !== ''
    try {
      if (filters.value.color && resultMode.value !== 'client') runColorBackfill()
      if (calendarMonth.value) {
        const { year, month, day } = calendarMonth.value
        if (!conditions.length) return await searchByDate(year, month, day)
        const range = day
          ? { type: 'date_range', start: `${year}-${month}-${day}`, end: `${year}-${month}-${day}` }
          : { type: 'date_range', start: `${year}-${month}-01`, end: `${year}-${month}-31` }
        if (!(await compositeBrowse([range, ...conditions.filter((c) => c.type !== 'date_range')]))) appliedKey = previous
        return
      }
      if (!conditions.length) {
        if (resultMode.value === 'client') querying.value = false
        else if (textShown) await runTextSearch({ soft: true, keepFilters: true })
        else {
          hasSearched.value = false
          await loadDefaultPhotos()
        }
        return
      }
      if (resultMode.value === 'client') restrictClientList()
      else if (textShown) await runTextSearch({ soft: true, keepFilters: true })
      else if (!(await compositeBrowse(conditions))) appliedKey = previous
    } catch (e) {
      appliedKey = previous
      console.warn('[CompositeRequery] 复查失败，键已回滚:', e)
    }
  }

  /** A composite search without text: the library narrowed by the conditions. */
  async function compositeBrowse(conditions = buildFilterConditions(filters.value)) {
    if (!(libraryCount() > 0)) {
      querying.value = false
      return false
    }
    const my = nextToken()
    const startedKey = filterKey.value
    resultMode.value = 'browse'
    listKind.value = ''
    loading.value = true
    totalResults.value = 0
    try {
      const page = await cmd.compositeSearch({ query: { semantic: null, filters: conditions }, topK: 10000, offset: 0, pageSize: pageSize() })
      if (my !== token) return false
      results.value = (page?.results || []).map(normalizeResult)
      merged = results.value
      searchId.value = page?.searchId || 0
      totalResults.value = page?.totalMatches ?? results.value.length
      hasMore.value = !!page?.hasMore
      nextPage.value = 1
      hasSearched.value = false
      if (filterKey.value === startedKey) querying.value = false
      onListed(results.value)
      return true
    } catch (e) {
      if (my !== token) return false
      console.warn('[CompositeBrowse] 组合查询失败:', errorText(e), conditions)
      showToast(errorText(e), 'error')
      if (filterKey.value === startedKey) querying.value = false
      return false
    } finally {
      if (my === token) {
        loading.value = false
        softLoading.value = false
      }
    }
  }

  /** Drops filter values without the pause: `patch` applies at once and the list follows. */
  function setFiltersNow(patch) {
    filters.value = { ...filters.value, ...patch }
    return requeryFilters()
  }

  /** True while the list is the default listing (nothing searched, listed or filtered). */
  function showingDefaultListing() {
    return !hasSearched.value && resultMode.value === 'browse' && buildFilterConditions(filters.value).length === 0
  }

  function cancel() {
    clearTimeout(requeryTimer)
    requeryTimer = null
    nextToken()
    loading.value = false
    softLoading.value = false
  }

  const sortedResults = computed(() =>
    narrowAndSort(results.value, { ...filters.value, hasSearched: hasSearched.value, sortField: sortField.value, ascending: sortAsc.value }),
  )
  const sourceCounts = computed(() => {
    const c = { all: sortedResults.value.length, semantic: 0, text: 0 }
    for (const r of sortedResults.value) if (r.source === 'semantic') c.semantic++
    else if (r.source === 'text') c.text++
    return c
  })
  const displayResults = computed(() =>
    sourceFilter.value === 'all' ? sortedResults.value : sortedResults.value.filter((r) => r.source === sourceFilter.value),
  )

  return {
    query,
    results,
    totalResults,
    hasSearched,
    resultMode,
    loading,
    softLoading,
    errorMsg,
    searchId,
    nextPage,
    hasMore,
    lastSearchTime,
    sourceFilter,
    sortField,
    sortAsc,
    filters,
    sortedResults,
    displayResults,
    sourceCounts,
    runTextSearch,
    loadNextPage,
    setListing,
    searchByDate,
    searchByImage: searchSimilarPasted,
    searchSimilarPath,
    searchSimilarExternal,
    searchSimilarPasted,
    applySimilarResults,
    showPathMatches,
    runColorBackfill,
    loadDefaultPhotos,
    showingDefaultListing,
    cancel,
    querying,
    calendarMonth,
    listKind,
    listSeq,
    requeryFilters,
    compositeBrowse,
    updateFilters,
    setFiltersNow,
    claimList,
    showTagResults,
    refreshTagResults,
    showFavoritesResults,
    showOnThisDayResults,
    showPathList,
    showAllPhotos,
    resetFilters,
    photosLeft,
  }
}
