// @vitest-environment node
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { computePageSize } from '../src/lib/pageSize.js'
import { SEARCH_TIMEOUT_MS } from '../src/stores/textSearch.js'
import { narrowAndSort, buildFilterConditions } from '../src/lib/filterConditions.js'
import { normalizeResult, joinedTotal, prefsTotal } from '../src/lib/searchResults.js'
import { smartAlbumLine } from '../src/lib/backendText.js'
import { useResultListStore } from '../src/stores/resultList.js'
import { useSearchFiltersStore } from '../src/stores/searchFilters.js'
import { useAppStore } from '../src/stores/app.js'
import { autoSearchLongEnough } from '../src/lib/searchQuery.js'
import { setKnownPlaces } from '../src/composables/queryParser.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { flush, searchStores } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))

// The result list under the search store, for what its door does not pass on.
const resultList = () => useResultListStore()

describe('page size', () => {
  it.each([
    [{ width: 1920, height: 1080, cell: 160 }, 100],
    [{ width: 2560, height: 1440, cell: 110 }, 260],
    [{ width: 3840, height: 2160, cell: 110 }, 600],
    [{ width: 320, height: 200, cell: 240 }, 100],
    [{ width: 1000, height: 800, cell: 110, sidebarHidden: true }, 100],
  ])('%j gives %s', (opts, want) => expect(computePageSize(opts)).toBe(want))
})

describe('auto-search length', () => {
  it.each([
    ['ab', false],
    ['abc', true],
    ['猫', true],
    ['  ', false],
  ])('%s', (q, want) => expect(autoSearchLongEnough(q)).toBe(want))
})

describe('text search', () => {
  const setup = (handlers) => searchStores(handlers)

  it('puts the recognised-text hits first, in their order and once each, then the semantic results without them', async () => {
    let releaseSemantic
    const { search } = setup({
      search: () => new Promise((r) => (releaseSemantic = r)),
      search_by_text: () => [
        { path: '/p/2.jpg', matchedText: 'x' },
        { path: '/p/9.jpg', matchedText: '发票' },
      ],
    })
    search.query = 'red car'
    const run = search.runSearch()
    await flush()
    // The text answer is in; it waits for the semantic one.
    expect(search.results).toEqual([])
    releaseSemantic({ results: [{ path: '/p/1.jpg', similarity: 0.3 }, { path: '/p/2.jpg', similarity: 0.2 }], searchId: 4, hasMore: true, totalMatches: 40 })
    await run
    await flush()
    expect(search.results.map((r) => [r.path, r.source])).toEqual([
      ['/p/2.jpg', 'text'],
      ['/p/9.jpg', 'text'],
      ['/p/1.jpg', 'semantic'],
    ])
    // The shown order (relevance, highest first) keeps them ahead of any likeness of meaning.
    expect(search.displayResults.map((r) => r.path)).toEqual(['/p/2.jpg', '/p/9.jpg', '/p/1.jpg'])
    expect(search.results[0]).toMatchObject({ similarity: 0.2, ocrText: 'x' })
    expect(search.results[1].ocrText).toBe('发票')
    expect(search.totalResults).toBe(41)
    expect(resultList().searchId).toBe(4)
    expect(search.sourceCounts).toEqual({ all: 3, semantic: 1, text: 2 })
  })

  it('a later page of the semantic search leaves out the text hits already leading the list', async () => {
    const { be, search } = setup({
      search: () => ({ results: [{ path: '/p/1.jpg', similarity: 0.9 }], searchId: 4, hasMore: true, totalMatches: 3 }),
      search_by_text: () => [{ path: '/p/3.jpg', matchedText: 'INVOICE' }],
      search_next_page: () => ({ results: [{ path: '/p/3.jpg', similarity: 0.1 }, { path: '/p/2.jpg', similarity: 0.5 }], hasMore: false }),
    })
    search.query = 'INVOICE'
    await search.runSearch()
    await flush()
    await search.loadNextPage()
    expect(search.displayResults.map((r) => [r.path, r.source])).toEqual([
      ['/p/3.jpg', 'text'],
      ['/p/1.jpg', 'semantic'],
      ['/p/2.jpg', 'semantic'],
    ])
    expect(be.calls.filter((c) => c.name === 'search_next_page')).toHaveLength(1)
  })

  it('a failing semantic half shows its text and still takes the text hits', async () => {
    const { search, toasts } = setup({
      search: () => {
        throw '模型未就绪'
      },
      search_by_text: () => [{ path: '/p/3.jpg', matchedText: 'a' }],
    })
    search.query = 'invoice'
    await search.runSearch()
    await flush()
    expect(toasts()).toEqual([['模型未就绪', 'error']])
    expect(search.results.map((r) => r.path)).toEqual(['/p/3.jpg'])
  })

  it.each([
    [true, [['搜索结果不完整：正在用新的 AI 模型重新分析照片', 'info']]],
    [false, []],
  ])('an answer marked incomplete (%s) while a new model remakes the vectors says so', async (incomplete, want) => {
    const { search, toasts } = setup({
      search: () => ({ results: [{ path: '/p/1.jpg', similarity: 0.4 }], searchId: 2, hasMore: false, totalMatches: 1, incomplete }),
      search_by_text: () => [],
    })
    search.query = 'sunset'
    await search.runSearch()
    await flush()
    expect(toasts()).toEqual(want)
    expect(search.results.map((r) => r.path)).toEqual(['/p/1.jpg'])
  })

  it('a newer search drops the older answers', async () => {
    const releases = []
    const { search } = setup({
      search: (a) => new Promise((r) => releases.push(() => r({ results: [{ path: `/${a.keyword}.jpg` }] }))),
      search_by_text: () => [],
    })
    search.query = 'first'
    const a = search.runSearch()
    await flush()
    search.query = 'second'
    const b = search.runSearch()
    await flush()
    releases[1]()
    releases[0]()
    await Promise.all([a, b])
    await flush()
    expect(search.results.map((r) => r.path)).toEqual(['/second.jpg'])
  })

  it('a year in the query sends the search to composite_search with a date range', async () => {
    const { search, be } = setup({ composite_search: () => ({ results: [{ path: '/y.jpg', datetime: '2023-12-31 20:00:00' }], totalMatches: 1, searchId: 2 }) })
    search.query = '2023 烟花'
    await search.runSearch()
    const call = be.calls.find((c) => c.name === 'composite_search')
    expect(call.args).toMatchObject({ query: { semantic: '烟花', filters: [{ type: 'date_range', start: '2023-01', end: '2023-12' }] }, topK: 10000, pageSize: 100 })
    // The words beside the date keep their text search, within the date.
    expect(be.calls.filter((c) => c.name === 'search_by_text').map((c) => c.args)).toEqual([{ keyword: '烟花' }])
    // The client bound includes the whole last month.
    expect(search.displayResults.map((r) => r.path)).toEqual(['/y.jpg'])
  })

  it.each([
    ['a receipt number in a photo\'s text is searched as text', [{ path: '/r.jpg', matchedText: 'No. 20231108' }], 'search', null],
    ['a day nothing in the text holds filters by that day', [], 'composite_search', { type: 'date_range', start: '2023-11-08', end: '2023-11-08' }],
  ])('eight digits that spell a day: %s', async (_, hits, sentTo, range) => {
    const { be, search } = setup({
      search: () => ({ results: [], searchId: 1, hasMore: false, totalMatches: 0 }),
      composite_search: () => ({ results: [], searchId: 1, hasMore: false, totalMatches: 0 }),
      search_by_text: () => hits,
    })
    search.query = '20231108'
    await search.runSearch()
    await flush()
    const names = be.calls.map((c) => c.name)
    expect(names).toContain(sentTo)
    expect(names).not.toContain(sentTo === 'search' ? 'composite_search' : 'search')
    if (range) expect(be.calls.find((c) => c.name === 'composite_search').args.query.filters).toEqual([range])
    else expect([search.filters.dateFrom, search.filters.dateTo]).toEqual(['', ''])
    if (hits.length) expect(search.results.map((r) => [r.path, r.source])).toEqual([['/r.jpg', 'text']])
  })

  it('a festival in the query filters by its days', async () => {
    const { search, be } = setup({ composite_search: () => ({ results: [], totalMatches: 0, searchId: 3 }) })
    search.query = '2024年春节的照片'
    await search.runSearch()
    const call = be.calls.find((c) => c.name === 'composite_search')
    expect(call.args.query).toEqual({ semantic: '照片', filters: [{ type: 'date_range', start: '2024-02-09', end: '2024-02-15' }] })
    expect(search.filters).toMatchObject({ dateFrom: '2024-02-09', dateTo: '2024-02-15' })
  })

  it('a place the previous query set is dropped by the next; one the user chose stays', async () => {
    setKnownPlaces(['杭州市'])
    const { search, be } = setup({ composite_search: () => ({ results: [] }), search: () => ({ results: [] }), search_by_text: () => [] })
    search.query = '杭州 猫'
    await search.runSearch()
    expect(be.calls.at(-1).args.query.filters).toEqual([{ type: 'location', keyword: '杭州' }])
    search.query = '狗狗'
    await search.runSearch()
    expect(search.filters.location).toBe('')
    expect(be.calls.some((c) => c.name === 'search' && c.args.keyword === '狗狗')).toBe(true)
    search.filters = { ...search.filters, location: '杭州' }
    search.query = '猫咪'
    await search.runSearch()
    expect(search.filters.location).toBe('杭州')
    setKnownPlaces([])
  })

  it.each([
    [true, true, 'with the model the answer runs from the best match'],
    [false, false, 'without it the back end matched names and text: nothing is ranked'],
  ])('model ready %s: a search is ranked %s (%s)', async (ready, ranked) => {
    const { search } = setup({ search: () => ({ results: [{ path: '/a.jpg', similarity: 1 }], totalMatches: 1, searchId: 2 }), search_by_text: () => [], composite_search: () => ({ results: [{ path: '/b.jpg', similarity: 1 }], totalMatches: 1, searchId: 3 }) })
    useAppStore().aiReady = ready
    search.query = 'menu'
    await search.runSearch()
    expect(search.ranked).toBe(ranked)
    search.query = '2023 menu'
    await search.runSearch()
    expect([search.results.length, search.ranked]).toEqual([1, ranked])
  })

  it('times out with the catalogue text and empties the list', async () => {
    vi.useFakeTimers()
    const { search, toasts } = searchStores({ search: () => new Promise(() => {}), search_by_text: () => [] })
    search.query = 'slow one'
    const run = search.runSearch()
    await vi.advanceTimersByTimeAsync(SEARCH_TIMEOUT_MS)
    await run
    vi.useRealTimers()
    expect(toasts()).toEqual([['搜索超时（模型加载中...）', 'error']])
    expect(search.results).toEqual([])
    expect(search.loading).toBe(false)
  })

  it('pages in further results, and ignores a failing page', async () => {
    let page = 0
    const { search } = setup({
      search: () => ({ results: [{ path: '/1.jpg' }], searchId: 9, hasMore: true, totalMatches: 3 }),
      search_by_text: () => [],
      search_next_page: (a) => {
        page++
        if (page === 2) throw 'gone'
        return { results: [{ path: `/p${a.page}.jpg` }], hasMore: true }
      },
    })
    search.query = 'sea view'
    await search.runSearch()
    await search.loadNextPage()
    await search.loadNextPage()
    expect(search.results.map((r) => r.path)).toEqual(['/1.jpg', '/p1.jpg'])
    expect(resultList().nextPage).toBe(2)
  })
})

