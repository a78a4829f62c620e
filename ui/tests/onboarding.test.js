import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import OnboardingGuide from '../src/components/OnboardingGuide.vue'
import ResultsView from '../src/components/ResultsView.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { useAppStore } from '../src/stores/app.js'
import { fakeBackend, flush, showResults } from './helpers.js'
import { useResultListStore } from '../src/stores/resultList.js'

beforeEach(() => {
  setLocale('en-US')
  setActivePinia(createPinia())
})

describe('onboarding guide', () => {
  // The count under a title agrees with the title's own step number.
  it.each([
    [0, 'Welcome to Quillmere', ''],
    [1, 'Step 1: Add photo folders', '1 / 3'],
    [2, 'Step 2: Build the index', '2 / 3'],
    [3, 'Step 3: Start searching', '3 / 3'],
  ])('slide %i "%s" counts %j', async (step, title, count) => {
    setTransport(fakeBackend({ suggest_image_dirs: () => [] }))
    const w = mount(OnboardingGuide, { props: { modelValue: true }, global: { plugins: [i18n] } })
    w.vm.step = step
    await flush()
    expect(w.find('.ob-title').text()).toBe(title)
    expect(w.find('[data-test="onboarding-count"]').text()).toBe(count)
    w.unmount()
  })
})

describe('onboarding in basic mode', () => {
  it.each([
    [true, 'AI analyzes every photo'],
    [false, 'the date, the place and the text of every photo are read'],
  ])('model ready %s: the indexing slide says "%s"', async (ready, want) => {
    setTransport(fakeBackend({ suggest_image_dirs: () => [] }))
    useAppStore().aiReady = ready
    const w = mount(OnboardingGuide, { props: { modelValue: true }, global: { plugins: [i18n] } })
    w.vm.step = 2
    await flush()
    expect(w.find('.ob-desc').text()).toContain(want)
    w.unmount()
  })
})

describe('results summary', () => {
  const items = (n) => Array.from({ length: n }, (_, i) => ({ path: `/lib/${i}.jpg`, similarity: 0.5 }))
  it.each([
    [{ hasSearched: false }, 3, '3 photos', 'browsing the library finds nothing: it lists'],
    // A search of meaning holds most of the library: it runs from the best match, it does not call them all related.
    [{ hasSearched: true, resultMode: 'text', ranked: true }, 3, 'Found 3 photos, best matches first', 'a search of meaning'],
    [{ hasSearched: true, resultMode: 'client', listKind: 'similar', ranked: true }, 3, 'Found 3 photos, best matches first', 'a search by an example image'],
    [{ hasSearched: true, resultMode: 'text', ranked: true, sortField: 'date' }, 3, 'Found 3 photos', 'a search sorted by date ranks nothing'],
    [{ hasSearched: true, resultMode: 'text' }, 3, 'Found 3 photos', 'a text or file-name search finds, it does not relate'],
    [{ hasSearched: false, listedCount: 1000000, totalResults: 2000 }, 3, 'The newest 2,000 of 1,000,000 photos', 'the default listing of a large library'],
    [{ hasSearched: false, listedCount: 1000000, totalResults: 2000, sortField: 'name', sortAsc: true }, 3, 'The first 2,000 of 1,000,000 photos in this order', 'in another order'],
    [{ hasSearched: true, resultMode: 'browse' }, 3, '3 photos', 'a calendar day lists'],
    [{ hasSearched: true, resultMode: 'client', listKind: 'tag' }, 3, '3 photos', 'a tag lists'],
    [{ hasSearched: true, resultMode: 'client', listKind: 'favorites' }, 3, '3 photos', 'the favourites list'],
    [{ hasSearched: false }, 1, '1 photo', 'one is no plural'],
    [{ hasSearched: true, resultMode: 'text', ranked: true }, 1, 'Found 1 photo', 'one found is no plural'],
  ])('%j with %i photos reads "%s" (%s)', async (state, n, want) => {
    const { search, library } = showResults({ items: items(n), hasSearched: state.hasSearched, query: state.hasSearched ? 'cat' : '', totalResults: state.totalResults ?? n })
    for (const k of ['listKind', 'ranked', 'sortField', 'sortAsc']) if (k in state) search[k] = state[k]
    if (state.resultMode) useResultListStore().resultMode = state.resultMode
    if (state.listedCount) library.photoTotal = state.listedCount
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    await flush()
    const text = w.find('[data-test="results-summary"]').text()
    expect(text).toContain(want)
    expect(text).not.toMatch(/\b1 photos/)
    if (!want.startsWith('Found')) expect(text).not.toContain('Found')
    // Only a listing that shows part of the library points to the rest.
    expect(w.find('[data-test="listing-capped-pointer"]').exists()).toBe(want.includes(' of 1,000,000'))
    if (want.includes(' of 1,000,000')) expect(text).toContain('the timeline and the filters reach the rest')
    expect(text).not.toContain('related')
    w.unmount()
  })

  it('one filter condition is no plural', async () => {
    setActivePinia(createPinia())
    showResults({ items: items(2), hasSearched: false, filters: { tags: [], minSimilarity: 0, dateFrom: '', dateTo: '', camera: '', location: '', minRating: 3, color: '' } })
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    await flush()
    expect(w.find('[data-test="filter-narrow"]').text()).toContain('Filtered by 1 condition')
    expect(w.find('[data-test="filter-narrow"]').text()).not.toContain('conditions')
    w.unmount()
  })

  // The loaded part follows the count as one phrase: its comma sits right after the words.
  const RATED = { tags: [], minSimilarity: 0, dateFrom: '', dateTo: '', camera: '', location: '', minRating: 3, color: '' }
  it.each([
    ['en-US', undefined, '40 photos, 3 loaded'],
    ['en-US', RATED, '40 photos · Filtered by 1 condition, 3 loaded'],
    ['zh-CN', undefined, '40 张照片，已加载 3 张'],
    ['zh-TW', undefined, '40 張照片，已載入 3 張'],
  ])('in %s a partly loaded list with filters %j reads "%s"', async (locale, filters, want) => {
    setLocale(locale)
    showResults({ items: items(3), hasSearched: false, totalResults: 40, dbCount: 40, filters })
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    await flush()
    expect(w.find('.summary-counts').text()).toBe(want)
    expect(w.find('.summary-counts').text()).not.toMatch(/\s[,，]/)
    w.unmount()
  })
})
