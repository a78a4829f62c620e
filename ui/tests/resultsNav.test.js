import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import { navigate, rangePaths } from '../src/composables/resultsNav.js'
import { useSelectionStore } from '../src/stores/selection.js'
import ResultsView from '../src/components/ResultsView.vue'
import { useUiStore } from '../src/stores/ui.js'
import { useSelectionStore, clickAction } from '../src/stores/selection.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { useAppStore } from '../src/stores/app.js'
import { useSearchStore } from '../src/stores/search.js'
import { flush, showResults } from './helpers.js'
import DupDetectDialog from '../src/components/DupDetectDialog.vue'
import BlurCleanupDialog from '../src/components/BlurCleanupDialog.vue'
import SettingsPanel from '../src/components/settings/SettingsPanel.vue'

const SETTINGS_TABS = Object.fromEntries(['GeneralSettings', 'DirectorySettings', 'SearchSettings', 'AboutSection', 'BackendSettings', 'PrivacySettings'].map((n) => [n, true]))

beforeEach(() => setLocale('zh-CN'))
const list = (n) => Array.from({ length: n }, (_, i) => ({ path: `/p/${i}.jpg` }))

describe('keyboard movement', () => {
  it.each([
    ['ArrowUp', null, 20, 5, 4, 'no focus: last photo of the first rendered row'],
    ['ArrowUp', null, 3, 5, 2, 'no focus, fewer photos than columns: the last photo'],
    ['ArrowLeft', null, 20, 5, 4, 'ArrowLeft behaves like ArrowUp without focus'],
    ['ArrowDown', null, 20, 5, 0, 'no focus: the first rendered photo'],
    ['Enter', null, 20, 5, 0, 'Enter without focus focuses instead of opening'],
    ['ArrowDown', 12, 14, 5, 13, 'no full row below: the last photo'],
    ['ArrowDown', 13, 14, 5, null, 'at the last photo nothing moves'],
    ['ArrowRight', 13, 14, 5, null, 'nothing past the end'],
    ['ArrowLeft', 0, 14, 5, null, 'nothing before the start'],
    ['ArrowUp', 7, 14, 5, 2, 'up by one row'],
    ['Home', 7, 14, 5, 0, 'Home'],
    ['End', 7, 14, 5, 13, 'End'],
    ['Tab', 7, 14, 5, null, 'other keys do nothing'],
  ])('%s from %s in %i photos, %i columns → %s (%s)', (key, focused, count, columns, want) => {
    expect(navigate(key, { focused, count, columns, firstRendered: 0 })).toBe(want)
  })

  it('starts from the first rendered photo under virtual scrolling', () => {
    expect(navigate('ArrowUp', { focused: null, count: 5000, columns: 6, firstRendered: 600 })).toBe(605)
  })

  it('a shift range covers both ends in either direction', () => {
    expect(rangePaths(list(20), 10, 3)).toEqual([3, 4, 5, 6, 7, 8, 9, 10].map((i) => `/p/${i}.jpg`))
    expect(rangePaths(list(20), null, 2)).toEqual(['/p/0.jpg', '/p/1.jpg', '/p/2.jpg'])
  })
})

describe('selection', () => {
  it('select all twice clears the selection and ends selection mode; the last toggle off ends it too', () => {
    setActivePinia(createPinia())
    const s = useSelectionStore()
    const all = ['/a', '/b']
    s.toggleAll(all)
    expect([...s.selected]).toEqual(all)
    expect(s.mode).toBe(true)
    s.toggleAll(all)
    expect(s.selected.size).toBe(0)
    expect(s.mode).toBe(false)
    s.add('/a')
    s.toggle('/a')
    expect(s.mode).toBe(false)
    s.apply([])
    expect(s.mode).toBe(false)
  })
})