describe('every path of the result', () => {
  // Select-all reaches past the loaded pages: the walk pages the list in to its end, and stops
  // at a page that adds nothing rather than asking for ever.
  it.each([
    ['to the last page', 3, false, ['/1.jpg', '/p1.jpg', '/p2.jpg', '/p3.jpg']],
    ['until a page adds nothing', 1, true, ['/1.jpg', '/p1.jpg']],
  ])('pages in %s', async (_name, last, stuck, want) => {
    const { be, search } = searchStores({
      search: () => ({ results: [{ path: '/1.jpg' }], searchId: 9, hasMore: true, totalMatches: 4 }),
      search_by_text: () => [],
      search_next_page: ({ page }) => ({ results: stuck && page > last ? [] : [{ path: `/p${page}.jpg` }], hasMore: stuck || page < last }),
    })
    search.query = 'sea view'
    await search.runSearch()
    expect(await search.allResultPaths()).toEqual(want)
    expect(be.calls.filter((c) => c.name === 'search_next_page').length).toBe(stuck ? last + 1 : last)
  })
})

describe('paging after a new search', () => {
  // The previous search's page request is still out (a slow back end) when the user searches
  // again: its late answer is dropped, and it must not hold off the new search's pages.
  it('a page request of the replaced search does not block the new one\'s paging', async () => {
    const held = []
    const { be, search } = searchStores({
      search: ({ keyword }) => ({ results: [{ path: `/${keyword}/0.jpg` }], searchId: keyword === 'sea' ? 1 : 2, hasMore: true, totalMatches: 9 }),
      search_by_text: () => [],
      search_next_page: ({ searchId, page }) => (searchId === 1 ? new Promise((r) => held.push(r)) : { results: [{ path: `/cat/${page}.jpg` }], hasMore: true }),
    })
    search.query = 'sea'
    await search.runSearch()
    const stalePage = search.loadNextPage()
    await flush()
    search.query = 'cat'
    await search.runSearch()
    await search.loadNextPage()
    expect(be.calls.filter((c) => c.name === 'search_next_page').map((c) => c.args)).toEqual([{ searchId: 1, page: 1 }, { searchId: 2, page: 1 }])
    held.splice(0).forEach((r) => r({ results: [{ path: '/sea/1.jpg' }], hasMore: true }))
    await stalePage
    expect(search.results.map((r) => r.path)).toEqual(['/cat/0.jpg', '/cat/1.jpg'])
    await search.loadNextPage()
    expect(be.calls.at(-1).args).toEqual({ searchId: 2, page: 2 })
  })
})

