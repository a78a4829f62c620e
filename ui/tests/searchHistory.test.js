import { describe, it, expect, beforeEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { addToHistory, loadHistory, clearSearchHistory, SEARCH_HISTORY_KEY } from '../src/composables/searchHistory.js'
import SearchHistory from '../src/components/SearchHistory.vue'
import HeaderSearch from '../src/components/HeaderSearch.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush, commitComposition } from './helpers.js'

beforeEach(() => {
  setLocale('zh-CN')
  setActivePinia(createPinia())  // HeaderSearch reports through the UI store's toasts
  localStorage.clear()
  document.body.innerHTML = ''
})

const key = (k) => new KeyboardEvent('keydown', { key: k, cancelable: true })

describe('search history store', () => {
  it('moves a repeated query to the top and keeps twenty distinct entries', () => {
    let h = []
    for (let i = 0; i < 21; i++) h = addToHistory(h, `q${i}`, 'text', 1000 + i)
    expect(h).toHaveLength(20)
    expect(h[0].query).toBe('q20')
    expect(h.at(-1).query).toBe('q1')
    h = addToHistory(h, 'q5', 'date', 5000)
    expect(h.map((e) => e.query).slice(0, 2)).toEqual(['q5', 'q20'])
    expect(h.filter((e) => e.query === 'q5')).toEqual([{ query: 'q5', timestamp: 5000, type: 'date' }])
    expect(addToHistory(h, '   ')).toBe(h)
    expect(loadHistory()).toEqual(h)
  })

  it.each([
    ['not json', '{oops'],
    ['not a list', '{"query":"a"}'],
  ])('an unreadable entry (%s) reads as an empty history', (_, raw) => {
    localStorage.setItem(SEARCH_HISTORY_KEY, raw)
    expect(loadHistory()).toEqual([])
  })
})

describe('SearchHistory', () => {
  function mountHistory(entries) {
    localStorage.setItem(SEARCH_HISTORY_KEY, JSON.stringify(entries.map((q, i) => ({ query: q, timestamp: i, type: 'text' }))))
    return mount(SearchHistory, { global: { plugins: [i18n] }, attachTo: document.body })
  }

  it('keys walk the history; ArrowUp past the first entry leaves none, and Enter then does nothing', async () => {
    const w = mountHistory(['猫', '海边', '发票'])
    await flush()
    expect(w.vm.handleKeydown(key('ArrowDown'))).toBe(true)
    expect(w.emitted('highlight').at(-1)).toEqual(['猫'])
    w.vm.handleKeydown(key('ArrowDown'))
    expect(w.emitted('highlight').at(-1)).toEqual(['海边'])
    w.vm.handleKeydown(key('ArrowUp'))
    w.vm.handleKeydown(key('ArrowUp'))
    expect(w.emitted('highlight')).toHaveLength(3)
    expect(w.vm.handleKeydown(key('Enter'))).toBe(false)
    expect(w.emitted('select')).toBeUndefined()
    w.vm.handleKeydown(key('ArrowDown'))
    w.vm.handleKeydown(key('Enter'))
    expect(w.emitted('select')).toEqual([['猫']])
    w.unmount()
  })

  it('ArrowUp on a closed list opens it on the last shown entry; no history, no keys', async () => {
    const w = mountHistory(['a1', 'a2', 'a3', 'a4', 'a5', 'a6'])
    await flush()
    w.vm.handleKeydown(key('ArrowUp'))
    expect(w.emitted('highlight')).toEqual([['a5']])
    w.unmount()
    const empty = mountHistory([])
    await flush()
    expect(empty.vm.handleKeydown(key('ArrowDown'))).toBe(false)
    empty.unmount()
  })

  it('clearing the history elsewhere empties an open list at once', async () => {
    const w = mountHistory(['猫'])
    await flush()
    w.vm.showDropdown()
    await nextTick()
    expect(w.text()).toContain('猫')
    localStorage.setItem('last_search_results', '[]')
    clearSearchHistory()
    await nextTick()
    expect(w.text()).not.toContain('猫')
    expect(localStorage.getItem('last_search_results')).toBe(null)
    w.unmount()
  })
})

describe('HeaderSearch', () => {
  function mountBox(handlers = {}) {
    const be = fakeBackend({ search_suggest: () => [], ...handlers })
    setTransport(be)
    const w = mount(HeaderSearch, { global: { plugins: [i18n] }, props: { modelValue: '' }, attachTo: document.body })
    return { w, be }
  }

  // Escape in an empty box leaves the search (all photos again); with text in it, it only closes the drop-down.
  it.each([
    ['', 1],
    ['cat', 0],
  ])('Escape in a box holding %j clears the search %i times', async (text, clears) => {
    const { w } = mountBox()
    await w.setProps({ modelValue: text })
    await w.find('[data-test="search-input"]').trigger('keydown', { key: 'Escape' })
    expect(w.emitted('clearSearch') || []).toHaveLength(clears)
    w.unmount()
  })

  it.each([
    [true, false, 'smiling people on the beach'],
    [false, false, 'invoice'],
  ])('ready %s loading %s: the first example is %s', async (aiReady, aiLoading, first) => {
    setLocale('en-US')
    const { w } = mountBox()
    await w.setProps({ aiReady, aiLoading })
    await w.find('[data-test="search-input"]').trigger('focus')
    await flush()
    expect(w.find('[data-test="search-examples"] .chip').text()).toBe(first)
    w.unmount()
    setLocale('zh-CN')
  })

  // App searches on the Enter key-up the box passes on; the one ending a composition is not.
  it('the Enter that commits an input-method composition is not passed on as a search key', async () => {
    const { w } = mountBox()
    const input = w.find('[data-test="search-input"]')
    commitComposition(input.element, 'mao')
    await nextTick()
    expect((w.emitted('keyup') || []).filter(([e]) => e.key === 'Enter')).toHaveLength(0)
    await input.trigger('keydown', { key: 'Enter', keyCode: 13 })
    await input.trigger('keyup', { key: 'Enter', keyCode: 13 })
    expect(w.emitted('keyup').filter(([e]) => e.key === 'Enter')).toHaveLength(1)
    w.unmount()
  })

  it('typing with an input method searches only when the composition ends', async () => {
    const { w } = mountBox()
    const input = w.find('[data-test="search-input"]')
    await input.trigger('compositionstart')
    input.element.value = 'mao'
    await input.trigger('input')
    expect(w.emitted('autoSearch')).toBeUndefined()
    input.element.value = '猫'
    await input.trigger('compositionend')
    expect(w.emitted('autoSearch')).toHaveLength(1)
    expect(w.emitted('update:modelValue').at(-1)).toEqual(['猫'])
    w.unmount()
  })

  it('an older focus\'s suggestions arriving late are dropped', async () => {
    const answers = []
    const { w } = mountBox({ search_suggest: () => new Promise((r) => answers.push(r)) })
    const input = w.find('[data-test="search-input"]')
    await input.trigger('focus')
    await flush()
    await input.trigger('blur')
    await input.trigger('focus')
    await flush()
    expect(answers).toHaveLength(2)
    answers[1]([{ text: '新的', source: 'tag', count: 2 }])
    await flush()
    answers[0]([{ text: '旧的', source: 'history', count: 1 }])
    await flush()
    expect(w.text()).toContain('新的')
    expect(w.text()).not.toContain('旧的')
    w.unmount()
  })

  it('a press outside closes the drop-down and blurs the box; a click on the box opens it again', async () => {
    const { w } = mountBox()
    const input = w.find('[data-test="search-input"]')
    input.element.focus()
    await flush()
    expect(w.find('.search-dropdown').isVisible()).toBe(true)
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await nextTick()
    expect(w.find('.search-dropdown').isVisible()).toBe(false)
    expect(document.activeElement).not.toBe(input.element)
    input.element.focus()
    await flush()
    await input.trigger('keydown', { key: 'Enter' })
    expect(w.find('.search-dropdown').isVisible()).toBe(false)
    await input.trigger('click')
    await flush()
    expect(w.find('.search-dropdown').isVisible()).toBe(true)
    // Leaving and coming back within the blur's 180 ms keeps it open.
    await input.trigger('blur')
    await input.trigger('focus')
    await new Promise((r) => setTimeout(r, 250))
    expect(w.find('.search-dropdown').isVisible()).toBe(true)
    w.unmount()
  })

  it('without a native picker the page\'s own open dialog lists the photos, and the one picked is searched', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { w, be } = mountBox({
      'plugin:dialog|open': () => Promise.reject('native dialogs are not available in --serve mode (open)'),
      get_folder_roots: () => [{ kind: 'home', name: 'home', path: '/home/u' }],
      'plugin:dialog|browse': () => ({ folders: [], files: [{ name: 'a.jpg', path: '/home/u/a.jpg', size: 60000 }] }),
      'plugin:dialog|choose': ({ path }) => path,
    })
    await w.find('[data-test="search-by-image"]').trigger('click')
    await flush(10)
    expect(be.calls.find((c) => c.name === 'plugin:dialog|browse').args).toEqual({ dir: '/home/u', extensions: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tif', 'tiff'] })
    document.querySelector('[data-test="fb-file"]').click()
    await flush()
    document.querySelector('[data-test="fb-choose"]').click()
    await flush(10)
    expect(be.calls.find((c) => c.name === 'plugin:dialog|choose').args).toEqual({ kind: 'open', path: '/home/u/a.jpg', extensions: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tif', 'tiff'] })
    expect(w.emitted('searchSimilarImage')).toEqual([[{ kind: 'path', value: '/home/u/a.jpg' }]])
    warn.mockRestore()
    w.unmount()
  })
})
