// The text search of the main view: the result list, a semantic search merged with
// recognised-text hits, paging, and narrowing and sorting on the client.
import { ref, computed } from 'vue'
import { errorText } from '../ipc/ipc.js'
import { commands, createCommands } from '../ipc/commands.js'
import { t } from '../i18n/index.js'
import { getThumbMinPx } from '../stores/thumbSize.js'
import { parseSearchQuery, ensureKnownPlaces } from './queryParser.js'
import { fileName } from './format.js'

export function normalizeResult(r) {
  const out = {}
  for (const k of ['path', 'similarity', 'datetime', 'camera', 'lens', 'gps', 'location', 'width', 'height', 'rating']) {
    if (r && r[k] !== null && r[k] !== undefined) out[k] = r[k]
  }
  const district = r?.locationDistrict ?? r?.location_district
  if (district !== null && district !== undefined) out.locationDistrict = district
  return out
}

export function computePageSize({ width = 1280, height = 800, sidebarHidden = false, cell = getThumbMinPx() } = {}) {
  const allowance = sidebarHidden || width < 900 ? 0 : 264
  const w = Math.max(360, width - allowance)
  const h = Math.max(360, height - 132)
  const cols = Math.max(2, Math.floor(w / cell))
  const rows = Math.max(2, Math.ceil(h / (cell + 12)))
  return Math.min(600, Math.max(100, cols * (rows + 2)))
}

/** The server-side part of the filter values, as the `filters` of a composite search. */
export function buildFilterConditions(f) {
  const out = []
  if (f.dateFrom && f.dateTo) out.push({ type: 'date_range', start: f.dateFrom, end: f.dateTo })
  const camera = String(f.camera || '').trim()
  if (camera) out.push({ type: 'camera', model: camera })
  const location = String(f.location || '').trim()
  if (location) out.push({ type: 'location', keyword: location })
  if (f.minRating > 0) out.push({ type: 'rating_min', value: f.minRating })
  const hex = String(f.color || '').match(/^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i)
  if (hex) out.push({ type: 'color', r: parseInt(hex[1], 16), g: parseInt(hex[2], 16), b: parseInt(hex[3], 16), tolerance: 100 })
  return out
}

// The listing's sort key for each sort field of the view.
const LISTING_SORT = { similarity: 'datetime', date: 'datetime', name: 'path', dimensions: 'dimensions', rating: 'rating' }
export const listingSort = (field) => LISTING_SORT[field] || 'datetime'