describe('narrowing and sorting', () => {
  const items = [
    { path: '/b/z.jpg', similarity: 0.2, datetime: '2023-05-02 10:00:00', width: 10, height: 10, camera: 'X' },
    { path: '/a/a.jpg', similarity: 0.5, datetime: '2024-01-01 10:00:00', width: 100, height: 100, camera: 'Y' },
    { path: '/c/m.jpg', similarity: 0.3, datetime: '2023-12-31 23:59:59', width: 50, height: 50, camera: 'X' },
  ]
  const order = (f) => narrowAndSort(items, { hasSearched: true, sortField: 'similarity', ascending: false, ...f }).map((r) => r.path)
  it.each([
    [{}, ['/a/a.jpg', '/c/m.jpg', '/b/z.jpg']],
    [{ ascending: true }, ['/b/z.jpg', '/c/m.jpg', '/a/a.jpg']],
    [{ sortField: 'date' }, ['/a/a.jpg', '/c/m.jpg', '/b/z.jpg']],
    [{ sortField: 'date', ascending: true }, ['/b/z.jpg', '/c/m.jpg', '/a/a.jpg']],
    [{ sortField: 'name', ascending: true }, ['/a/a.jpg', '/c/m.jpg', '/b/z.jpg']],
    [{ sortField: 'name' }, ['/b/z.jpg', '/c/m.jpg', '/a/a.jpg']],
    [{ sortField: 'dimensions' }, ['/a/a.jpg', '/c/m.jpg', '/b/z.jpg']],
    [{ sortField: 'dimensions', ascending: true }, ['/b/z.jpg', '/c/m.jpg', '/a/a.jpg']],
    [{ dateFrom: '2023', dateTo: '2023-12' }, ['/c/m.jpg', '/b/z.jpg']],
    [{ camera: 'X', minSimilarity: 25 }, ['/c/m.jpg']],
  ])('%j', (f, want) => expect(order(f)).toEqual(want))

  it('a recognised-text hit outranks every similarity, and the text answer\'s order stands', () => {
    const mixed = [{ path: '/s.jpg', similarity: 0.9, source: 'semantic' }, { path: '/t1.jpg', similarity: 0, source: 'text' }, { path: '/t2.jpg', similarity: 0.95, source: 'text' }]
    expect(narrowAndSort(mixed, { hasSearched: true, sortField: 'similarity', ascending: false }).map((r) => r.path)).toEqual(['/t1.jpg', '/t2.jpg', '/s.jpg'])
  })

  it('the name sort orders by the file\'s name, then its folder', () => {
    const same = [{ path: '/wall/shot.jpg' }, { path: '/big/shot.jpg' }, { path: '/big/Aqua.jpg' }, { path: '/art/shot.jpg' }]
    expect(narrowAndSort(same, { hasSearched: true, sortField: 'name', ascending: true }).map((r) => r.path)).toEqual(['/big/Aqua.jpg', '/art/shot.jpg', '/big/shot.jpg', '/wall/shot.jpg'])
  })

  it('a browse listing without filters stays as loaded', () => {
    expect(narrowAndSort(items, { hasSearched: false })).toBe(items)
  })

  it('normalises records, keeping only present fields', () => {
    expect(normalizeResult({ path: '/a', similarity: null, location_district: '西湖区', extra: 1 })).toEqual({ path: '/a', locationDistrict: '西湖区' })
  })
})

describe('filter conditions', () => {
  const none = { dateFrom: '', dateTo: '', camera: '', location: '', minRating: 0, color: '' }
  it.each([
    [{}, [], 'nothing set'],
    [{ dateFrom: '2023-01' }, [], 'one date bound narrows on the client only'],
    [{ dateFrom: '2023-01', dateTo: '2023-02-03' }, [{ type: 'date_range', start: '2023-01', end: '2023-02-03' }], 'both bounds'],
    [{ camera: '  Canon EOS R5 ' }, [{ type: 'camera', model: 'Canon EOS R5' }], 'trimmed camera'],
    [{ location: '   ' }, [], 'blank place'],
    [{ location: ' 杭州 ', minRating: 4 }, [{ type: 'location', keyword: '杭州' }, { type: 'rating_min', value: 4 }], 'place and rating, in order'],
    [{ color: '#FF8000' }, [{ type: 'color', r: 255, g: 128, b: 0, tolerance: 100 }], 'hex with #'],
    [{ color: '1a2b3c' }, [{ type: 'color', r: 26, g: 43, b: 60, tolerance: 100 }], 'hex without #'],
    [{ color: '#95a5a6' }, [{ type: 'color', r: 149, g: 165, b: 166, tolerance: 55 }], 'the Gray swatch: lightness alone, a narrower reach'],
    [{ color: '#2C3E50' }, [{ type: 'color', r: 44, g: 62, b: 80, tolerance: 55 }], 'the Black swatch, in capitals'],
    [{ color: '#3498db' }, [{ type: 'color', r: 52, g: 152, b: 219, tolerance: 100 }], 'the Blue swatch'],
    [{ color: 'red' }, [], 'not a hex colour'],
  ])('%j gives %j (%s)', (f, want) => expect(buildFilterConditions({ ...none, ...f })).toEqual(want))
})

describe('default listing', () => {
  const setup = (handlers, opts = {}) => searchStores(handlers, opts)
  const page = { results: [{ path: '/n/1.jpg', similarity: 1, datetime: '2024-01-02 03:04:05', location_district: null }], hasMore: true, searchId: 7, total: 2000, totalMatches: 2000, capped: false }

  it.each([
    ['similarity', false, 'datetime', 'desc'],
    ['date', true, 'datetime', 'asc'],
    ['name', false, 'name', 'desc'], // the file's name, then its folder
    ['dimensions', true, 'dimensions', 'asc'],
    ['rating', false, 'rating', 'desc'],
    ['mystery', false, 'datetime', 'desc'],
  ])('sort %s ascending=%s asks for %s %s', async (field, asc, sort, dir) => {
    const { search, be } = setup({ get_recent_photos: () => page })
    search.sortField = field
    search.sortAsc = asc
    await search.loadDefaultPhotos()
    expect(be.calls.at(-1)).toEqual({ name: 'get_recent_photos', args: { limit: 2000, offset: 0, sort, dir, pageSize: 100 } })
  })

  it('replaces the list, pages on through search_next_page and empties the query', async () => {
    const { search, be, listed } = setup({ get_recent_photos: () => page, search_next_page: () => ({ results: [{ path: '/n/2.jpg' }], hasMore: false }) })
    search.query = 'left over'
    search.filters = { ...search.filters, minSimilarity: 40 }
    await search.loadDefaultPhotos()
    expect(search.results).toEqual([{ path: '/n/1.jpg', similarity: 1, datetime: '2024-01-02 03:04:05' }])
    expect([search.totalResults, search.hasMore, resultList().searchId, resultList().nextPage]).toEqual([2000, true, 7, 1])
    expect([search.query, search.filters.minSimilarity, resultList().resultMode, search.hasSearched]).toEqual(['', 0, 'browse', false])
    expect(listed).toEqual([1])
    await search.loadNextPage()
    expect(be.calls.at(-1)).toEqual({ name: 'search_next_page', args: { searchId: 7, page: 1 } })
    expect(search.results.map((r) => r.path)).toEqual(['/n/1.jpg', '/n/2.jpg'])
  })

  it('an empty library asks nothing', async () => {
    const { search, be } = setup({ get_recent_photos: () => page }, { libraryCount: 0 })
    await search.loadDefaultPhotos()
    expect(be.calls).toEqual([])
  })

  it('a failure leaves the list, and a search started meanwhile keeps its own', async () => {
    const { search } = setup({ get_recent_photos: () => Promise.reject('只读元数据库未就绪（等待 30s 超时）') })
    search.setListing([{ path: '/old.jpg' }])
    await search.loadDefaultPhotos()
    expect(search.results.map((r) => r.path)).toEqual(['/old.jpg'])

    let release
    const slow = setup({ get_recent_photos: () => new Promise((r) => (release = r)), search: () => ({ results: [{ path: '/hit.jpg' }] }), search_by_text: () => [] })
    const listing = slow.search.loadDefaultPhotos()
    await flush()
    slow.search.query = 'beach'
    await slow.search.runSearch()
    release(page)
    await listing
    expect(slow.search.results.map((r) => r.path)).toEqual(['/hit.jpg'])
    expect(slow.search.query).toBe('beach')
  })
})