describe('selection model', () => {
  it.each([
    [{}, false, 'open', 'a plain click opens'],
    [{ ctrl: true }, false, 'add', 'ctrl adds'],
    [{}, true, 'toggle', 'selection mode toggles'],
    [{ ctrl: true }, true, 'toggle', 'selection mode wins over ctrl'],
    [{ shift: true }, true, 'range', 'shift extends, in any mode'],
    [{ shift: true, ctrl: true }, false, 'add', 'shift with ctrl is no range'],
    [{ checkBox: true }, false, 'add', 'a check box never opens'],
    [{ checkBox: true, shift: true }, true, 'toggle', 'a check box never extends'],
  ])('%o in mode %s → %s (%s)', (mods, mode, want) => {
    expect(clickAction(mods, mode)).toBe(want)
  })

  it('a range runs from the last click, a further page keeps that anchor, and a new list forgets it', () => {
    setActivePinia(createPinia())
    const s = useSelectionStore()
    const l = list(10)
    expect(s.click(l, 6)).toBe(true)
    expect(s.click(l, 8, { shift: true })).toBe(false)
    expect([...s.selected]).toEqual(['/p/6.jpg', '/p/7.jpg', '/p/8.jpg'])
    s.click(l, 2, { ctrl: true })
    expect(s.selected.size).toBe(4)
    const longer = [...l, { path: '/p/extra.jpg' }]
    s.keepAnchorIn(longer, l)
    s.click(longer, 4, { shift: true })
    expect([...s.selected]).toEqual(['/p/2.jpg', '/p/3.jpg', '/p/4.jpg'])
    const fresh = l.map((_, i) => ({ path: `/q/${i}.jpg` }))
    s.keepAnchorIn(fresh, longer)
    s.click(fresh, 1, { shift: true })
    expect([...s.selected]).toEqual(['/q/0.jpg', '/q/1.jpg'])
    expect(s.click(fresh, 42)).toBe(false)
  })
})

