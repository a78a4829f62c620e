// @vitest-environment node
import { describe, it, expect } from 'vitest'
import {
  calendarYears,
  openingYear,
  yearStats,
  heatLevel,
  festivalLabel,
  labelWidth,
  monthGrids,
  timelineRetryDelay,
  timelineYears,
} from '../src/composables/calendarGrid.js'
import { toastWords } from './helpers.js'
import { useResultListStore } from '../src/stores/resultList.js'
import { useSearchFiltersStore } from '../src/stores/searchFilters.js'

const noon = (y, m, d) => new Date(y, m - 1, d, 12)

describe('calendar years', () => {
  const data = { '2023-05-09': 3, '2021-01-01': 1, '2023-06-01': 12 }
  it.each([
    [noon(2023, 7, 1), null, 2023, 'the current year has photos'],
    [noon(2026, 7, 1), null, 2023, 'a year without photos opens on the newest year with some'],
    [noon(2023, 7, 1), 2021, 2021, "coming back from a day's photos opens on the day's year"],
    [noon(2023, 7, 1), 2019, 2023, 'a wanted year without photos gives way'],
  ])('opens on %s (wanted %s)', (now, wanted, want) => {
    expect(openingYear(calendarYears(data), now, wanted)).toBe(want)
  })
  it('lists years newest first and sums one year', () => {
    expect(calendarYears(data)).toEqual([2023, 2021])
    expect(openingYear([], noon(2026, 1, 1))).toBe(2026)
    expect(yearStats(data, 2023)).toEqual({ total: 15, days: 2, maxCount: 12, maxDate: '2023-06-01' })
    // Days that share the highest count: the earliest is the busiest, in whatever order they came.
    expect(yearStats({ '2022-09-03': 7, '2022-02-10': 7, '2022-05-01': 2, '2022-01-05': 0 }, 2022)).toEqual({ total: 16, days: 4, maxCount: 7, maxDate: '2022-02-10' })
  })
})

describe('heat levels', () => {
  it.each([
    [0, 8, 0],
    [2, 8, 1], // a quarter exactly is not above a quarter
    [3, 8, 2],
    [5, 8, 3],
    [7, 8, 4],
    [8, 8, 4],
    [1, 0, 4], // no maximum counts as 1
  ])('%i of %i is level %i', (count, max, level) => {
    expect(heatLevel(count, max)).toBe(level)
  })
})

describe('month grids', () => {
  const t = (k, p) => (k === 'app.monthShort' ? `${p.n}月` : { 'festival.nationalDay': '国庆节' }[k] || k)
  it.each([
    [2023, 1, 6, 'January 2023 starts on a Sunday: six blanks'],
    [2024, 1, 0, 'January 2024 starts on a Monday'],
    [2025, 10, 2, 'October 2025 starts on a Wednesday'],
  ])('%i-%i has %i leading blanks', (year, month, blanks, why) => {
    const grid = monthGrids(year, {}, t)[month - 1]
    const first = grid.weeks[0]
    expect(first.findIndex((c) => c.day === 1), why).toBe(blanks)
    expect(grid.weeks.every((w) => w.length === 7)).toBe(true)
  })
  it('counts, levels and festival marks of the cells', () => {
    const grids = monthGrids(2025, { '2025-10-01': 4, '2025-10-02': 1 }, t)
    const cells = grids[9].weeks.flat().filter((c) => c.day)
    expect(cells[0]).toMatchObject({ date: '2025-10-01', count: 4, level: 4, festivalKey: 'festival.nationalDay', festivalTier: 'statutory' })
    expect(cells[1]).toMatchObject({ count: 1, level: 1 })
    expect(grids[9].festivalLabel.startsWith('国庆节')).toBe(true)
    expect(grids[9].monthLabel).toBe('10月')
  })
})