describe('default listing requests', () => {
  it('a burst of triggers makes one request and one follow-up', async () => {
    const releases = []
    const { be, search } = searchStores({ get_recent_photos: () => new Promise((r) => releases.push(r)) })
    const a = search.loadDefaultPhotos()
    search.loadDefaultPhotos()
    search.loadDefaultPhotos()
    await flush()
    expect(be.calls.filter((c) => c.name === 'get_recent_photos')).toHaveLength(1)
    releases[0]({ results: [{ path: '/a.jpg' }], totalMatches: 1 })
    await flush()
    expect(be.calls.filter((c) => c.name === 'get_recent_photos')).toHaveLength(2)
    releases[1]({ results: [{ path: '/a.jpg' }, { path: '/b.jpg' }], totalMatches: 2 })
    await a
    await flush()
    expect(search.results.map((r) => r.path)).toEqual(['/a.jpg', '/b.jpg'])
  })
})

describe('filter re-query', () => {
  const page = (paths, id = 3) => ({ results: paths.map((p) => ({ path: p, similarity: 1 })), hasMore: false, searchId: id, total: paths.length, totalMatches: paths.length, capped: false })
  function setup(handlers = {}) {
    vi.useFakeTimers()
    const stores = searchStores({
      get_recent_photos: () => page(['/all.jpg']),
      composite_search: () => page(['/hit.jpg']),
      backfill_colors: () => ({ processed: 0, total: 5, remaining: 0 }),
      ...handlers,
    })
    return { ...stores, sent: (name = 'composite_search') => stores.sent(name) }
  }
  afterEach(() => vi.useRealTimers())

  // A click (a chip, a star, a swatch, a place) is no typing: its request leaves at once, and
  // of two clicks in a row the later answer stands whatever order they come back in.
  it.each([
    ['a camera', { camera: 'X100' }, [{ type: 'camera', model: 'X100' }]],
    ['a rating', { minRating: 4 }, [{ type: 'rating_min', value: 4 }]],
    ['a colour', { color: '#3498db' }, [{ type: 'color', r: 52, g: 152, b: 219, tolerance: 100 }]],
    ['a year', { dateFrom: '2023-01-01', dateTo: '2023-12-31' }, [{ type: 'date_range', start: '2023-01-01', end: '2023-12-31' }]],
  ])('a click on %s asks at once', async (_, patch, filters) => {
    const { search, sent } = setup()
    search.updateFilters(patch)
    expect(sent().map((c) => c.args.query)).toEqual([{ semantic: null, filters }])
    expect(resultList().querying).toBe(true)
    await vi.advanceTimersByTimeAsync(0)
    expect([resultList().querying, search.results.map((r) => r.path)]).toEqual([false, ['/hit.jpg']])
  })

  it('two clicks in a row ask twice at once; the later answer stands when the earlier lands last', async () => {
    const held = []
    const { search, sent } = setup({ composite_search: ({ query }) => new Promise((r) => held.push(() => r(page([`/${query.filters[0].model}.jpg`])))) })
    search.updateFilters({ camera: 'X100' })
    search.updateFilters({ camera: 'Z6' })
    expect(sent().map((c) => c.args.query.filters[0].model)).toEqual(['X100', 'Z6'])
    held[1]()
    await vi.advanceTimersByTimeAsync(0)
    held[0]()
    await vi.advanceTimersByTimeAsync(0)
    expect([search.results.map((r) => r.path), resultList().querying]).toEqual([['/Z6.jpg'], false])
  })

  it('typed input: two changes 200 ms apart make one re-query, 350 ms after the second', async () => {
    const { search, sent } = setup()
    search.updateFilters({ camera: 'X100' }, { typed: true })
    expect(resultList().querying).toBe(true)
    await vi.advanceTimersByTimeAsync(200)
    search.updateFilters({ minRating: 4 }, { typed: true })
    await vi.advanceTimersByTimeAsync(349)
    expect(sent()).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(sent().map((c) => c.args.query)).toEqual([{ semantic: null, filters: [{ type: 'camera', model: 'X100' }, { type: 'rating_min', value: 4 }] }])
    expect(sent()[0].args).toMatchObject({ topK: 10000, offset: 0, pageSize: 100 })
    expect(search.results.map((r) => r.path)).toEqual(['/hit.jpg'])
    expect([resultList().querying, search.hasSearched, resultList().resultMode]).toEqual([false, false, 'browse'])
  })

  it('typed back to the same filters (unchanged applied key) reloads nothing; tags never re-query', async () => {
    const { search, sent } = setup()
    search.updateFilters({ camera: 'X100' })
    await vi.advanceTimersByTimeAsync(0)
    search.updateFilters({ camera: '' }, { typed: true })
    search.updateFilters({ camera: 'X100' }, { typed: true })
    await vi.advanceTimersByTimeAsync(350)
    expect(sent()).toHaveLength(1)
    expect(resultList().querying).toBe(false)
    search.updateFilters({ tags: ['cat'], minSimilarity: 30 })
    await vi.advanceTimersByTimeAsync(1000)
    expect(sent()).toHaveLength(1)
  })

  it('removing the last condition goes back to the default listing', async () => {
    const { search, sent } = setup()
    search.updateFilters({ minRating: 2 })
    await vi.advanceTimersByTimeAsync(350)
    search.resetFilters()
    await vi.advanceTimersByTimeAsync(350)
    expect(sent('get_recent_photos')).toHaveLength(1)
    expect(search.results.map((r) => r.path)).toEqual(['/all.jpg'])
  })

  it('a failed composite browse shows its text and rolls the key back, so the same filters retry', async () => {
    let fail = true
    const { search, toasts, sent } = setup({ composite_search: () => (fail ? Promise.reject('数据库忙') : page(['/hit.jpg'])) })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    search.updateFilters({ camera: 'X100' })
    await vi.advanceTimersByTimeAsync(350)
    expect(toasts()).toEqual([['数据库忙', 'error']])
    expect(resultList().querying).toBe(false)
    fail = false
    await useSearchFiltersStore().requeryFilters()
    expect(sent()).toHaveLength(2)
    expect(search.results.map((r) => r.path)).toEqual(['/hit.jpg'])
    warn.mockRestore()
  })

  it('a slow answer for older filters leaves the newer request its skeleton', async () => {
    const releases = []
    const { search } = setup({ composite_search: () => new Promise((r) => releases.push(r)) })
    search.updateFilters({ camera: 'X100' })
    await vi.advanceTimersByTimeAsync(350)
    search.updateFilters({ camera: 'Z6' })
    releases[0](page(['/old.jpg']))
    await vi.advanceTimersByTimeAsync(0)
    expect(resultList().querying).toBe(true)
    await vi.advanceTimersByTimeAsync(350)
    releases[1](page(['/new.jpg']))
    await vi.advanceTimersByTimeAsync(0)
    expect(resultList().querying).toBe(false)
    expect(search.results.map((r) => r.path)).toEqual(['/new.jpg'])
  })

  it('with a calendar day selected, a camera filter browses that single day', async () => {
    const { search, sent } = setup({ search_by_date: () => page(['/day.jpg']) })
    await search.searchByDate('2024', '3', '9')
    expect(search.query).toBe('2024年3月9日')
    search.updateFilters({ camera: 'X100' })
    await vi.advanceTimersByTimeAsync(350)
    expect(sent()[0].args.query.filters).toEqual([{ type: 'date_range', start: '2024-03-09', end: '2024-03-09' }, { type: 'camera', model: 'X100' }])
    // A month covers day 01 to day 31 whatever its length.
    await search.searchByDate('2024', '02')
    search.updateFilters({ camera: 'Z6' })
    await vi.advanceTimersByTimeAsync(350)
    expect(sent()[1].args.query.filters[0]).toEqual({ type: 'date_range', start: '2024-02-01', end: '2024-02-31' })
    // The camera dropped again: the month is listed again by date.
    search.updateFilters({ camera: '' })
    await vi.advanceTimersByTimeAsync(350)
    expect(sent('search_by_date').at(-1).args).toEqual({ year: '2024', month: '02', day: null, limit: 10000, offset: 0, pageSize: 100 })
  })

  it('another date range ends the calendar selection at once', async () => {
    const { search } = setup({ search_by_date: () => page(['/day.jpg']) })
    await search.searchByDate('2024', '03')
    search.updateFilters({ dateFrom: '2023-01-01', dateTo: '2023-12-31' })
    // The list is the library within the range now, no longer the month.
    expect([resultList().listSource, search.query, search.hasSearched]).toEqual([{ kind: 'composite', conditions: [{ type: 'date_range', start: '2023-01-01', end: '2023-12-31' }] }, '', false])
  })

  it('a minimum rating on a similar-image list is dropped with a notice, and the list kept', async () => {
    const { search, toasts, sent } = setup({ search_similar_from_base64: () => page(['/like.jpg']) })
    await search.searchSimilarPasted('iVBOR=')
    search.updateFilters({ minRating: 3, camera: 'X100' })
    expect(resultList().querying).toBe(false)
    await vi.advanceTimersByTimeAsync(350)
    expect(toasts().at(-1)).toEqual(['相似结果不支持按该条件筛选，已忽略该条件', 'info'])
    expect([search.filters.minRating, search.filters.camera]).toEqual([0, 'X100'])
    expect(search.results.map((r) => r.path)).toEqual(['/like.jpg'])
    expect(sent()).toHaveLength(0)
  })

  it('a text search in view is searched again with the conditions', async () => {
    const { search, be } = setup({ search: () => page(['/sem.jpg']), search_by_text: () => [] })
    search.query = 'beach'
    await search.runSearch()
    search.updateFilters({ minRating: 5 })
    await vi.advanceTimersByTimeAsync(350)
    expect(be.calls.filter((c) => c.name === 'composite_search').map((c) => c.args.query)).toEqual([{ semantic: 'beach', filters: [{ type: 'rating_min', value: 5 }] }])
  })

  // The list is asked again, where the user is, when the pass may have coloured photos the
  // first answer did not know: after its first such round, and at its end when later rounds
  // coloured more.
  it.each([
    [[{ processed: 0, total: 5, remaining: 0 }], 1, [], 1, 'no photo could be coloured: nothing asked again'],
    [[{ processed: 5, total: 5, remaining: 0 }], 1, [], 2, 'the page\'s first pass may have coloured the last photos: asked again once'],
    [
      [{ processed: 2000, total: 5000, remaining: 3000 }, { processed: 4000, total: 5000, remaining: 1000 }, { processed: 5000, total: 5000, remaining: 0 }],
      3,
      [['照片主色已就绪', 'success']],
      3,
      'colours filled in over rounds: asked again after the first and at the end',
    ],
  ])('colour backfill: %j', async (answers, calls, notices, browses) => {
    let i = 0
    const { search, toasts, sent } = setup({ backfill_colors: () => answers[i++] })
    search.updateFilters({ color: '#e74c3c' })
    await vi.advanceTimersByTimeAsync(10)
    expect(sent('backfill_colors').map((c) => c.args)).toEqual(Array(calls).fill({ batchSize: 2000 }))
    expect(toasts()).toEqual(notices)
    expect(sent()).toHaveLength(browses)
    // Only the click's answer started the list over; the answers asked again kept the view's place.
    expect(search.freshList.seq).toBe(1)
  })

  it('a later colour pass of the page that colours nothing new asks nothing again', async () => {
    const { search, sent } = setup({ backfill_colors: () => ({ processed: 5, total: 5, remaining: 0 }) })
    search.updateFilters({ color: '#e74c3c' })
    await vi.advanceTimersByTimeAsync(10)
    const asked = sent().length
    search.updateFilters({ color: '#3498db' })
    await vi.advanceTimersByTimeAsync(10)
    expect([sent('backfill_colors').length, sent().length - asked]).toEqual([2, 1])
  })
})

