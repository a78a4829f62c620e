// @vitest-environment node
import { describe, it, expect, beforeEach } from 'vitest'
import { computePageSize, createSearchFlow, narrowAndSort, autoSearchLongEnough, normalizeResult, buildFilterConditions } from '../src/composables/searchFlow.js'
import { setKnownPlaces } from '../src/composables/queryParser.js'
import { setTransport } from '../src/ipc/ipc.js'
import { setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))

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
  function setup(handlers) {
    const be = fakeBackend(handlers)
    setTransport(be)
    const toasts = []
    const flow = createSearchFlow({ showToast: (m, k) => toasts.push([m, k]), pageSize: () => 100 })
    return { be, flow, toasts }
  }

  it('merges recognised-text hits once, after the semantic results, without duplicates', async () => {
    let releaseSemantic
    const { flow } = setup({
      search: () => new Promise((r) => (releaseSemantic = r)),
      search_by_text: () => [
        { path: '/p/2.jpg', matchedText: 'x' },
        { path: '/p/9.jpg', matchedText: '发票' },
      ],
    })
    flow.query.value = 'red car'
    const run = flow.runTextSearch()
    await flush()
    // The text answer is in; it waits for the semantic one.
    expect(flow.results.value).toEqual([])
    releaseSemantic({ results: [{ path: '/p/1.jpg', similarity: 0.3 }, { path: '/p/2.jpg', similarity: 0.2 }], searchId: 4, hasMore: true, totalMatches: 40 })
    await run
    await flush()
    expect(flow.results.value.map((r) => [r.path, r.source])).toEqual([
      ['/p/1.jpg', 'semantic'],
      ['/p/2.jpg', 'semantic'],
      ['/p/9.jpg', 'text'],
    ])
    expect(flow.results.value[2].ocrText).toBe('发票')
    expect(flow.totalResults.value).toBe(41)
    expect(flow.searchId.value).toBe(4)
    expect(flow.sourceCounts.value).toEqual({ all: 3, semantic: 2, text: 1 })
  })

  it('a failing semantic half shows its text and still takes the text hits', async () => {
    const { flow, toasts } = setup({
      search: () => {
        throw '模型未就绪'
      },
      search_by_text: () => [{ path: '/p/3.jpg', matchedText: 'a' }],
    })
    flow.query.value = 'invoice'
    await flow.runTextSearch()
    await flush()
    expect(toasts).toEqual([['模型未就绪', 'error']])
    expect(flow.results.value.map((r) => r.path)).toEqual(['/p/3.jpg'])
  })

  it('a newer search drops the older answers', async () => {
    const releases = []
    const { flow } = setup({
      search: (a) => new Promise((r) => releases.push(() => r({ results: [{ path: `/${a.keyword}.jpg` }] }))),
      search_by_text: () => [],
    })
    flow.query.value = 'first'
    const a = flow.runTextSearch()
    await flush()
    flow.query.value = 'second'
    const b = flow.runTextSearch()
    await flush()
    releases[1]()
    releases[0]()
    await Promise.all([a, b])
    await flush()
    expect(flow.results.value.map((r) => r.path)).toEqual(['/second.jpg'])
  })

  it('a year in the query sends the search to composite_search with a date range', async () => {
    const { flow, be } = setup({ composite_search: () => ({ results: [{ path: '/y.jpg', datetime: '2023-12-31 20:00:00' }], totalMatches: 1, searchId: 2 }) })
    flow.query.value = '2023 烟花'
    await flow.runTextSearch()
    const call = be.calls.find((c) => c.name === 'composite_search')
    expect(call.args).toMatchObject({ query: { semantic: '烟花', filters: [{ type: 'date_range', start: '2023-01', end: '2023-12' }] }, topK: 10000, pageSize: 100 })
    expect(be.calls.some((c) => c.name === 'search_by_text')).toBe(false)
    // The client bound includes the whole last month.
    expect(flow.sortedResults.value.map((r) => r.path)).toEqual(['/y.jpg'])
  })

  it('a festival in the query filters by its days', async () => {
    const { flow, be } = setup({ composite_search: () => ({ results: [], totalMatches: 0, searchId: 3 }) })
    flow.query.value = '2024年春节的照片'
    await flow.runTextSearch()
    const call = be.calls.find((c) => c.name === 'composite_search')
    expect(call.args.query).toEqual({ semantic: '照片', filters: [{ type: 'date_range', start: '2024-02-09', end: '2024-02-15' }] })
    expect(flow.filters.value).toMatchObject({ dateFrom: '2024-02-09', dateTo: '2024-02-15' })
  })

  it('a place the previous query set is dropped by the next; one the user chose stays', async () => {
    setKnownPlaces(['杭州市'])
    const { flow, be } = setup({ composite_search: () => ({ results: [] }), search: () => ({ results: [] }), search_by_text: () => [] })
    flow.query.value = '杭州 猫'
    await flow.runTextSearch()
    expect(be.calls.at(-1).args.query.filters).toEqual([{ type: 'location', keyword: '杭州' }])
    flow.query.value = '狗狗'
    await flow.runTextSearch()
    expect(flow.filters.value.location).toBe('')
    expect(be.calls.some((c) => c.name === 'search' && c.args.keyword === '狗狗')).toBe(true)
    flow.filters.value = { ...flow.filters.value, location: '杭州' }
    flow.query.value = '猫咪'
    await flow.runTextSearch()
    expect(flow.filters.value.location).toBe('杭州')
    setKnownPlaces([])
  })

  it('times out with the catalogue text and empties the list', async () => {
    const be = fakeBackend({ search: () => new Promise(() => {}), search_by_text: () => [] })
    setTransport(be)
    const toasts = []
    const flow = createSearchFlow({ showToast: (m, k) => toasts.push([m, k]), pageSize: () => 100, timeoutMs: 20 })
    flow.query.value = 'slow one'
    await flow.runTextSearch()
    expect(toasts).toEqual([['搜索超时（模型加载中...）', 'error']])
    expect(flow.results.value).toEqual([])
    expect(flow.loading.value).toBe(false)
  })

  it('pages in further results, and ignores a failing page', async () => {
    let page = 0
    const { flow } = setup({
      search: () => ({ results: [{ path: '/1.jpg' }], searchId: 9, hasMore: true, totalMatches: 3 }),
      search_by_text: () => [],
      search_next_page: (a) => {
        page++
        if (page === 2) throw 'gone'
        return { results: [{ path: `/p${a.page}.jpg` }], hasMore: true }
      },
    })
    flow.query.value = 'sea view'
    await flow.runTextSearch()
    await flow.loadNextPage()
    await flow.loadNextPage()
    expect(flow.results.value.map((r) => r.path)).toEqual(['/1.jpg', '/p1.jpg'])
    expect(flow.nextPage.value).toBe(2)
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
    [{ color: 'red' }, [], 'not a hex colour'],
  ])('%j gives %j (%s)', (f, want) => expect(buildFilterConditions({ ...none, ...f })).toEqual(want))
})