describe('ResultsView clicks and keys', () => {
  let pinia
  beforeEach(() => {
    pinia = createPinia()
    setActivePinia(pinia)
  })
  let be
  function mountView(n, extra = {}) {
    be = showResults({ items: list(n), ...extra, handlers: { search: () => ({ results: [], hasMore: false }), search_by_text: () => [] } }).be
    return mount(ResultsView, {
      global: { plugins: [pinia, i18n] },
      attachTo: document.body,
      props: { measureOverride: () => ({ columns: 5, rowGap: 4, cardHeight: 100, viewHeight: 600, scrollTop: 0 }) },
    })
  }
  const key = (k, o = {}) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, ...o }))

  it('shift-click from 10 to 3 selects 3 to 10 and moves the anchor to 3', async () => {
    const w = mountView(20)
    await flush()
    await w.find('[data-index="10"]').trigger('click')
    expect(w.emitted('openViewer')[0]).toEqual([10])
    const selected = () => [...useSelectionStore().selected]
    await w.find('[data-index="3"]').trigger('click', { shiftKey: true })
    expect(selected()).toEqual([3, 4, 5, 6, 7, 8, 9, 10].map((i) => `/p/${i}.jpg`))
    await w.find('[data-index="5"]').trigger('click', { shiftKey: true })
    expect(selected()).toEqual(['/p/3.jpg', '/p/4.jpg', '/p/5.jpg'])
    w.unmount()
  })

  it('arrows move the focus, Ctrl+A selects every shown photo, keys are ignored under a dialog', async () => {
    const w = mountView(12)
    await flush()
    key('ArrowUp')
    expect(w.vm.state.focused.value).toBe(4)
    key('ArrowDown')
    expect(w.vm.state.focused.value).toBe(9)
    key('Enter')
    expect(w.emitted('openViewer')[0]).toEqual([9])
    key('a', { ctrlKey: true })
    expect(useSelectionStore().selected.size).toBe(12)
    // Under a dialog (the tag dialog too, whose buttons can hold the focus) no key reaches the grid.
    for (const backdrop of ['dialog-backdrop', 'tag-backdrop']) {
      const dlg = document.createElement('div')
      dlg.className = backdrop
      document.body.appendChild(dlg)
      key('ArrowLeft')
      key('Enter')
      expect([backdrop, w.vm.state.focused.value, w.emitted('openViewer').length]).toEqual([backdrop, 9, 1])
      dlg.remove()
    }
    // X toggles selection mode: on after select-all it ends it and clears the selection.
    key('x')
    expect([useSelectionStore().mode, useSelectionStore().selected.size]).toEqual([false, 0])
    w.unmount()
  })

  // The clean-up views and the settings are dialogs too: Enter on one of their buttons must
  // press that button, not open a photo behind it (nor be swallowed as a grid move).
  it.each([
    ['the duplicate view', () => mount(DupDetectDialog, { global: { plugins: [pinia, i18n] }, attachTo: document.body })],
    ['the blurry view', () => mount(BlurCleanupDialog, { global: { plugins: [pinia, i18n] }, attachTo: document.body })],
    ['the settings', () => mount(SettingsPanel, { props: { modelValue: true }, global: { plugins: [pinia, i18n], stubs: SETTINGS_TABS }, attachTo: document.body })],
  ])('keys pressed in %s stay out of the grid', async (_, open) => {
    const w = mountView(12)
    await flush()
    key('ArrowRight')
    expect(w.vm.state.focused.value).toBe(0)
    const dialog = open()
    await flush()
    const button = document.querySelector('[role="dialog"] button')
    button.focus()
    for (const k of ['Enter', ' ', 'ArrowRight', 'x']) {
      const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })
      button.dispatchEvent(e)
      expect([k, e.defaultPrevented]).toEqual([k, false])
    }
    expect(w.emitted('openViewer')).toBeUndefined()
    expect([w.vm.state.focused.value, useSelectionStore().mode]).toEqual([0, false])
    dialog.unmount()
    w.unmount()
  })

  // With the AI model a scene is described; without it (basic mode) the examples are what basic mode finds.
  it.each([
    [true, '海边的日落', '用一句话描述'],
    [false, '发票', '搜索照片中的文字'],
  ])('a library with photos and nothing listed shows the welcome page with example searches (model ready: %s)', async (ready, example, desc) => {
    useAppStore().aiReady = ready
    const w = mountView(0, { dbCount: 1234, hasSearched: false })
    await flush()
    expect(w.find('[data-test="welcome-results"]').text()).toContain('张照片已就绪')
    expect(w.find('[data-test="welcome-results"]').text()).toContain(desc)
    await w.find('.example-line').trigger('click')
    await flush()
    expect(useSearchStore().query).toBe(example)
    expect(be.calls.filter((c) => c.name === 'search')).toHaveLength(1)
    w.unmount()
  })

  it('an empty search while the auto-indexer works says how many photos are still coming', async () => {
    const w = mountView(0, { dbCount: 10, autoIndex: { status: 'embedding', current: 4, total: 10 } })
    await flush()
    expect(w.find('[data-test="index-searching"]').text()).toBe('正在索引新照片，还有 6 张，稍后可搜到更多结果')
    w.unmount()
  })

  it('back from the viewer the focus and the dock are on the photo it showed last', async () => {
    const w = mountView(8)
    await flush()
    await w.find('[data-index="2"]').trigger('click')
    expect(w.emitted('openViewer')).toEqual([[2]])
    const ui = useUiStore()
    ui.viewerLeftOn = { path: '/p/5.jpg', seq: ui.viewerLeftOn.seq + 1 }
    await flush()
    expect([w.vm.state.focused.value, w.vm.state.dockPath.value]).toEqual([5, '/p/5.jpg'])
    expect(w.findAll('.result-card.focused').map((c) => c.attributes('data-index'))).toEqual(['5'])
    // The card a right-click opens the menu for takes the focus: one card carries the outline.
    await w.find('[data-index="1"]').trigger('contextmenu')
    expect(w.emitted('photoMenu')).toHaveLength(1)
    expect(w.findAll('.result-card.focused').map((c) => c.attributes('data-index'))).toEqual(['1'])
    expect(w.find('.results-main').classes()).toContain('has-focus')
    w.unmount()
  })

  // The card that was opened is still under the pointer when the viewer closes: it takes the
  // dock back only once the pointer moves.
  it('back from the viewer the card left under the pointer does not take the dock until the pointer moves', async () => {
    const w = mountView(8)
    await flush()
    await w.find('[data-index="2"]').trigger('click')
    vi.useFakeTimers()
    try {
      const ui = useUiStore()
      ui.viewerLeftOn = { path: '/p/5.jpg', seq: ui.viewerLeftOn.seq + 1 }
      await w.vm.$nextTick()
      await w.find('[data-index="2"]').trigger('mouseenter')
      vi.advanceTimersByTime(1000)
      expect(w.vm.state.dockPath.value).toBe('/p/5.jpg')
      // A pointer moved onto a card enters it before it moves: the held card takes the dock.
      window.dispatchEvent(new Event('pointermove'))
      vi.advanceTimersByTime(1000)
      expect(w.vm.state.dockPath.value).toBe('/p/2.jpg')
      await w.find('[data-index="3"]').trigger('mouseenter')
      vi.advanceTimersByTime(1000)
      expect(w.vm.state.dockPath.value).toBe('/p/3.jpg')
    } finally {
      vi.useRealTimers()
      w.unmount()
    }
  })

  it('the dock shows the first photo, then the clicked one, empties when it leaves the list, and I hides it', async () => {
    const w = mountView(6)
    await flush()
    expect(w.vm.state.dockPath.value).toBe('/p/0.jpg')
    expect(w.find('[data-test="info-dock"]').text()).toContain('0.jpg')
    await w.find('[data-index="4"]').trigger('click')
    expect(w.vm.state.dockPath.value).toBe('/p/4.jpg')
    useSearchStore().results = list(3)
    await flush()
    expect(w.vm.state.dockPath.value).toBe('/p/0.jpg')
    key('i')
    await flush()
    expect(w.find('[data-test="info-dock"]').exists()).toBe(false)
    w.unmount()
  })
})