describe('listings', () => {
  const setup = (handlers) => searchStores(handlers)
  it('a tag lists its photos as a client list, paged by its search', async () => {
    const { search, be } = setup({ get_photos_by_tag: () => ({ results: [{ path: '/t.jpg', similarity: 1 }], hasMore: true, searchId: 5, total: 9, totalMatches: 9 }) })
    search.drill = { kind: 'calendar', label: '2024年3月9日' }
    await search.showTagResults('猫')
    expect(be.calls[0]).toEqual({ name: 'get_photos_by_tag', args: { tag: '猫', pageSize: 100 } })
    expect([search.query, search.hasSearched, resultList().resultMode, search.totalResults, resultList().searchId, search.hasMore]).toEqual(['标签: 猫', true, 'client', 9, 5, true])
    expect(search.drill).toBe(null)
  })
  it('favourites come in the order returned; a failure shows its text and an empty list', async () => {
    const ok = setup({ get_photos_by_paths: () => [{ path: '/b.jpg' }, { path: '/a.jpg' }] })
    await ok.search.showFavoritesResults(['/a.jpg', '/b.jpg'])
    expect(ok.be.calls[0].args).toEqual({ paths: ['/a.jpg', '/b.jpg'] })
    expect(ok.search.results.map((r) => r.path)).toEqual(['/b.jpg', '/a.jpg'])
    expect([ok.search.query, ok.search.totalResults, ok.search.hasMore]).toEqual(['我的收藏', 2, false])
    const bad = setup({ get_photos_by_paths: () => Promise.reject('读取失败') })
    bad.search.setListing([{ path: '/x.jpg' }])
    await bad.search.showFavoritesResults(['/a.jpg'])
    expect(bad.toasts()).toEqual([['读取失败', 'error']])
    expect(bad.search.results).toEqual([])
    const none = setup({})
    await none.search.showFavoritesResults([])
    expect(none.be.calls).toEqual([])
  })
  it('on this day: none leaves the view as it was; some list newest first', async () => {
    const empty = setup({ get_on_this_day_photos: () => [] })
    empty.search.setListing([{ path: '/x.jpg' }])
    await empty.search.showOnThisDayResults()
    expect(empty.toasts()).toEqual([['往年今天没有照片', 'info']])
    expect([empty.search.results.length, empty.search.hasSearched]).toEqual([1, false])
    const some = setup({ get_on_this_day_photos: () => [{ path: '/2020.jpg' }, { path: '/2019.jpg' }] })
    await some.search.showOnThisDayResults()
    expect([some.search.query, some.search.sortField, some.search.sortAsc, resultList().resultMode]).toEqual(['往年今天', 'date', false, 'client'])
  })
  it('the box\'s own words follow a language switch, a text the user typed over them does not', async () => {
    const { search } = setup({ get_photos_by_paths: () => [{ path: '/a.jpg' }], get_photos_by_tag: () => ({ results: [] }) })
    await search.showFavoritesResults(['/a.jpg'])
    setLocale('en-US')
    await flush()
    expect(search.query).toBe('My favorites')
    await search.showTagResults('猫')
    setLocale('zh-TW')
    await flush()
    expect(search.query).toBe('標籤: 猫')
    search.query = 'harbour'
    setLocale('en-US')
    await flush()
    expect(search.query).toBe('harbour')
  })
  it('all photos drops every filter without a re-query of its own and lists the library', async () => {
    vi.useFakeTimers()
    const { search, be } = setup({ get_recent_photos: () => ({ results: [{ path: '/all.jpg' }], totalMatches: 1 }), get_photos_by_tag: () => ({ results: [] }) })
    await search.showTagResults('猫')
    search.filters = { ...search.filters, camera: 'X100', tags: ['猫'] }
    await search.showAllPhotos()
    await vi.advanceTimersByTimeAsync(1000)
    expect(be.calls.map((c) => c.name)).toEqual(['get_photos_by_tag', 'get_recent_photos'])
    expect([search.filters.camera, search.filters.tags, search.hasSearched, search.results.length]).toEqual(['', [], false, 1])
    vi.useRealTimers()
  })
  it('picked file-name matches become a finished text search in list order, with nothing more to page', async () => {
    const { search } = setup({})
    search.setListing([{ path: '/x.jpg' }], { total: 50, more: true, id: 3 })
    expect(search.showPathMatches([])).toBe(false)
    expect(search.showPathMatches(['/b.jpg', '/a.jpg'])).toBe(true)
    expect(search.results).toEqual([{ path: '/b.jpg', similarity: 1 }, { path: '/a.jpg', similarity: 1 }])
    expect([resultList().resultMode, search.hasSearched, search.totalResults, search.hasMore, resultList().searchId, resultList().nextPage]).toEqual(['text', true, 2, false, 0, 1])
  })
  it('a failed date listing empties the list without a message', async () => {
    const { search, toasts } = setup({ search_by_date: () => Promise.reject('bad') })
    search.setListing([{ path: '/x.jpg' }])
    await search.searchByDate('2024', '05', '01')
    expect([search.results, toasts(), search.loading]).toEqual([[], [], false])
  })
})

