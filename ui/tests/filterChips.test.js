import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import ResultsView from '../src/components/ResultsView.vue'
import { i18n, setLocale } from '../src/i18n/index.js'
import { setKnownPlaces } from '../src/composables/queryParser.js'
import { showResults, flush } from './helpers.js'
import { useSearchFiltersStore } from '../src/stores/searchFilters.js'

beforeEach(() => {
  setLocale('en-US')
  setActivePinia(createPinia())
  setKnownPlaces(['杭州市'])
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date('2024-12-10T12:00:00'))
})

const conditionsOf = (be) => be.calls.filter((c) => c.name === 'composite_search').map((c) => c.args.query.filters.map((f) => f.type))

describe('filters taken from the query', () => {
  it('show as chips over an empty result, and a removed chip searches again without it', async () => {
    const { be, search } = showResults({ items: [], dbCount: 40, handlers: { composite_search: () => ({ results: [], totalMatches: 0, hasMore: false, searchId: 1 }) } })
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    await search.searchWithQuery('去年5月在杭州拍的猫')
    await flush()
    // The place and the month found nothing: the answer says so, not only that nothing matches.
    expect(w.find('[data-test="empty-reason"]').text()).toBe('No photos in Hangzhou from 2023-05')
    const chips = w.findAll('[data-test="filter-chips"] .filter-chip')
    expect(chips.map((c) => [c.attributes('data-kind'), c.text()])).toEqual([
      ['date', '2023-05'],
      ['location', 'Hangzhou'],
    ])
    await chips[1].find('button').trigger('click')
    await flush()
    // Each search, then what its conditions hold without the words.
    expect(conditionsOf(be)).toEqual([['date_range', 'location'], ['date_range', 'location'], ['date_range'], ['date_range']])
    expect(w.find('[data-test="empty-reason"]').text()).toBe('No photos from 2023-05')
    expect(w.findAll('[data-test="filter-chips"] .filter-chip').map((c) => c.attributes('data-kind'))).toEqual(['date'])
    await w.find('[data-test="filter-chips"] .filter-chip button').trigger('click')
    await flush()
    expect(w.find('[data-test="filter-chips"]').exists()).toBe(false)
    w.unmount()
  })

  // Photos in and out of Hangzhou, and meeting notes without a position; `texts` is what their
  // recognised text reads, searched as the back end does (every word held, ASCII in any case).
  const HZ = { path: '/hz/menu.jpg', location: '杭州市', locationDistrict: '西湖区', datetime: '2023-05-02 10:00:00' }
  const SH = { path: '/sh/menu.jpg', location: '上海市', datetime: '2023-05-03 10:00:00' }
  const NOTES = { path: '/docs/notes.jpg', datetime: '2023-05-04 15:00:00' }
  const textAnswer = (texts) => ({ keyword }) =>
    Object.entries(texts)
      .filter(([, t]) => keyword.split(' ').every((w) => t.toLowerCase().includes(w.toLowerCase())))
      .map(([path, t]) => ({ path, matchedText: t }))
  const placeAndWords = ({ inPlace, composite, texts }) =>
    showResults({
      items: [],
      dbCount: 40,
      handlers: {
        // A page of one is the count of what the conditions hold without the words.
        composite_search: ({ pageSize }) => (pageSize === 1 ? { results: [], totalMatches: inPlace, hasMore: false, searchId: 3 } : composite),
        search_by_text: textAnswer(texts),
        get_photos_by_paths: ({ paths }) => [HZ, SH, NOTES].filter((r) => paths.includes(r.path)),
      },
    })
  const lake = { path: '/hz/lake.jpg', location: '杭州市', similarity: 0.7 }
  const ranked = (...results) => ({ results, totalMatches: results.length, hasMore: false, searchId: 2 })

  it.each([
    ['杭州 menu', { [SH.path]: 'menu', [HZ.path]: 'Menu' }, ranked(lake), [[HZ.path, 'text'], [lake.path, 'semantic']], 'the words\' text hits join only where they are in the place'],
    ['会议 杭州', { [NOTES.path]: '会议纪要 下午三点 杭州' }, ranked(), [[NOTES.path, 'text']], 'notes whose text holds the words and the place word'],
    ['会议 杭州', { [NOTES.path]: '会议纪要 下午三点 杭州', [SH.path]: '会议' }, ranked(lake), [[NOTES.path, 'text'], [lake.path, 'semantic']], 'the words in Shanghai stay out'],
    ['杭州', { [NOTES.path]: '会议纪要 下午三点 杭州' }, ranked(lake), [[NOTES.path, 'text'], [lake.path, undefined]], 'the place alone: the photos taken there and those whose text names it'],
  ])('%j with texts %j: %j (%s)', async (query, texts, composite, want) => {
    const { be, search } = placeAndWords({ inPlace: 2, composite, texts })
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    await search.searchWithQuery(query)
    await flush()
    expect(be.calls.find((c) => c.name === 'composite_search').args.query.filters).toEqual([{ type: 'location', keyword: '杭州' }])
    expect(search.results.map((r) => [r.path, r.source])).toEqual(want)
    expect(search.totalResults).toBe(want.length)
    expect(w.find('[data-test="empty-reason"]').exists()).toBe(false)
    w.unmount()
  })

  it.each([
    ['en-US', 2, {}, 'No photo in Hangzhou matches “猫” (2 photos there)'],
    ['en-US', 1, {}, 'No photo in Hangzhou matches “猫” (1 photo there)'],
    ['en-US', 0, {}, 'No photos in Hangzhou'],
    ['zh-CN', 2, {}, '杭州市有 2 张照片，但没有与「猫」相符的'],
    ['zh-TW', 0, {}, '杭州市沒有照片'],
    ['en-US', 1200, {}, 'No photo in Hangzhou matches “猫” (1,200 photos there)'],
    // The notes name the city: they are counted among its photos.
    ['zh-CN', 2, { [NOTES.path]: '会议纪要 杭州市' }, '杭州市有 3 张照片，但没有与「猫」相符的'],
    // A photo's text holds the words, outside the place: never "no photo matches".
    ['en-US', 2, { [SH.path]: '猫' }, '“猫” is in the text of 1 photo, not one in Hangzhou'],
    ['zh-CN', 2, { [SH.path]: '猫', [NOTES.path]: '猫' }, '有 2 张照片的文字含「猫」，但不在杭州市'],
  ])('%s: a place holding %i photos, texts %j, says which part found nothing', async (locale, inPlace, texts, said) => {
    setLocale(locale)
    setKnownPlaces(['杭州市'])
    const { search } = placeAndWords({ inPlace, composite: ranked(), texts })
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    await search.searchWithQuery('杭州市 猫')
    await flush()
    expect(search.results).toEqual([])
    expect(w.find('[data-test="empty-reason"]').text()).toBe(said)
    // Under another condition too (a camera), the answer names no place.
    useSearchFiltersStore().setFiltersNow({ camera: 'X100' })
    await search.searchWithQuery('杭州市 猫')
    await flush()
    expect(w.find('[data-test="empty-reason"]').exists()).toBe(false)
    expect(w.text()).toContain(i18n.global.t('results.noMatchAfterFilter'))
    // A new search starts without the last one's reason.
    search.query = 'sunset'
    search.runSearch()
    expect(search.emptyReason).toBe(null)
    w.unmount()
  })
})


