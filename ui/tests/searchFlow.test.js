import { describe, it, expect, beforeEach } from 'vitest'
import { computePageSize, createSearchFlow, narrowAndSort, autoSearchLongEnough, normalizeResult } from '../src/composables/searchFlow.js'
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
    expect(call.args).toMatchObject({ query: { semantic: '烟花', filters: { dateFrom: '2023-01', dateTo: '2023-12' } }, topK: 10000, pageSize: 100 })
    expect(be.calls.some((c) => c.name === 'search_by_text')).toBe(false)
    // The client bound includes the whole last month.
    expect(flow.sortedResults.value.map((r) => r.path)).toEqual(['/y.jpg'])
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
    [{ sortField: 'name' }, ['/a/a.jpg', '/c/m.jpg', '/b/z.jpg']],
    [{ sortField: 'dimensions' }, ['/b/z.jpg', '/c/m.jpg', '/a/a.jpg']],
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