describe('the count of a search under the search preferences', () => {
  const base = { total: 300, passing: 100, loaded: 100, hasMore: true, belowLoaded: false, minSim: 0, cap: 0 }
  it.each([
    [{}, 300, 'no preference: the answer\'s total'],
    [{ minSim: 0.6, passing: 40 }, 40, 'a loaded row fell below the minimum: no later one passes'],
    [{ minSim: 0.6, passing: 40, belowLoaded: true }, 40, 'the same, told by the row itself'],
    [{ minSim: 0.6, passing: 100 }, 300, 'every loaded row passes and more are to come: the total stands'],
    [{ minSim: 0.6, passing: 40, loaded: 300, hasMore: false }, 40, 'every row in'],
    [{ cap: 50 }, 50, 'the cap bounds it'],
    [{ cap: 500 }, 300, 'a cap above the total changes nothing'],
    [{ minSim: 0.6, passing: 40, cap: 20 }, 20, 'both'],
  ])('%j counts %i (%s)', (over, want) => expect(prefsTotal({ ...base, ...over, belowLoaded: over.belowLoaded ?? (over.passing ?? 100) < (over.loaded ?? 100) })).toBe(want))

  it('the summary counts the photos the minimum similarity lets through', async () => {
    const rows = Array.from({ length: 10 }, (_, i) => ({ path: `/p/${i}.jpg`, similarity: 0.9 - i * 0.05 }))
    const { search } = searchStores({ search: () => ({ results: rows, searchId: 5, hasMore: true, totalMatches: 300 }), search_by_text: () => [] })
    search.query = 'cat'
    await search.runSearch()
    expect(search.shownTotal).toBe(300)
    search.setSearchPrefs(0.7, 0)
    expect([search.displayResults.length, search.shownTotal]).toEqual([5, 5])
    search.setSearchPrefs(0, 3)
    expect(search.shownTotal).toBe(3)
    search.setSearchPrefs(0, 0)
  })
})

