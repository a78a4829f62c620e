import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import OnboardingGuide from '../src/components/OnboardingGuide.vue'
import ResultsView from '../src/components/ResultsView.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush, showResults } from './helpers.js'

beforeEach(() => setLocale('en-US'))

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

describe('results summary', () => {
  const items = Array.from({ length: 3 }, (_, i) => ({ path: `/lib/${i}.jpg`, similarity: 0.5 }))
  it.each([
    [false, '3 photos', 'browsing the library finds nothing: it lists'],
    [true, 'Found 3 related photos', 'a search'],
  ])('searched %s reads "%s" (%s)', async (hasSearched, want) => {
    setActivePinia(createPinia())
    showResults({ items, hasSearched, query: hasSearched ? 'cat' : '' })
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    await flush()
    const text = w.find('[data-test="results-summary"]').text()
    expect(text).toContain(want)
    if (!hasSearched) expect(text).not.toContain('Found')
    w.unmount()
  })
})
