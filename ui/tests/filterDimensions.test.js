import { describe, it, expect, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { yearRange, monthRange, datePreset, smartAlbumConditions, smartAlbumName, hasAnyFilter, paletteKey, COLOR_PALETTE } from '../src/composables/filterValues.js'
import { dayCells, yearPage, shiftMonth, popupPosition, triggerClick } from '../src/composables/datePicker.js'
import { createPinia, setActivePinia } from 'pinia'
import { useFilterCandidatesStore, candidateRetryDelay } from '../src/stores/filterCandidates.js'
import FilterDatePicker from '../src/components/sidebar/FilterDatePicker.vue'
import FilterDimensionBody from '../src/components/sidebar/FilterDimensionBody.vue'
import { i18n, setLocale } from '../src/i18n/index.js'
import { setTransport } from '../src/ipc/ipc.js'
import { fakeBackend, flush } from './helpers.js'

const at = (y, m, d) => new Date(y, m - 1, d, 12)
const none = { tags: [], minSimilarity: 0, dateFrom: '', dateTo: '', camera: '', location: '', minRating: 0, color: '' }

afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('date choices', () => {
  it.each([
    ['year', () => yearRange('2023', none), { from: '2023-01-01', to: '2023-12-31' }],
    ['the chosen year again clears', () => yearRange('2023', { dateFrom: '2023-01-01', dateTo: '2023-12-31' }), { from: '', to: '' }],
    ['February of a leap year', () => monthRange('2024', '02', none), { from: '2024-02-01', to: '2024-02-29' }],
    ['February of a common year', () => monthRange('2023', '2', none), { from: '2023-02-01', to: '2023-02-28' }],
    ['the chosen month again clears', () => monthRange('2024', '04', { dateFrom: '2024-04-01', dateTo: '2024-04-30' }), { from: '', to: '' }],
    ['a month inside a chosen year selects the month', () => monthRange('2023', '12', { dateFrom: '2023-01-01', dateTo: '2023-12-31' }), { from: '2023-12-01', to: '2023-12-31' }],
    ['today', () => datePreset('today', at(2025, 3, 10)), { from: '2025-03-10', to: '2025-03-10' }],
    ['last 7 days on 10 March', () => datePreset('week', at(2025, 3, 10)), { from: '2025-03-04', to: '2025-03-10' }],
    ['last 7 days across a year', () => datePreset('week', at(2025, 1, 3)), { from: '2024-12-28', to: '2025-01-03' }],
    ['this month', () => datePreset('month', at(2025, 3, 10)), { from: '2025-03-01', to: '2025-03-10' }],
    ['this year', () => datePreset('year', at(2025, 3, 10)), { from: '2025-01-01', to: '2025-03-10' }],
  ])('%s', (_, run, want) => expect(run()).toEqual(want))
})

describe('filters saved as a smart album', () => {
  it.each([
    [{ dateTo: '2024-03-01' }, [{ type: 'date_range', start: '1900-01-01', end: '2024-03-01' }], 'only a "to" date starts in 1900'],
    [{ dateFrom: '2024-03-01' }, [{ type: 'date_range', start: '2024-03-01', end: '2025-03-10' }], 'only a "from" date ends today'],
    [
      { camera: ' X100 ', location: '杭州', minRating: 3, color: '#e74c3c', tags: ['cat', 'sea'], minSimilarity: 40 },
      [
        { type: 'camera', value: 'X100' },
        { type: 'location', value: '杭州' },
        { type: 'rating_min', value: 3 },
        { type: 'color', color: '#e74c3c' },
        { type: 'tag', value: 'cat' },
        { type: 'tag', value: 'sea' },
      ],
      'in the editor order; similarity is no condition',
    ],
    [{ minSimilarity: 30 }, [], 'nothing to save'],
  ])('%j', (f, want) => expect(smartAlbumConditions({ ...none, ...f }, at(2025, 3, 10))).toEqual(want))
  it.each([
    ['  猫 ', { location: '杭州', camera: 'X100' }, '猫'],
    ['', { location: '杭州', camera: 'X100' }, '杭州 · X100'],
    ['', { camera: 'X100' }, 'X100'],
  ])('name for query "%s"', (q, f, want) => expect(smartAlbumName(q, { ...none, ...f })).toBe(want))
  it('any filter counts, a blank place does not', () => {
    expect(hasAnyFilter(none)).toBe(false)
    expect(hasAnyFilter({ ...none, location: '  ' })).toBe(false)
    expect(hasAnyFilter({ ...none, tags: ['a'] })).toBe(true)
    expect(COLOR_PALETTE.map((c) => c.key)).toEqual(['red', 'orange', 'yellow', 'green', 'teal', 'blue', 'purple', 'pink', 'brown', 'gray', 'white', 'black'])
    expect(paletteKey('#E74C3C')).toBe('red')
  })
})

describe('date picker grid', () => {
  it.each([
    [2024, 9, 0, 30, 'September 2024 starts on a Sunday'],
    [2025, 3, 6, 31, 'March 2025 starts on a Saturday'],
    [2024, 2, 4, 29, 'a leap February'],
  ])('%i-%i: %i blanks, %i days (%s)', (y, m, blanks, days) => {
    const cells = dayCells(y, m)
    expect(cells.findIndex((c) => c)).toBe(blanks)
    expect(cells.filter(Boolean)).toHaveLength(days)
    expect(cells.length % 7).toBe(0)
  })
  it('pages years by twelve and moves months across years', () => {
    expect(yearPage(2025)).toEqual(Array.from({ length: 12 }, (_, i) => 2016 + i))
    expect(shiftMonth({ year: 2025, month: 1 }, -1)).toEqual({ year: 2024, month: 12 })
    expect(shiftMonth({ year: 2025, month: 12 }, 1)).toEqual({ year: 2026, month: 1 })
    expect(shiftMonth({ year: 2025, month: 5 }, -144)).toEqual({ year: 2013, month: 5 })
  })
  it.each([
    [{ left: 100, top: 100, bottom: 130 }, { left: 100, top: 134 }, 'below the trigger'],
    [{ left: 100, top: 700, bottom: 730 }, { left: 100, top: 396 }, 'near the bottom it opens above'],
    [{ left: 100, top: 200, bottom: 230 }, { left: 100, top: 8 }, 'above, but never over the top margin'],
    [{ left: 900, top: 100, bottom: 130 }, { left: 756, top: 134 }, 'moved left to stay inside'],
  ])('pop-up %j → %j (%s)', (rect, want, why) => {
    const viewport = why.includes('top margin') ? { width: 1000, height: 440 } : { width: 1000, height: 800 }
    expect(popupPosition(rect, viewport)).toEqual(want)
  })
})

describe('date picker', () => {
  it('picks a day, switches modes, clears, and closes on Escape and outside presses', async () => {
    setLocale('en-US')
    const w = mount(FilterDatePicker, { props: { modelValue: '2024-02-10' }, global: { plugins: [i18n] }, attachTo: document.body })
    expect(w.find('[data-test="date-trigger"]').text()).toContain('2024/02/10')
    await w.find('[data-test="date-trigger"]').trigger('click')
    const pop = () => document.querySelector('[data-test="date-popup"]')
    expect(pop().querySelector('.dp-day.active').dataset.date).toBe('2024-02-10')
    pop().querySelector('[data-date="2024-02-21"]').click()
    await flush()
    expect(w.emitted('update:modelValue')).toEqual([['2024-02-21']])
    expect(w.emitted('pick')).toEqual([['2024-02-21']])
    expect(pop()).toBe(null)
    // Title: day → month → year mode; a year, then a month, lead back to days.
    await w.find('[data-test="date-trigger"]').trigger('click')
    pop().querySelector('[data-test="date-title"]').click()
    await flush()
    pop().querySelector('[data-test="date-title"]').click()
    await flush()
    expect(pop().querySelector('[data-test="date-title"]').textContent).toBe('2016 – 2027')
    ;[...pop().querySelectorAll('.dp-cell')].find((c) => c.textContent.trim() === '2019').click()
    await flush()
    pop().querySelectorAll('.dp-cell')[6].click()
    await flush()
    expect(pop().querySelector('[data-date="2019-07-01"]')).not.toBe(null)
    pop().dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flush()
    expect(pop()).toBe(null)
    await w.find('[data-test="date-trigger"]').trigger('click')
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await flush()
    expect(pop()).toBe(null)
    await w.find('.dp-clear').trigger('click')
    expect(w.emitted('update:modelValue').at(-1)).toEqual([''])
    w.unmount()
  })
})

describe('a date range', () => {
  it.each([
    [{ open: false, openedForUser: false }, 'open'],
    [{ open: true, openedForUser: false }, 'close'],
    [{ open: true, openedForUser: true }, 'keep'],
  ])('a trigger click on %j does %s', (state, want) => expect(triggerClick(state)).toBe(want))

  it('after the "from" day, the "to" pop-up opens, and the first click on "to" keeps it open', async () => {
    setLocale('en-US')
    const w = mount(FilterDimensionBody, { props: { dim: 'date', filters: none, candidatesStatus: 'ready' }, global: { plugins: [i18n] }, attachTo: document.body })
    const pops = () => document.querySelectorAll('[data-test="date-popup"]')
    const [from, to] = w.findAll('[data-test="date-trigger"]')
    await from.trigger('click')
    pops()[0].querySelector('[data-date]').click()
    await flush()
    expect(pops()).toHaveLength(1)
    await to.trigger('click')
    await flush()
    expect(pops()).toHaveLength(1)
    // Its own click again closes it, as on any field.
    await to.trigger('click')
    await flush()
    expect(pops()).toHaveLength(0)
    w.unmount()
  })
})

describe('dimension bodies', () => {
  function body(dim, props = {}) {
    setLocale('en-US')
    return mount(FilterDimensionBody, { props: { dim, filters: none, candidatesStatus: 'ready', ...props }, global: { plugins: [i18n] } })
  }
  it.each([
    ['idle', 4, false],
    ['loading', 4, false],
    ['error', 0, true],
  ])('camera candidates %s: %i skeleton rows, retry %s', async (status, skeletons, retry) => {
    const w = body('camera', { candidatesStatus: status, cameras: ['X100'] })
    expect(w.findAll('.fd-skeleton')).toHaveLength(skeletons)
    expect(w.find('[data-test="candidates-retry"]').exists()).toBe(retry)
    if (retry) {
      expect(w.text()).toContain('Failed to load choices')
      await w.find('[data-test="candidates-retry"]').trigger('click')
      expect(w.emitted('retryCandidates')).toHaveLength(1)
    }
  })
  it('a chosen camera is cleared by choosing it again; the search narrows the list', async () => {
    const w = body('camera', { cameras: ['Canon EOS R5', 'X100'], filters: { ...none, camera: 'X100' }, query: ' x1 ' })
    expect(w.findAll('[data-test="camera-option"]').map((o) => o.text())).toEqual(['X100'])
    await w.find('[data-test="camera-option"]').trigger('click')
    expect(w.emitted('update:camera')).toEqual([['']])
    await w.setProps({ query: 'nikon' })
    expect(w.text()).toContain('No match')
  })
  it('tags show twelve until expanded; ratings toggle; swatches toggle', async () => {
    const tags = Array.from({ length: 15 }, (_, i) => ({ name: `t${i}`, count: 15 - i, isAi: false }))
    const w = body('tags', { tagCandidates: tags, filters: { ...none, tags: ['t1'] } })
    expect(w.findAll('[data-test="tag-option"]')).toHaveLength(12)
    expect(w.find('.fd-more').text()).toBe('3 more')
    await w.find('.fd-more').trigger('click')
    expect(w.findAll('[data-test="tag-option"]')).toHaveLength(15)
    await w.find('[data-name="t1"]').trigger('click')
    await w.find('[data-name="t2"]').trigger('click')
    expect(w.emitted('update:tags')).toEqual([[[]], [['t1', 't2']]])
    const r = body('rating', { filters: { ...none, minRating: 3 } })
    expect(r.findAll('[data-test="rating-option"]').map((o) => o.text())).toEqual(['★≥ 1 star', '★★≥ 2 stars', '★★★≥ 3 stars', '★★★★≥ 4 stars', '★★★★★≥ 5 stars'])
    await r.find('[data-rating="3"]').trigger('click')
    await r.find('[data-rating="5"]').trigger('click')
    expect(r.emitted('update:minRating')).toEqual([[0], [5]])
    const c = body('color', { filters: { ...none, color: '#3498db' } })
    expect(c.find('[data-color="blue"]').attributes('title')).toBe('Blue')
    await c.find('[data-color="blue"]').trigger('click')
    await c.find('[data-color="red"]').trigger('click')
    expect(c.emitted('update:color')).toEqual([[''], ['#e74c3c']])
  })
  it('the similarity slider is disabled with its hint until a semantic search shows', () => {
    const w = body('similarity', { disabled: true, disabledHint: 'search first', filters: { ...none, minSimilarity: 35 } })
    expect(w.find('[data-test="similarity-slider"]').attributes('disabled')).toBeDefined()
    expect(w.text()).toContain('Min similarity: 35%')
    expect(w.text()).toContain('search first')
  })
  it('a district match keeps its city with only that district', () => {
    const tree = [
      { city: '杭州市', count: 5, districts: [{ name: '西湖区', count: 3 }, { name: '余杭区', count: 2 }] },
      { city: '北京市', count: 1, districts: [{ name: '顺义区', count: 1 }] },
    ]
    const w = body('location', { locationTree: tree, query: '西湖' })
    // The city in the UI's language (the tables' English name); the district as stored.
    expect(w.findAll('[data-test="location-option"]').map((o) => o.text())).toEqual(['Hangzhou5', '西湖区3'])
  })
  it.each([
    ['a district under its city', { locationTree: [{ city: '杭州市', count: 5, districts: [{ name: '西湖区', count: 3 }] }] }, 1, '', '西湖区', true],
    ['the chosen city again clears it', { locationTree: [{ city: '杭州市', count: 5, districts: [] }] }, 0, '杭州市', '', false],
    ['a flat place, without districts known', { locations: ['杭州市', '苏州市'] }, 1, '', '苏州市', false],
  ])('places: %s', async (_, lists, index, current, want, nested) => {
    const w = body('location', { ...lists, filters: { ...none, location: current } })
    const option = w.findAll('[data-test="location-option"]')[index]
    expect(option.classes('fd-month')).toBe(nested)
    await option.trigger('click')
    expect(w.emitted('update:location')).toEqual([[want]])
  })
})

describe('filter candidates', () => {
  // The window's candidates over a back end whose get_filter_candidates is `answer`.
  function candidatesOver(answer) {
    setActivePinia(createPinia())
    setTransport(fakeBackend({ get_filter_candidates: answer }))
    return useFilterCandidatesStore()
  }
  it('retries after 0.5, 1, 2, 4, 8, 8, 8 and 8 s, then shows the failure; the retry starts over', async () => {
    vi.useFakeTimers()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    let calls = 0
    let ok = false
    const c = candidatesOver(async () => {
      calls++
      if (ok) return { cameras: ['X100'], locations: ['杭州市'], locationTree: [] }
      throw new Error('busy')
    })
    c.ensure()
    await vi.advanceTimersByTimeAsync(0)
    expect(calls).toBe(1)
    expect(c.status).toBe('loading')
    const waits = [500, 1000, 2000, 4000, 8000, 8000, 8000, 8000]
    expect(waits.map((_, i) => candidateRetryDelay(i))).toEqual(waits)
    for (const [i, wait] of waits.entries()) {
      c.ensure() // a request already waiting is not doubled
      await vi.advanceTimersByTimeAsync(wait - 1)
      expect(calls).toBe(i + 1)
      await vi.advanceTimersByTimeAsync(1)
      expect(calls).toBe(i + 2)
    }
    expect(c.status).toBe('error')
    expect(c.error).toContain('busy')
    await vi.advanceTimersByTimeAsync(60000)
    expect(calls).toBe(9)
    ok = true
    c.retry()
    await vi.advanceTimersByTimeAsync(0)
    expect(calls).toBe(10)
    expect(c.status).toBe('ready')
    expect(c.cameras).toEqual(['X100'])
    c.ensure()
    expect(calls).toBe(10)
    warn.mockRestore()
  })

  // The lists change when a run ends, a folder is scanned or a backup imported; a request that
  // was already out then answers the lists from before, and the change must still be read.
  it('a reload while a request is out asks again once it answers, and the newer lists stay', async () => {
    const answers = []
    const c = candidatesOver(() => new Promise((r) => answers.push(r)))
    c.ensure()
    c.reload()
    c.reload()
    expect(answers).toHaveLength(1)
    answers[0]({ cameras: ['X100'], locations: [], locationTree: [] })
    await flush()
    expect(answers).toHaveLength(2)
    answers[1]({ cameras: ['X100', 'EOS R5'], locations: ['杭州市'], locationTree: [] })
    await flush()
    expect(answers).toHaveLength(2)
    expect([c.status, c.cameras, c.locations]).toEqual(['ready', ['X100', 'EOS R5'], ['杭州市']])
  })
})