describe('the count of a meaning search joined with its text hits', () => {
  it.each([
    [{ semanticTotal: 193, rows: 101, added: 1, hasMore: true, libraryCount: 193 }, 193, 'the meaning search spans the library: the hit is among it'],
    [{ semanticTotal: 40, rows: 42, added: 2, hasMore: true, libraryCount: 193 }, 42, 'hits beyond the meaning total add to it'],
    [{ semanticTotal: 40, rows: 12, added: 2, hasMore: false, libraryCount: 193 }, 12, 'every page in: the rows themselves'],
    [{ semanticTotal: 40, rows: 11, added: 1, hasMore: true, libraryCount: 0 }, 41, 'no library count known'],
  ])('%j counts %i (%s)', (args, want) => expect(joinedTotal(args)).toBe(want))

  it('a text hit outside the first page is counted once, and once more it comes in a later page', async () => {
    const rows = (from, n) => Array.from({ length: n }, (_, i) => ({ path: `/p/${from + i}.jpg`, similarity: 0.5 }))
    const { search } = searchStores(
      {
        search: () => ({ results: rows(0, 100), searchId: 5, hasMore: true, totalMatches: 193 }),
        search_by_text: () => [{ path: '/p/150.jpg', matchedText: '发票' }],
        search_next_page: () => ({ results: rows(100, 93), hasMore: false }),
      },
      { libraryCount: 193 },
    )
    search.query = '发票'
    await search.runSearch()
    await flush()
    expect([search.results.length, search.totalResults]).toEqual([101, 193])
    await search.loadNextPage()
    expect([search.results.length, search.totalResults]).toEqual([193, 193])
  })
})

describe('clearing the search', () => {
  const page = (paths) => ({ results: paths.map((path) => ({ path, similarity: 1 })), totalMatches: paths.length, searchId: 2, hasMore: false })
  const backend = {
    composite_search: () => page(['/fireworks.jpg']),
    get_recent_photos: () => page(['/a.jpg', '/b.jpg']),
    search: () => page(['/sea.jpg']),
    search_by_text: () => [],
  }
  it.each([
    ['×', (s) => s.clearSearch()],
    ['the box emptied by typing', (s) => ((s.query = ''), s.autoSearch())],
  ])('%s after a query with a date lists all photos without the date', async (_, clear) => {
    const { search, sent } = searchStores(backend)
    search.query = '2023 烟花'
    await search.runSearch()
    expect(search.filterChips.map((c) => c.kind)).toEqual(['date'])
    await clear(search)
    await flush()
    expect([search.query, search.hasSearched, search.filters.dateFrom, search.filters.dateTo, search.filterChips]).toEqual(['', false, '', '', []])
    expect(sent('get_recent_photos')).toHaveLength(1)
    expect(search.results.map((r) => r.path)).toEqual(['/a.jpg', '/b.jpg'])
  })
  it('a filter the user set stays: the library is listed under it', async () => {
    const { search, sent } = searchStores(backend)
    search.filters = { ...search.filters, camera: 'X100' }
    search.query = '2023 烟花'
    await search.runSearch()
    await search.clearSearch()
    await flush()
    expect(sent('composite_search').at(-1).args.query).toEqual({ semantic: null, filters: [{ type: 'camera', model: 'X100' }] })
    expect([search.filters.camera, search.filters.dateFrom, search.hasSearched]).toEqual(['X100', '', false])
  })
  it('nothing searched: Escape in an empty box asks nothing', async () => {
    const { search, be } = searchStores(backend)
    await search.loadDefaultPhotos()
    const asked = be.calls.length
    await search.clearSearch()
    expect(be.calls.length).toBe(asked)
  })
})

describe('the first colour pick', () => {
  afterEach(() => vi.useRealTimers())
  // A fresh library: no photo has its colour until the first round of the colour pass is in.
  it('asks for the colour at once beside the colour pass, and again once the pass coloured the photos', async () => {
    vi.useFakeTimers()
    let coloured = false
    const { search, sent } = searchStores({
      backfill_colors: () => new Promise((r) => setTimeout(() => r(((coloured = true), { processed: 12, total: 12, remaining: 0 })), 100)),
      composite_search: () => ({ results: coloured ? [{ path: '/red.jpg', similarity: 1 }] : [], totalMatches: coloured ? 1 : 0, searchId: 1, hasMore: false }),
    })
    search.updateFilters({ color: '#e74c3c' })
    // The request left with the click, not after the colour pass answered.
    expect([sent('composite_search').length, sent('backfill_colors').length]).toEqual([1, 1])
    await vi.advanceTimersByTimeAsync(0)
    expect([search.results, useResultListStore().querying]).toEqual([[], false])
    await vi.advanceTimersByTimeAsync(100)
    expect(sent('composite_search')).toHaveLength(2)
    expect(search.results.map((r) => r.path)).toEqual(['/red.jpg'])
  })
})