describe('festival labels', () => {
  it.each([
    [[], '10月', ''],
    [[{ day: 6, tier: 'observance', name: 'B' }, { day: 1, tier: 'statutory', name: 'A' }], '10月', 'A · B'],
    [
      [
        { day: 1, tier: 'statutory', name: 'National Day' },
        { day: 6, tier: 'statutory', name: 'Mid-Autumn Festival' },
        { day: 29, tier: 'observance', name: 'Double Ninth Festival' },
      ],
      'Oct',
      'National Day · Mid-Autumn Festival …',
    ],
  ])('%j under %s', (festivals, month, want) => {
    expect(festivalLabel(festivals, month)).toBe(want)
  })
  it('estimates widths', () => {
    expect(labelWidth('a b')).toBe(15)
    expect(labelWidth('国庆')).toBe(22)
  })
})

describe('timeline', () => {
  it.each([
    [0, 500], [1, 1000], [2, 2000], [3, 4000], [4, 8000], [5, 8000], [9, 8000], [10, null],
  ])('retry %i waits %s ms', (retry, ms) => {
    expect(timelineRetryDelay(retry)).toBe(ms)
  })
  it('newest year and month first with totals', () => {
    expect(timelineYears({ 2023: { '04': 12, '05': 40 }, 2024: { '01': 1 } })).toEqual([
      { year: '2024', total: 1, months: [{ month: '01', count: 1 }] },
      { year: '2023', total: 52, months: [{ month: '05', count: 40 }, { month: '04', count: 12 }] },
    ])
  })
})

describe('browsing by date', () => {
  it('lists a month and pages it through search_next_page', async () => {
    const { searchStores } = await import('./helpers.js')
    const { be, search } = searchStores({
      search_by_date: () => ({ results: [{ path: '/a.jpg', similarity: 1 }], hasMore: true, searchId: 4, total: 2, totalMatches: 2, capped: false }),
      search_next_page: () => ({ results: [{ path: '/b.jpg', similarity: 1 }], hasMore: false }),
    })
    await search.searchByDate('2024', '05')
    expect(be.calls[0]).toEqual({ name: 'search_by_date', args: { year: '2024', month: '05', day: null, limit: 10000, offset: 0, pageSize: 100 } })
    expect(search.results.map((r) => r.path)).toEqual(['/a.jpg'])
    expect(search.hasSearched).toBe(true)
    await search.loadNextPage()
    expect(be.calls[1]).toEqual({ name: 'search_next_page', args: { searchId: 4, page: 1 } })
    expect(search.results.map((r) => r.path)).toEqual(['/a.jpg', '/b.jpg'])
  })
})

describe('search by a pasted image', () => {
  it('takes the first image of a paste and cuts the data-URL prefix', async () => {
    const { imageFromTransfer, base64OfDataUrl } = await import('../src/composables/pastedImage.js')
    const png = { type: 'image/png' }
    expect(imageFromTransfer({ items: [{ kind: 'string', type: 'text/plain' }, { kind: 'file', type: 'image/png', getAsFile: () => png }] })).toBe(png)
    expect(imageFromTransfer({ items: [{ kind: 'string', type: 'text/plain' }], files: [] })).toBe(null)
    expect(base64OfDataUrl('data:image/png;base64,iVBOR=')).toBe('iVBOR=')
  })
  it('answers its look-alikes as a pageable list', async () => {
    const { searchStores } = await import('./helpers.js')
    const { be, search } = searchStores({
      search_similar_from_base64: () => ({ results: [{ path: '/blue.jpg', similarity: 0.9 }], hasMore: false, searchId: 9, total: 1, totalMatches: 1, capped: false }),
    })
    await search.searchSimilarPasted('iVBOR=')
    expect(be.calls[0]).toEqual({ name: 'search_similar_from_base64', args: { data: 'iVBOR=', topK: 10000, pageSize: 100 } })
    expect(search.results.map((r) => r.path)).toEqual(['/blue.jpg'])
    expect(useResultListStore().searchId).toBe(9)
  })
})

