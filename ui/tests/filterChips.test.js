import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import ResultsView from '../src/components/ResultsView.vue'
import { i18n, setLocale } from '../src/i18n/index.js'
import { setKnownPlaces } from '../src/composables/queryParser.js'
import { showResults, flush } from './helpers.js'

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
    expect(w.text()).toContain('No photos match the filters')
    const chips = w.findAll('[data-test="filter-chips"] .filter-chip')
    expect(chips.map((c) => [c.attributes('data-kind'), c.text()])).toEqual([
      ['date', '2023-05'],
      ['location', '杭州'],
    ])
    await chips[1].find('button').trigger('click')
    await flush()
    expect(conditionsOf(be)).toEqual([['date_range', 'location'], ['date_range']])
    expect(w.findAll('[data-test="filter-chips"] .filter-chip').map((c) => c.attributes('data-kind'))).toEqual(['date'])
    await w.find('[data-test="filter-chips"] .filter-chip button').trigger('click')
    await flush()
    expect(w.find('[data-test="filter-chips"]').exists()).toBe(false)
    w.unmount()
  })
})