describe('the first colour pick on a library coloured already', () => {
  afterEach(() => vi.useRealTimers())
  // The pass's first answer of a page cannot tell "coloured already" from "this round coloured
  // the last": the list is asked again, but only once the click's own answer is in view.
  it('shows the click\'s answer, then asks again, never dropping the first for the second', async () => {
    vi.useFakeTimers()
    let n = 0
    const { search, sent } = searchStores({
      backfill_colors: () => ({ processed: 12, total: 12, remaining: 0 }),
      composite_search: () => new Promise((r) => setTimeout(() => r({ results: [{ path: `/red${++n}.jpg`, similarity: 1 }], totalMatches: 1, searchId: n, hasMore: false }), 100)),
    })
    search.updateFilters({ color: '#e74c3c' })
    await vi.advanceTimersByTimeAsync(50)
    expect(sent('composite_search')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(51)
    expect(search.results.map((r) => r.path)).toEqual(['/red1.jpg'])
    expect(sent('composite_search')).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(100)
    expect(search.results.map((r) => r.path)).toEqual(['/red2.jpg'])
    expect(search.freshList.seq).toBe(1)
  })
})

describe('the box over another screen and across a language switch', () => {
  it('a panel in the list\'s place empties the box; the list\'s words come back with it unless the user typed', async () => {
    const { search } = searchStores({ get_photos_by_tag: () => ({ results: [{ path: '/t.jpg' }], total: 1 }) })
    const list = useResultListStore()
    await search.showTagResults('杭州之旅')
    list.coverQuery(true)
    expect(search.query).toBe('')
    list.coverQuery(false)
    expect(search.query).toBe('标签: 杭州之旅')
    list.coverQuery(true)
    search.query = 'harbour'
    list.coverQuery(false)
    expect(search.query).toBe('harbour')
  })
  it('a smart album\'s preset name follows a language switch', async () => {
    const { search } = searchStores({})
    search.nameList(smartAlbumLine({ name: '收藏', icon: 'heart' }))
    const zh = search.query
    setLocale('en-US')
    await flush()
    expect(search.query).not.toBe(zh)
    expect(search.query).toBe(i18n.global.t('backendText.preset.favorites'))
  })
})

describe('a removed folder', () => {
  it('its photos leave the list and its count at once; a folder of a similar name stays', async () => {
    const { search } = searchStores({})
    search.setListing([{ path: '/pics/a.jpg' }, { path: '/pics/sub/b.jpg' }, { path: '/pics2/c.jpg' }], { total: 124 })
    expect(search.folderLeft('/pics/')).toEqual([{ path: '/pics/a.jpg' }, { path: '/pics/sub/b.jpg' }])
    expect([search.results.map((r) => r.path), search.totalResults]).toEqual([['/pics2/c.jpg'], 122])
  })
})

describe('a filter change asks the list again from the source that filled it', () => {
  afterEach(() => vi.useRealTimers())
  const page = (paths) => ({ results: paths.map((path) => ({ path, similarity: 0.5, camera: path.includes('x100') ? 'X100' : 'Z6' })), totalMatches: paths.length, searchId: 4, hasMore: false })
  const backend = {
    get_recent_photos: () => page(['/recent.jpg']),
    composite_search: ({ query }) => page([query.semantic ? '/words-x100.jpg' : '/browse-x100.jpg']),
    search: () => page(['/meaning.jpg']),
    search_by_text: () => [],
    search_by_date: () => page(['/day.jpg']),
    search_similar_from_base64: () => page(['/like-x100.jpg', '/like-z6.jpg']),
    get_photos_by_tag: () => ({ results: page(['/tag-x100.jpg', '/tag-z6.jpg']).results, total: 2 }),
    backfill_colors: () => ({ processed: 0, total: 1, remaining: 0 }),
  }
  const camera = [{ type: 'camera', model: 'X100' }]
  it.each([
    ['the default listing', (s) => s.loadDefaultPhotos(), { semantic: null, filters: camera }, { kind: 'composite', conditions: camera }, ['/browse-x100.jpg']],
    ['a search of meaning', (s) => s.searchWithQuery('beach'), { semantic: 'beach', filters: camera }, { kind: 'composite', conditions: camera, words: 'beach' }, ['/words-x100.jpg']],
    ['a day of the calendar', (s) => s.searchByDate('2024', '3', '9'), { semantic: null, filters: [{ type: 'date_range', start: '2024-03-09', end: '2024-03-09' }, ...camera] }, { kind: 'listing', listing: 'date', year: '2024', month: '03', day: '09' }, ['/browse-x100.jpg']],
    // A list the back end gave whole is narrowed where it is: nothing is asked.
    ['a similar-image search', (s) => s.searchSimilarPasted('iVBOR='), null, { kind: 'similar', by: 'base64', whole: true }, ['/like-x100.jpg']],
    ['a tag', (s) => s.showTagResults('猫'), null, { kind: 'listing', listing: 'tag', whole: true }, ['/tag-x100.jpg']],
  ])('%s', async (_, fill, asked, source, shown) => {
    vi.useFakeTimers()
    const { search, sent } = searchStores(backend)
    await fill(search)
    const before = sent('composite_search').length
    search.updateFilters({ camera: 'X100' })
    await vi.advanceTimersByTimeAsync(0)
    expect(sent('composite_search').slice(before).map((c) => c.args.query)).toEqual(asked ? [asked] : [])
    expect(resultList().listSource).toEqual(source)
    expect(search.displayResults.map((r) => r.path)).toEqual(shown)
  })

  it('a search after a calendar day is asked again as that search, not as the day', async () => {
    vi.useFakeTimers()
    const { search, sent } = searchStores(backend)
    await search.searchByDate('2024', '3', '9')
    await search.searchWithQuery('beach')
    search.updateFilters({ camera: 'X100' })
    await vi.advanceTimersByTimeAsync(0)
    expect(sent('composite_search').map((c) => c.args.query)).toEqual([{ semantic: 'beach', filters: camera }])
    expect(sent('search_by_date')).toHaveLength(1)
  })

  it('a smart album in view takes its further pages from its own source', async () => {
    const { search, sent } = searchStores({})
    const nextPage = vi.fn()
    search.setListing([{ path: '/a.jpg' }], { total: 9, more: true, source: { kind: 'listing', listing: 'smartAlbum', nextPage } })
    await search.loadNextPage()
    expect([nextPage.mock.calls.length, sent('search_next_page').length]).toEqual([1, 0])
  })
})

describe('typing in the box waits; a filter click does not', () => {
  afterEach(() => vi.useRealTimers())
  it('a typed query is searched after the pause, a click on a filter at once', async () => {
    vi.useFakeTimers()
    const { search, sent } = searchStores({ search: () => ({ results: [] }), search_by_text: () => [], composite_search: () => ({ results: [] }), backfill_colors: () => ({ remaining: 0 }) })
    search.query = 'harbour'
    search.autoSearch()
    await vi.advanceTimersByTimeAsync(100)
    expect(sent('search')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(400)
    expect(sent('search')).toHaveLength(1)
    search.updateFilters({ minRating: 3 })
    // The words are parsed first (no timer runs): the request leaves without the pause.
    await vi.advanceTimersByTimeAsync(0)
    expect(sent('composite_search').map((c) => c.args.query)).toEqual([{ semantic: 'harbour', filters: [{ type: 'rating_min', value: 3 }] }])
  })
})

describe('what goes into the search history', () => {
  afterEach(() => vi.useRealTimers())
  const hits = { search: () => ({ results: [{ path: '/inv/a.jpg', similarity: 0.8 }], total: 1 }), search_by_text: () => [], backfill_colors: () => ({ remaining: 0 }), get_photos_by_tag: () => ({ results: [{ path: '/cat.jpg' }], total: 1 }) }
  // Types `typed` a letter at a time, each searched after the pause, then does `then`.
  async function typeThen(typed, then) {
    vi.useFakeTimers()
    const { search } = searchStores(hits)
    const { watch } = await import('vue')
    const { usePhotoHostsStore } = await import('../src/stores/photoHosts.js')
    const { useViewerStore } = await import('../src/stores/viewer.js')
    vi.spyOn(useViewerStore(), 'open').mockImplementation(() => {})
    const history = []
    watch(() => search.historyEntry, (h) => history.push([h.label, h.type]), { flush: 'sync' })
    for (let n = 1; n <= typed.length; n++) {
      search.query = typed.slice(0, n)
      search.autoSearch()
      await vi.advanceTimersByTimeAsync(600)
    }
    await then({ search, hosts: usePhotoHostsStore() })
    await vi.advanceTimersByTimeAsync(600)
    return history
  }
  it.each([
    ['typing alone', 'invoice', () => {}, []],
    ['Enter (or the search button, a suggestion) after typing', 'inv', ({ search }) => search.runSearch(), [['inv', 'text']]],
    ['a photo opened from the typed search', 'invoice', ({ hosts }) => hosts.openViewer(0), [['invoice', 'text']]],
    ['a photo opened twice', 'invoice', ({ hosts }) => (hosts.openViewer(0), hosts.openViewer(0)), [['invoice', 'text']]],
    ['a photo opened after the typed search gave way to a tag', 'invoice', async ({ search, hosts }) => (await search.showTagResults('cat'), hosts.openViewer(0)), []],
    ['a photo opened after a smart album took the view', 'invoice', ({ search, hosts }) => (search.claimList(), hosts.openViewer(0)), []],
    ['the box cleared, then a photo opened', 'invoice', async ({ search, hosts }) => (await search.clearSearch(), hosts.openViewer(0)), []],
  ])('%s', async (_, typed, then, want) => {
    const history = await typeThen(typed, then)
    expect(history.filter(([label]) => label)).toEqual(want)
  })
})