describe('colour backfill', () => {
  it.each([
    [[{ processed: 2000, total: 4500, remaining: 2500 }, { processed: 4000, total: 4500, remaining: 500 }, { processed: 4500, total: 4500, remaining: 0 }], 3],
    [[{ processed: 10, total: 12, remaining: 0 }], 1],
  ])('runs batches of 2000 until none remain (%#)', async (answers, calls) => {
    const { searchStores } = await import('./helpers.js')
    let i = 0
    const { be, search } = searchStores({ backfill_colors: () => answers[i++] })
    // A second ask while a pass runs shares it: one pass of requests, one answer for both.
    const filters = useSearchFiltersStore()
    const [a, b] = await Promise.all([filters.runColorBackfill(), filters.runColorBackfill()])
    expect(a).toEqual(answers[calls - 1])
    expect(b).toBe(a)
    expect(be.calls.map((c) => c.args)).toEqual(Array(calls).fill({ batchSize: 2000 }))
  })
})

describe('quick file-name matches', () => {
  async function loaded(list) {
    const { createQuickMatches } = await import('../src/composables/quickMatches.js')
    const { createCommands } = await import('../src/ipc/commands.js')
    let calls = 0
    const q = createQuickMatches({ commands: createCommands(async () => (calls++, typeof list === 'function' ? list() : list)) })
    await q.load()
    await q.load()
    return { q, calls: () => calls }
  }
  const paths = ['/p/Beach_01.jpg', '/p/beach_02.jpg', '/p/city.jpg', 'C:\\x\\BEACHES.png', 'plain-beach.jpg', '/p/b/beach3.jpg', '/p/beach4.jpg', '/p/beach5.jpg']
  it('loads once, keeps six matches and counts the rest, any case', async () => {
    const { q, calls } = await loaded(paths)
    expect(calls()).toBe(1)
    q.update(' BEACH ')
    expect(q.total.value).toBe(7)
    expect(q.matches.value.map((m) => [m.name, m.dir])).toEqual([
      ['Beach_01.jpg', '/p'],
      ['beach_02.jpg', '/p'],
      ['BEACHES.png', 'C:\\x'],
      ['plain-beach.jpg', ''],
      ['beach3.jpg', '/p/b'],
      ['beach4.jpg', '/p'],
    ])
    q.update('b')
    expect([q.matches.value, q.total.value]).toEqual([[], 0])
  })
  it.each([
    [() => Array.from({ length: 150000 }, (_, i) => `/p/${i}.jpg`), 'more than 120,000 paths'],
    [() => Promise.reject(new Error('gone')), 'a failed load'],
  ])('no matches with %s', async (list) => {
    const { q } = await loaded(list)
    q.update('/p/1')
    expect(q.matches.value).toEqual([])
    expect(q.pick('/p/1.jpg', '/p/1')).toEqual({ folder: '/p/1.jpg' })
  })
  it('a pick lists every path of the matched query, even after the box changed', async () => {
    const { q } = await loaded(paths)
    q.update('city')
    expect(q.pick('/p/city.jpg', 'citz')).toEqual({ list: ['/p/city.jpg'] })
    q.clear()
    expect(q.pick('/p/city.jpg', 'zz')).toEqual({ folder: '/p/city.jpg' })
    expect(q.pick('/p/city.jpg', 'c')).toEqual({ folder: '/p/city.jpg' })
  })
})