describe('summary line and empty states with filters', () => {
  const none = { tags: [], minSimilarity: 0, dateFrom: '', dateTo: '', camera: '', location: '', minRating: 0, color: '' }
  // Photos of 2023, so that the date bounds on the client keep them.
  const dated = (n) => list(n).map((r) => ({ ...r, datetime: '2023-06-01 12:00:00' }))
  function view(state) {
    setActivePinia(createPinia())
    showResults({ dbCount: 10, hasSearched: false, ...state })
    return mount(ResultsView, { global: { plugins: [i18n] } })
  }
  it.each([
    [{ dateFrom: '2023-01', dateTo: '2023-12' }, '', '· 已按 1 项条件筛选'],
    [{ dateFrom: '2023-01', location: '杭州', minRating: 3, color: '#ff0000' }, '', '· 已按 4 项条件筛选'],
    [{ location: '杭州' }, '2023 杭州 猫', '· 在「2023 杭州 猫」的 7 个结果中筛选'],
    [{ location: '  ' }, '', null],
  ])('%j with query "%s"', async (f, q, want) => {
    const w = view({ hasSearched: !!q, query: q, items: dated(3), totalResults: 7, filters: { ...none, ...f } })
    await flush()
    const narrow = w.find('[data-test="filter-narrow"]')
    if (want === null) expect(narrow.exists()).toBe(false)
    else expect(narrow.text().replace(/\s+/g, ' ')).toBe(want)
    w.unmount()
  })

  it.each([
    [none, true, '未找到相关照片', true],
    [{ ...none, dateFrom: '2023-01', dateTo: '2023-12' }, true, '筛选后无匹配照片', false],
  ])('an empty answer with %j', async (filters, hasSearched, title, tips) => {
    const w = view({ hasSearched, query: 'x', filters })
    await flush()
    expect(w.find('.empty-results h3').text()).toBe(title)
    expect(w.text().includes('试试这些搜索方式')).toBe(tips)
    w.unmount()
  })

  it('an empty favourites list says how to add one, and offers no searches', async () => {
    const w = view({ hasSearched: true, query: '我的收藏', filters: none })
    useSearchStore().listKind = 'favorites'
    await flush()
    expect(w.find('.empty-results h3').text()).toBe('还没有收藏的照片')
    expect(w.text()).toContain('在查看器中点 ★')
    expect(w.text().includes('试试这些搜索方式')).toBe(false)
    w.unmount()
  })

  it('a filter with nothing listed is no welcome page', async () => {
    const w = view({ filters: { ...none, camera: 'X100' } })
    await flush()
    expect(w.find('[data-test="welcome-results"]').exists()).toBe(false)
    expect(w.find('.empty-results h3').text()).toBe('筛选后无匹配照片')
    w.unmount()
  })
})

describe('information dock toggle', () => {
  it('the toolbar button and the I key hide and show the dock', async () => {
    setActivePinia(createPinia())
    showResults({ items: list(3) })
    const w = mount(ResultsView, { global: { plugins: [i18n] }, attachTo: document.body })
    await flush()
    expect(w.vm.state.dockShown.value).toBe(true)
    await w.find('[data-test="dock-toggle"]').trigger('click')
    expect(w.vm.state.dockShown.value).toBe(false)
    expect(w.find('[data-test="dock-toggle"]').attributes('title')).toBe('显示信息面板')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'i' }))
    expect(w.vm.state.dockShown.value).toBe(true)
    w.unmount()
  })
})