describe('default listing', () => {
  function setup(handlers, opts = {}) {
    const be = fakeBackend(handlers)
    setTransport(be)
    const listed = []
    const flow = createSearchFlow({ pageSize: () => 120, onListed: (items) => listed.push(items.length), ...opts })
    return { be, flow, listed }
  }
  const page = { results: [{ path: '/n/1.jpg', similarity: 1, datetime: '2024-01-02 03:04:05', location_district: null }], hasMore: true, searchId: 7, total: 2000, totalMatches: 2000, capped: false }

  it.each([
    ['similarity', false, 'datetime', 'desc'],
    ['date', true, 'datetime', 'asc'],
    ['name', false, 'path', 'desc'],
    ['dimensions', true, 'dimensions', 'asc'],
    ['rating', false, 'rating', 'desc'],
    ['mystery', false, 'datetime', 'desc'],
  ])('sort %s ascending=%s asks for %s %s', async (field, asc, sort, dir) => {
    const { flow, be } = setup({ get_recent_photos: () => page })
    flow.sortField.value = field
    flow.sortAsc.value = asc
    await flow.loadDefaultPhotos()
    expect(be.calls.at(-1)).toEqual({ name: 'get_recent_photos', args: { limit: 2000, offset: 0, sort, dir, pageSize: 120 } })
  })

  it('replaces the list, pages on through search_next_page and empties the query', async () => {
    const { flow, be, listed } = setup({ get_recent_photos: () => page, search_next_page: () => ({ results: [{ path: '/n/2.jpg' }], hasMore: false }) })
    flow.query.value = 'left over'
    flow.filters.value = { ...flow.filters.value, minSimilarity: 40 }
    await flow.loadDefaultPhotos()
    expect(flow.results.value).toEqual([{ path: '/n/1.jpg', similarity: 1, datetime: '2024-01-02 03:04:05' }])
    expect([flow.totalResults.value, flow.hasMore.value, flow.searchId.value, flow.nextPage.value]).toEqual([2000, true, 7, 1])
    expect([flow.query.value, flow.filters.value.minSimilarity, flow.resultMode.value, flow.hasSearched.value]).toEqual(['', 0, 'browse', false])
    expect(listed).toEqual([1])
    await flow.loadNextPage()
    expect(be.calls.at(-1)).toEqual({ name: 'search_next_page', args: { searchId: 7, page: 1 } })
    expect(flow.results.value.map((r) => r.path)).toEqual(['/n/1.jpg', '/n/2.jpg'])
  })

  it('an empty library asks nothing', async () => {
    const { flow, be } = setup({ get_recent_photos: () => page }, { libraryCount: () => 0 })
    await flow.loadDefaultPhotos()
    expect(be.calls).toEqual([])
  })

  it('a failure leaves the list, and a search started meanwhile keeps its own', async () => {
    const { flow } = setup({ get_recent_photos: () => Promise.reject('只读元数据库未就绪（等待 30s 超时）') })
    flow.setListing([{ path: '/old.jpg' }])
    await flow.loadDefaultPhotos()
    expect(flow.results.value.map((r) => r.path)).toEqual(['/old.jpg'])

    let release
    const slow = setup({ get_recent_photos: () => new Promise((r) => (release = r)), search: () => ({ results: [{ path: '/hit.jpg' }] }), search_by_text: () => [] })
    const listing = slow.flow.loadDefaultPhotos()
    await flush()
    slow.flow.query.value = 'beach'
    await slow.flow.runTextSearch()
    release(page)
    await listing
    expect(slow.flow.results.value.map((r) => r.path)).toEqual(['/hit.jpg'])
    expect(slow.flow.query.value).toBe('beach')
  })
})

describe('default listing requests', () => {
  it('a burst of triggers makes one request and one follow-up', async () => {
    const releases = []
    const be = fakeBackend({ get_recent_photos: () => new Promise((r) => releases.push(r)) })
    setTransport(be)
    const flow = createSearchFlow({ pageSize: () => 100 })
    const a = flow.loadDefaultPhotos()
    flow.loadDefaultPhotos()
    flow.loadDefaultPhotos()
    await flush()
    expect(be.calls.filter((c) => c.name === 'get_recent_photos')).toHaveLength(1)
    releases[0]({ results: [{ path: '/a.jpg' }], totalMatches: 1 })
    await flush()
    expect(be.calls.filter((c) => c.name === 'get_recent_photos')).toHaveLength(2)
    releases[1]({ results: [{ path: '/a.jpg' }, { path: '/b.jpg' }], totalMatches: 2 })
    await a
    await flush()
    expect(flow.results.value.map((r) => r.path)).toEqual(['/a.jpg', '/b.jpg'])
  })
})