describe('search by example image', () => {
  async function setup(handlers) {
    const { setLocale } = await import('../src/i18n/index.js')
    setLocale('zh-CN')
    const { searchStores } = await import('./helpers.js')
    const stores = searchStores(handlers)
    // The history entries the list notes, as (label, type).
    const history = []
    const { watch } = await import('vue')
    watch(() => stores.search.historyEntry, (h) => history.push([h.label, h.type]), { flush: 'sync' })
    return { ...stores, flow: stores.search, history }
  }
  const page = { results: [{ path: '/blue.jpg', similarity: 0.9 }], hasMore: true, searchId: 9, total: 40, totalMatches: 40, capped: false }
  it.each([
    ['path', 'search_similar_images', { imagePath: '/lib/a.jpg', topK: 10000, pageSize: 100 }, '查找相似照片', []],
    ['external', 'search_similar_images', { imagePath: '/tmp/x.png', topK: 10000, pageSize: 100 }, '查找相似照片', [['正在以图搜图…', 'info']]],
    ['base64', 'search_similar_from_base64', { data: 'iVBOR=', topK: 10000, pageSize: 100 }, '粘贴的图片', [['正在以图搜图…', 'info']]],
  ])('%s asks %s and shows a client list labelled by its kind', async (kind, command, args, label, notices) => {
    const { be, flow, toasts, closed, history } = await setup({ search_similar_images: () => page, search_similar_from_base64: () => page })
    flow.filters = { ...flow.filters, minSimilarity: 40, camera: 'X100', minRating: 3, color: '#e74c3c', tags: ['cat'] }
    flow.sourceFilter = 'text'
    const value = args.imagePath || args.data
    await (kind === 'path' ? flow.searchSimilarPath(value) : kind === 'external' ? flow.searchSimilarExternal(value) : flow.searchSimilarPasted(value))
    expect(be.calls).toEqual([{ name: command, args }])
    expect([flow.query, useResultListStore().resultMode, flow.totalResults, flow.hasMore, flow.sortField, flow.sourceFilter]).toEqual([label, 'client', 40, true, 'similarity', 'all'])
    expect(flow.filters).toMatchObject({ minSimilarity: 0, camera: '', minRating: 0, color: '', tags: ['cat'] })
    expect(toasts()).toEqual(notices)
    // The search has answered: a "searching" notice no longer holds.
    expect(closed).toEqual(notices.map((_, i) => i + 1))
    expect(history).toEqual([[label, 'similar']])
  })
  it.each([
    ['path', '相似搜索失败，请稍后重试'],
    ['external', '无法读取图片'],
  ])('a failed %s search shows %s', async (kind, text) => {
    const { flow, toasts, closed } = await setup({ search_similar_images: () => Promise.reject('无法读取图片') })
    const warn = (await import('vitest')).vi.spyOn(console, 'warn').mockImplementation(() => {})
    await (kind === 'path' ? flow.searchSimilarPath('/a.jpg') : flow.searchSimilarExternal('/a.jpg'))
    expect(toasts().at(-1)).toEqual([text, 'error'])
    // The failure is told; the "searching" notice beside it is withdrawn.
    expect(closed).toEqual(kind === 'external' ? [1] : [])
    expect(flow.loading).toBe(false)
    warn.mockRestore()
  })
})

describe('calendar tooltips', () => {
  it.each([
    [{ date: '2025-10-01', count: 3, festivalKey: 'festival.nationalDay' }, '2025-10-01 · 3 张 · 国庆', 'photos on a festival'],
    [{ date: '2025-10-02', count: 1, festivalKey: null }, '2025-10-02 · 1 张', 'photos only'],
    [{ date: '2025-10-06', count: 0, festivalKey: 'festival.midAutumn' }, '2025-10-06 · 中秋', 'a festival day without photos has no count'],
    [{ date: '2025-10-07', count: 0, festivalKey: null }, null, 'nothing to say'],
    [{ day: null }, null, 'a blank cell'],
  ])('%j → %s (%s)', async (cell, want) => {
    const { calendarTooltipText, tooltipPlace } = await import('../src/composables/calendarGrid.js')
    const { i18n, setLocale } = await import('../src/i18n/index.js')
    setLocale('zh-CN')
    expect(calendarTooltipText(cell, i18n.global.t)).toBe(want)
    expect(tooltipPlace({ left: 100, top: 50, width: 21 })).toEqual({ left: 111, top: 44 })
  })
})

describe('month labels from the catalogue', () => {
  // October 2025: National Day (1st), Mid-Autumn (6th), Double Ninth (29th); a long month label
  // ("Month 10") leaves no room for the second name.
  it.each([
    ['zh-CN', '10月', '国庆 · 中秋 · 重阳'],
    ['zh-TW', '10月', '國慶 · 中秋 · 重陽'],
    ['en-US', 'Oct', 'National Day · Mid-Autumn Festival …'],
  ])('%s: October reads %s beside %s', async (locale, label, festivals) => {
    const { i18n, setLocale } = await import('../src/i18n/index.js')
    setLocale(locale)
    const october = monthGrids(2025, {}, i18n.global.t)[9]
    expect([october.monthLabel, october.festivalLabel]).toEqual([label, festivals])
  })
})