describe('a colour filter while the library is measured', () => {
  // The batches answer as the test lets them: the line shows what the last answer counted.
  function measured() {
    const waiting = []
    const { search } = showResults({
      items: [{ path: '/a.jpg' }],
      dbCount: 200000,
      hasSearched: false,
      handlers: {
        composite_search: () => ({ results: [{ path: '/a.jpg' }], totalMatches: 1, hasMore: false, searchId: 1 }),
        backfill_colors: () => new Promise((r) => waiting.push(r)),
      },
    })
    const answer = async (a) => {
      while (!waiting.length) await new Promise((r) => setTimeout(r, 0))
      waiting.shift()(a)
      await new Promise((r) => setTimeout(r, 0))
      await flush()
    }
    return { search, answer }
  }
  it.each([
    ['en-US', "Measuring the library's colors… 12,000 / 200,000"],
    ['zh-CN', '正在计算图库照片的主色… 12,000 / 200,000'],
    ['zh-TW', '正在計算圖庫照片的主色… 12,000 / 200,000'],
  ])('%s: the page says the colours are being measured, with how far, until they are', async (locale, said) => {
    setLocale(locale)
    const { answer } = measured()
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    const line = () => w.find('[data-test="colour-progress"]')
    useSearchFiltersStore().updateFilters({ color: '#e74c3c' })
    await flush()
    expect(line().exists()).toBe(false)
    await answer({ processed: 10000, total: 200000, remaining: 190000 })
    await answer({ processed: 12000, total: 200000, remaining: 188000 })
    expect(line().text()).toBe(said)
    await answer({ processed: 200000, total: 200000, remaining: 0 })
    expect(line().exists()).toBe(false)
    w.unmount()
  })
  it('a library already measured shows no such line, nor one that failed', async () => {
    const { answer } = measured()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    useSearchFiltersStore().updateFilters({ color: '#e74c3c' })
    await answer({ processed: 5, total: 5, remaining: 0 })
    expect(w.find('[data-test="colour-progress"]').exists()).toBe(false)
    useSearchFiltersStore().updateFilters({ color: '#3498db' })
    await answer({ processed: 2000, total: 5000, remaining: 3000 })
    expect(w.find('[data-test="colour-progress"]').exists()).toBe(true)
    await answer(Promise.reject(new Error('database is locked')))
    expect(w.find('[data-test="colour-progress"]').exists()).toBe(false)
    warn.mockRestore()
    w.unmount()
  })
})