export function narrowAndSort(results, f) {
  const anyFilter = (f.tags && f.tags.length) || f.minSimilarity > 0 || f.dateFrom || f.dateTo || f.camera
  if (!anyFilter && !f.hasSearched) return results
  let list = results
  if (f.tags && f.tags.length) {
    const tagsOf = f.getTags || (() => [])
    list = list.filter((it) => tagsOf(it.path).some((x) => f.tags.includes(x)))
  }
  if (f.minSimilarity > 0) list = list.filter((it) => (it.similarity || 0) >= f.minSimilarity / 100)
  if (f.dateFrom) list = list.filter((it) => (it.datetime || '') >= f.dateFrom)
  if (f.dateTo) list = list.filter((it) => (it.datetime || '') <= `${f.dateTo}\u9999`)
  if (f.camera) list = list.filter((it) => it.camera === f.camera)
  if (f.hasSearched) {
    // Ascending means what it means for the listing the back end sorts: lowest, oldest,
    // smallest, A to Z first; the one direction flag serves both.
    const dir = f.ascending ? 1 : -1
    const cmp = {
      similarity: (a, b) => (a.similarity || 0) - (b.similarity || 0),
      date: (a, b) => String(a.datetime || '').localeCompare(String(b.datetime || '')),
      name: (a, b) => fileName(a.path).localeCompare(fileName(b.path)),
      dimensions: (a, b) => (a.width || 0) * (a.height || 0) - (b.width || 0) * (b.height || 0),
    }[f.sortField]
    if (cmp) list = [...list].sort((a, b) => dir * cmp(a, b))
  }
  return list
}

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
  const searchMode = opts.searchMode || ref('auto')
  const pageSize = opts.pageSize || (() => computePageSize())
  const onLoaded = opts.onLoaded || (() => {})
  // The default listing starts at the top and preloads its first thumbnails.
  const onListed = opts.onListed || ((items) => onLoaded(items, null))
  const libraryCount = opts.libraryCount || (() => 1)
  const timeoutMs = opts.timeoutMs ?? 60000

  const query = ref('')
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
  const sourceFilter = ref('all')
  const sortField = ref('similarity')
  const sortAsc = ref(false)
  const filters = ref({ tags: [], minSimilarity: 0, dateFrom: '', dateTo: '', camera: '', location: '', minRating: 0, color: '' })
  let queryLocation = ''
  let token = 0
  let pageLoading = false

  function filterConditions() {
    return buildFilterConditions(filters.value)
  }

  async function runTextSearch({ soft = false, keepFilters = false } = {}) {
    const text = query.value.trim()
    if (!text) return
    resultMode.value = 'text'
    const my = ++token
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
      const parsed = parseSearchQuery(text)
      if (!keepFilters) {
        if (parsed.festivalRange) {
          f.dateFrom = parsed.festivalRange.start
          f.dateTo = parsed.festivalRange.end
        } else if (parsed.year) {
          if (parsed.month && parsed.day) f.dateFrom = f.dateTo = `${parsed.year}-${parsed.month}-${parsed.day}`
          else {
            f.dateFrom = `${parsed.year}-${parsed.month || '01'}`
            f.dateTo = `${parsed.year}-${parsed.month || '12'}`
          }
        }
        if (parsed.location) {
          f.location = parsed.location
          queryLocation = parsed.location
        } else if (queryLocation && f.location === queryLocation) {
          f.location = ''
          queryLocation = ''
        }
      }
      filters.value = f
      const keyword = parsed.keyword
      const conditions = filterConditions()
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
        if (failure) showToast(errorText(failure) || t('app.searchTimeout'), 'error')
        if (textHits) {
          textHits.then((hits) => {
            if (!live() || !Array.isArray(hits)) return
            const known = new Set([...merged.map((r) => r.path), ...results.value.map((r) => r.path)])
            const extra = []
            for (const h of hits) {
              if (!h?.path || known.has(h.path)) continue
              known.add(h.path)
              extra.push({ path: h.path, similarity: 0, ocrText: h.matchedText || '', source: 'text' })
            }
            if (extra.length === 0) return
            merged = [...merged, ...extra]
            results.value = [...results.value, ...extra]
            totalResults.value += extra.length
          })
        }
      } else {
        filters.value = { ...filters.value, minSimilarity: 0 }
        const hits = (await cmd.searchByText(text)) || []
        if (!live()) return
        merged = hits.map((h) => ({ path: h.path, similarity: 0, ocrText: h.matchedText || '', source: 'text' }))
        results.value = merged
        searchId.value = 0
        totalResults.value = merged.length
        hasMore.value = false
      }
      lastSearchTime.value = Math.round(Date.now() - started)
    } catch (e) {
      if (!live()) return
      errorMsg.value = (e && e.message) || errorText(e) || t('app.searchFailed')
      showToast(errorMsg.value, 'error')
      results.value = []
    } finally {
      if (live()) {
        loading.value = false
        softLoading.value = false
        onLoaded(results.value, text)
      }
    }
  }

  async function loadNextPage() {
    if (pageLoading || !hasMore.value || !searchId.value) return
    pageLoading = true
    const my = token
    try {
      const page = await cmd.searchNextPage(searchId.value, nextPage.value)
      if (my !== token) return
      const items = (page?.results || []).map((r) => ({ ...normalizeResult(r), ...(resultMode.value === 'text' ? { source: 'semantic' } : {}) }))
      results.value = [...results.value, ...items]
      merged = [...merged, ...items]
      hasMore.value = !!page?.hasMore
      nextPage.value += 1
      onLoaded(items, null)
    } catch (e) {
      console.warn('加载更多失败:', e)
    } finally {
      pageLoading = false
    }
  }

  /** Replaces the list with a browse listing (the default listing of the main view). */
  function setListing(items, { total = items.length, more = false, id = 0 } = {}) {
    token++
    resultMode.value = 'browse'
    results.value = items.map(normalizeResult)
    merged = results.value
    totalResults.value = total
    hasMore.value = more
    searchId.value = id
    nextPage.value = 1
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
    if (!(libraryCount() > 0)) return
    filters.value = { ...filters.value, minSimilarity: 0 }
    const my = token
    try {
      const page = await cmd.getRecentPhotos({
        limit: 2000,
        offset: 0,
        sort: listingSort(sortField.value),
        dir: sortAsc.value ? 'asc' : 'desc',
        pageSize: pageSize(),
      })
      if (my !== token || hasSearched.value) return
      const items = Array.isArray(page?.results) ? page.results : []
      setListing(items, { total: page?.totalMatches ?? items.length, more: !!page?.hasMore, id: page?.searchId || 0 })
      query.value = ''
      if (results.value.length) onListed(results.value, { keepPlace })
    } catch (e) {
      console.warn('[App] loadDefaultPhotos failed:', e)
    }
  }

  /**
   * The photos of one year, month or day (texts "2024", "05", "09"), newest first, paged by
   * `search_next_page` like the other listings; a later search or listing wins.
   */
  async function searchByDate(year, month, day) {
    const my = ++token
    loading.value = true
    errorMsg.value = ''
    try {
      const page = await cmd.searchByDate({ year, month: month || undefined, day: day || undefined, pageSize: pageSize() })
      if (my !== token) return
      hasSearched.value = true
      setListing(page?.results || [], { total: page?.total ?? 0, more: !!page?.hasMore, id: page?.searchId ?? 0 })
      onListed(results.value)
    } catch (e) {
      if (my !== token) return
      loading.value = false
      errorMsg.value = String(e?.message || e)
      showToast(errorMsg.value, 'error')
    }
  }

  /** The look-alikes of a pasted image (its base64 text), best first, paged like any search. */
  async function searchByImage(data) {
    const my = ++token
    loading.value = true
    errorMsg.value = ''
    try {
      const page = await cmd.searchSimilarFromBase64({ data, topK: 10000, pageSize: pageSize() })
      if (my !== token) return
      hasSearched.value = true
      setListing(page?.results || [], { total: page?.total ?? 0, more: !!page?.hasMore, id: page?.searchId ?? 0 })
      resultMode.value = 'similar'
      onListed(results.value)
    } catch (e) {
      if (my !== token) return
      loading.value = false
      errorMsg.value = String(e?.message || e)
      showToast(errorMsg.value, 'error')
    }
  }

  // Colours are computed on demand: while a colour filter is in use, batches of 2000 run until
  // none remain (a batch that makes no progress answers 0 remaining, so the loop always ends).
  let colourBackfill = null
  function backfillColours() {
    if (colourBackfill) return colourBackfill
    colourBackfill = (async () => {
      try {
        for (;;) {
          const progress = await cmd.backfillColors(2000)
          if (!(progress?.remaining > 0)) return progress
        }
      } catch (e) {
        console.warn('主色回填失败:', e)
        return null
      } finally {
        colourBackfill = null
      }
    })()
    return colourBackfill
  }

  /** True while the list is the default listing (nothing searched, listed or filtered). */
  function showingDefaultListing() {
    return !hasSearched.value && resultMode.value === 'browse' && buildFilterConditions(filters.value).length === 0
  }

  function cancel() {
    token++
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
    searchByImage,
    backfillColours,
    loadDefaultPhotos,
    showingDefaultListing,
    cancel,
  }
}

/** Whether typing this query may start an automatic search. */
export function autoSearchLongEnough(q) {
  const s = q.trim()
  if (!s) return false
  return /^[\x20-\x7e]*$/.test(s) ? s.length >= 3 : s.length >= 1
}
